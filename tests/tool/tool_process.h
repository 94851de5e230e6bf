// Runs the program as another process with its standard output redirected,
// the way another program calls --enumerate-json.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qvj::test {

enum class StdoutMode {
    File,        // a file, read back afterwards
    Closed,      // no standard output at all
    BrokenPipe,  // a pipe whose reader has already gone
};

struct ProgramRun {
    int exitCode = -1;
    std::string output;  // what reached the file (File mode)
    std::string errors;  // standard error
};

// Starts `program` with `arguments`, waits for it (at most a minute) and returns
// its exit code; -1 when it could not be started or did not end.
ProgramRun runProgram(const std::filesystem::path& program,
                      const std::vector<std::string>& arguments, StdoutMode mode);

// The folder of a tool fixture: a copy of the program beside a stub QVAPI.
std::filesystem::path toolFixture(const std::string& name);
std::filesystem::path toolProgram(const std::string& fixture);

}  // namespace qvj::test
