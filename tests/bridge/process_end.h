// Ending another process at once, as a crash or the task manager does, and
// waiting for a process that is not this one's child to be gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>

#include <fstream>
#include <string>
#endif

namespace qvj::test {

#if defined(_WIN32)

inline bool killProcess(uint32_t pid) {
    const HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
    if (process == nullptr) return false;
    const bool killed = TerminateProcess(process, 9);
    CloseHandle(process);
    return killed;
}

inline bool waitForProcessEnd(uint32_t pid, std::chrono::milliseconds limit) {
    const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) return true;  // gone already
    const bool ended = WaitForSingleObject(process, DWORD(limit.count())) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

#else

inline bool killProcess(uint32_t pid) { return ::kill(pid_t(pid), SIGKILL) == 0; }

// Gone, or a zombie nobody has reaped yet: it holds nothing any more.
inline bool processEnded(uint32_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' ||
           line[close + 2] == 'X';
}

inline bool waitForProcessEnd(uint32_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!processEnded(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

#endif

}  // namespace qvj::test
