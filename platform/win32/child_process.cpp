#include "child_process.h"

#include <windows.h>

#include <algorithm>
#include <atomic>

#include "platform.h"
#include "process_text.h"

namespace qvj::platform {
namespace {

std::atomic<bool> gInterrupted{false};

BOOL WINAPI onConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    // The second one takes the default way: the process ends.
    return gInterrupted.exchange(true) ? FALSE : TRUE;
}

}  // namespace

ChildRun runChild(const std::string& program, const std::vector<std::string>& arguments) {
    ChildRun run;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE reader = nullptr, writer = nullptr;
    if (!CreatePipe(&reader, &writer, &inherit, 0)) {
        run.error = "CreatePipe: " + systemMessage(GetLastError());
        return run;
    }
    (void)SetHandleInformation(reader, HANDLE_FLAG_INHERIT, 0);
    std::wstring commandLine = quotedArgument(toNative(program));
    for (const auto& a : arguments) commandLine += L" " + quotedArgument(toNative(a));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = writer;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    // No application name: the system looks the program up as a command would,
    // and no shell ever reads the command line.
    const BOOL started =
        CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
    const DWORD startError = GetLastError();
    CloseHandle(writer);
    if (!started) {
        CloseHandle(reader);
        run.error = systemMessage(startError);
        return run;
    }
    run.started = true;
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(reader, buffer, sizeof buffer, &n, nullptr) && n > 0)
        run.output.append(buffer, (std::min)(size_t(n), kChildOutputLimit - (std::min)(kChildOutputLimit, run.output.size())));
    CloseHandle(reader);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    if (GetExitCodeProcess(process.hProcess, &code)) run.exitCode = int(code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return run;
}

void catchInterrupt() { (void)SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

bool interruptRequested() { return gInterrupted.load(); }

}  // namespace qvj::platform
