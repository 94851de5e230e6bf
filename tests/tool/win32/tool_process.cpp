/*
 * Runs a program to its end and hands back its exit code with what it wrote to standard output and
 * standard error. runProgram opens the targets as inheritable handles, gives them to the child,
 * closes its own copies and reads the files after the child has ended. Handle closes whatever is
 * still open on every way out, so the early returns need no cleanup of their own.
 */
#include "tool_process.h"

#include <windows.h>

#include <fstream>
#include <iterator>

#include "test_env.h"

namespace qvj::test {
namespace {

class Handle {
  public:
    explicit Handle(HANDLE h = nullptr) : h_(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    // Null and INVALID_HANDLE_VALUE both count as empty, because Windows calls differ in which one
    // they return on failure.
    void reset(HANDLE h = nullptr) {
        if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
        h_ = h;
    }
    HANDLE get() const { return h_; }
    // For calls that write a handle straight into the member. Use it only on an empty Handle,
    // since one already held would be overwritten without being closed.
    HANDLE* out() { return &h_; }

  private:
    HANDLE h_;
};

// The standard rule's quoting, enough for the arguments the tests pass.
std::wstring quoted(const std::wstring& argument) {
    // An empty argument is quoted too; without the quotes it would vanish from the command line.
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos)
        return argument;
    std::wstring out = L"\"";
    for (wchar_t c : argument) {
        if (c == L'"') out += L'\\';
        out += c;
    }
    return out + L"\"";
}

}  // namespace

ProgramRun runProgram(const std::filesystem::path& program,
                      const std::vector<std::string>& arguments, StdoutMode mode) {
    ProgramRun run;
    const std::filesystem::path folder = freshFolder("stdout");
    const std::filesystem::path outputFile = folder / "out.txt";
    const std::filesystem::path errorFile = folder / "err.txt";
    // The TRUE makes the handles inheritable, without which the child could not use them.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    // Console programs (the client) write to standard error; it goes to a file too.
    Handle errors(CreateFileW(errorFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    Handle output;
    switch (mode) {
        case StdoutMode::File:
            output.reset(CreateFileW(outputFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
            if (output.get() == INVALID_HANDLE_VALUE) return run;
            break;
        case StdoutMode::Closed:
            break;
        case StdoutMode::BrokenPipe: {
            Handle reader;
            // With the reading end closed before the start, the child holds a pipe nobody reads,
            // and its writes fail.
            if (!CreatePipe(reader.out(), output.out(), &inherit, 0)) return run;
            // The reader goes when `reader` does, before the program starts.
            break;
        }
    }
    // The program comes first, as argv[0]. The string must stay writable because CreateProcessW
    // may change it.
    std::wstring commandLine = quoted(program.wstring());
    for (const auto& a : arguments)
        commandLine += L" " + quoted(std::filesystem::path(a).wstring());

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = output.get();
    startup.hStdError = errors.get() == INVALID_HANDLE_VALUE ? nullptr : errors.get();
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                        0, nullptr, nullptr, &startup, &process);
    // The child has its own copies by now, so these are no longer needed.
    output.reset();
    errors.reset();
    if (!started) return run;
    Handle processHandle(process.hProcess);
    Handle threadHandle(process.hThread);
    // A program that hangs is ended after 60 seconds, and the result then carries neither its exit
    // code nor its output.
    if (WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 99);
        return run;
    }
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    run.exitCode = static_cast<int>(code);
    if (mode == StdoutMode::File) {
        std::ifstream in(outputFile, std::ios::binary);
        run.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::ifstream err(errorFile, std::ios::binary);
    run.errors.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
    return run;
}

std::filesystem::path toolFixture(const std::string& name) {
    return binaryFolder() / ("tool-fixture-" + name);
}

std::filesystem::path toolProgram(const std::string& fixture) {
    return toolFixture(fixture) / "QVJ2534Config.exe";
}

}  // namespace qvj::test
