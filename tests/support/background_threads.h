// Libraries under test end some threads of their own after the last call (the
// log writer). A process must not exit while one is still ending: the leak
// checker stops the world at exit and can deadlock with a thread in its exit.
#pragma once

#include <chrono>
#include <filesystem>
#include <iterator>
#include <system_error>
#include <thread>

namespace qvj::test {

inline void waitForBackgroundThreads(std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
#if defined(__linux__)
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::error_code ec;
        const auto tasks = std::filesystem::directory_iterator("/proc/self/task", ec);
        if (ec || std::distance(tasks, std::filesystem::directory_iterator()) <= 1) return;
        if (std::chrono::steady_clock::now() >= deadline) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
#else
    (void)limit;
#endif
}

}  // namespace qvj::test
