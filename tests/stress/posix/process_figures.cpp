/*
 * Reads the process's memory, thread and descriptor counts from Linux's /proc; a figure that
 * cannot be read stays or becomes -1.
 */
#include "process_figures.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace qvj::stress {

ProcessFigures processFigures() {
    ProcessFigures f;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) f.rssKiB = std::strtol(line.c_str() + 6, nullptr, 10);
        if (line.rfind("Threads:", 0) == 0) f.threads = std::strtol(line.c_str() + 8, nullptr, 10);
    }
    std::error_code ec;
    long count = 0;
    // The listing's own descriptor may be counted too, equally in each call, so before-and-after
    // differences still hold.
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++count;
    f.descriptors = ec ? -1 : count;
    return f;
}

const char* descriptorWord() { return "descriptors"; }

}  // namespace qvj::stress
