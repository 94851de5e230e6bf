/*
 * Reads the system's clocks and the process's processor time and turns them into plain numbers,
 * with the performance counter behind the nanosecond clock.
 */
#include <windows.h>

#include "platform.h"
#include "process_times.h"

namespace qvj::platform {

int64_t performanceCounter() {
    LARGE_INTEGER v;
    QueryPerformanceCounter(&v);
    return v.QuadPart;
}

int64_t performanceFrequency() {
    static const int64_t frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f.QuadPart;
    }();
    return frequency;
}

uint64_t monotonicNs() {
    const int64_t counter = performanceCounter();
    const int64_t frequency = performanceFrequency();
    const int64_t seconds = counter / frequency;
    const int64_t rest = counter % frequency;
    // Whole seconds and the rest are scaled apart to keep the products within 64 bits. At 10 MHz,
    // 25,000,000 ticks give 2 s and 5,000,000 ticks, so 2,500,000,000 ns; scaling the whole
    // counter would overflow after about 1,844 s.
    return static_cast<uint64_t>(seconds) * 1000000000ull +
           static_cast<uint64_t>(rest) * 1000000000ull / static_cast<uint64_t>(frequency);
}

uint32_t tickCountMs() { return GetTickCount(); }

double processCpuSeconds() {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
    const auto seconds = [](const FILETIME& t) {
        // FILETIME counts units of 100 ns, hence 1e7 to the second.
        return double((uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7;
    };
    return seconds(kernel) + seconds(user);
}

uint64_t systemTimeFiletime() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

}  // namespace qvj::platform
