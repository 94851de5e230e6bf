// What only the command-line client needs of the system: running a program
// the user names (no shell in between) for its output, and Ctrl-C.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qvj::platform {

struct ChildRun {
    bool started = false;
    int exitCode = -1;       // the program's status; -1 when it ended on a signal, could not start or was ended
    bool timedOut = false;   // ended by us: it ran longer than the limit
    bool cancelled = false;  // ended by us: `ChildWait::cancelled` said so
    std::string output;      // its standard output, at most kChildOutputLimit bytes kept
    std::string error;       // why it could not start, or how it ended abnormally
};
inline constexpr size_t kChildOutputLimit = 64 * 1024;

// While the program runs.
struct ChildWait {
    uint32_t limitMs = 0;                // longer than this and it is ended; 0: no limit
    std::function<bool()> cancelled;     // asked a few times a second; true ends it
    std::function<void()> whileRunning;  // called a few times a second
};

// Runs `program` (a path, or a name looked up in PATH) with `arguments` as
// they are, each one argument; its standard error and input are ours. Returns
// once it has ended, with what it printed until then: a process it left
// behind holding its output does not keep us waiting.
ChildRun runChild(const std::string& program, const std::vector<std::string>& arguments,
                  const ChildWait& wait = {});

// From now on the first Ctrl-C (SIGINT; Windows CTRL_C/CTRL_BREAK) only sets
// the flag `interruptRequested` reads; a second one ends the process as usual.
void catchInterrupt();
bool interruptRequested();

}  // namespace qvj::platform
