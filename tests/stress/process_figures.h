// What the stress run compares before and after: memory in use, threads, and
// the descriptors (POSIX) or handles (Windows) the process holds.
#pragma once

namespace qvj::stress {

struct ProcessFigures {
    long rssKiB = -1;
    long threads = -1;
    long descriptors = -1;
};

ProcessFigures processFigures();

// "descriptors" or "handles".
const char* descriptorWord();

}  // namespace qvj::stress
