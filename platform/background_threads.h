// The provider ends a thread of its own after the last close (the log writer).
// A program that exits right away loses the log's last lines, and under the
// leak checker, which stops the world at exit, may deadlock with a thread in
// its exit. Counting the process's threads lets a program wait for it.
#pragma once

#include <chrono>
#include <thread>

#include "platform.h"

namespace qvj::platform {

// Waits until no more threads run than `baseline` (taken before the work began).
inline void waitForBackgroundThreads(long baseline,
                                     std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer runs a thread of its own and has no leak check at exit.
    (void)baseline;
    (void)limit;
    return;
#endif
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const long now = threadCount();
        if (now < 0 || now <= baseline || std::chrono::steady_clock::now() >= deadline) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace qvj::platform
