/*
 * Every clock is read through one clock_gettime helper as nanoseconds and scaled to the caller's
 * unit; the performance counter stays in nanoseconds, so its frequency is a constant.
 */
#include <time.h>

#include "platform.h"
#include "process_times.h"

namespace qvj::platform {
namespace {

uint64_t nowNs(clockid_t clock) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// FILETIME of 1970-01-01 UTC.
constexpr uint64_t kUnixEpochFiletime = 116444736000000000ull;

}  // namespace

uint64_t monotonicNs() { return nowNs(CLOCK_MONOTONIC); }

// The cast keeps the low 32 bits: the count restarts at 0 after 4294967296 ms, about 49.7 days.
uint32_t tickCountMs() { return static_cast<uint32_t>(nowNs(CLOCK_MONOTONIC) / 1000000ull); }

uint64_t systemTimeFiletime() { return kUnixEpochFiletime + nowNs(CLOCK_REALTIME) / 100ull; }

int64_t performanceCounter() { return static_cast<int64_t>(nowNs(CLOCK_MONOTONIC)); }

int64_t performanceFrequency() { return 1000000000; }

double processCpuSeconds() { return double(nowNs(CLOCK_PROCESS_CPUTIME_ID)) / 1e9; }

}  // namespace qvj::platform
