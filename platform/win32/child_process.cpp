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

// How often a running program is looked at: its end, the limit, Ctrl-C.
constexpr DWORD kLookEveryMs = 50;
constexpr DWORD kEndWaitMs = 5000;

void keep(ChildRun& run, const char* bytes, size_t n) {
    // Read on past the limit so the program never blocks on a full pipe.
    run.output.append(bytes, (std::min)(n, kChildOutputLimit - (std::min)(kChildOutputLimit, run.output.size())));
}

// What the pipe holds now; false once it is closed on the other end.
bool drain(HANDLE reader, ChildRun& run) {
    char buffer[4096];
    for (;;) {
        DWORD available = 0;
        if (!PeekNamedPipe(reader, nullptr, 0, nullptr, &available, nullptr)) return false;
        if (available == 0) return true;
        DWORD n = 0;
        if (!ReadFile(reader, buffer, (std::min)(available, DWORD(sizeof buffer)), &n, nullptr) || n == 0)
            return false;
        keep(run, buffer, n);
    }
}

}  // namespace

ChildRun runChild(const std::string& program, const std::vector<std::string>& arguments, const ChildWait& wait) {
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
    CloseHandle(process.hThread);
    const ULONGLONG begun = GetTickCount64();
    bool open = true;
    // Until the program ends, not until its output closes: a process it
    // started may hold that open long after. The pipe is only read for what
    // it holds, so no read waits; a wait of 50 ms lasts up to a tick (15.6 ms)
    // longer on Windows, which only spaces the looks.
    for (;;) {
        open = open && drain(reader, run);
        const DWORD waited = WaitForSingleObject(process.hProcess, kLookEveryMs);
        if (waited != WAIT_TIMEOUT) break;
        if (wait.cancelled && wait.cancelled()) {
            run.cancelled = true;
            break;
        }
        if (wait.limitMs != 0 && GetTickCount64() - begun >= wait.limitMs) {
            run.timedOut = true;
            break;
        }
        if (wait.whileRunning) wait.whileRunning();
    }
    if (run.cancelled || run.timedOut) {
        (void)TerminateProcess(process.hProcess, 1);
        (void)WaitForSingleObject(process.hProcess, kEndWaitMs);
    }
    if (open) (void)drain(reader, run);  // what it wrote before it ended
    CloseHandle(reader);
    DWORD code = 0;
    if (!run.cancelled && !run.timedOut && GetExitCodeProcess(process.hProcess, &code)) run.exitCode = int(code);
    CloseHandle(process.hProcess);
    return run;
}

void catchInterrupt() { (void)SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

bool interruptRequested() { return gInterrupted.load(); }

}  // namespace qvj::platform
