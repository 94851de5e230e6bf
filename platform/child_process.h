// What only the command-line client needs of the system: running a program
// the user names (no shell in between) for its output, and Ctrl-C.
#pragma once

#include <string>
#include <vector>

namespace qvj::platform {

struct ChildRun {
    bool started = false;
    int exitCode = -1;   // the program's status; -1 when it ended on a signal or could not start
    std::string output;  // its standard output, at most kChildOutputLimit bytes kept
    std::string error;   // why it could not start, or how it ended abnormally
};
inline constexpr size_t kChildOutputLimit = 64 * 1024;

// Runs `program` (a path, or a name looked up in PATH) with `arguments` as
// they are, each one argument; its standard error and input are ours. Waits
// until it ends.
ChildRun runChild(const std::string& program, const std::vector<std::string>& arguments);

// From now on the first Ctrl-C (SIGINT; Windows CTRL_C/CTRL_BREAK) only sets
// the flag `interruptRequested` reads; a second one ends the process as usual.
void catchInterrupt();
bool interruptRequested();

}  // namespace qvj::platform
