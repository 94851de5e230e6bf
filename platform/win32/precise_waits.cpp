#include <windows.h>

#include "platform.h"

namespace qvj::platform {
namespace {

constexpr UINT kResolutionMs = 1;

using PeriodFunction = UINT(WINAPI*)(UINT);

// winmm is loaded on first use, from the system folder only, and kept: a
// library that imports it loads and unloads it with itself, and winmm's set-up
// keeps handles each time (an application that lists providers would leak
// them). Only a worker holds PreciseWaits, and the core stays loaded once it
// has run one.
struct TimerResolution {
    PeriodFunction begin = nullptr;
    PeriodFunction end = nullptr;

    TimerResolution() {
        HMODULE winmm = LoadLibraryExW(L"winmm.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (winmm == nullptr) return;
        begin = reinterpret_cast<PeriodFunction>(reinterpret_cast<void*>(GetProcAddress(winmm, "timeBeginPeriod")));
        end = reinterpret_cast<PeriodFunction>(reinterpret_cast<void*>(GetProcAddress(winmm, "timeEndPeriod")));
        if (begin == nullptr || end == nullptr) begin = end = nullptr;
    }
};

const TimerResolution& timerResolution() {
    static const TimerResolution functions;
    return functions;
}

}  // namespace

PreciseWaits::PreciseWaits() {
    // Counted by the system: balanced by the destructor, released at process end.
    if (const auto& t = timerResolution(); t.begin != nullptr) (void)t.begin(kResolutionMs);
}

PreciseWaits::~PreciseWaits() {
    if (const auto& t = timerResolution(); t.end != nullptr) (void)t.end(kResolutionMs);
}

// With 1 ms resolution a wait of n ms ends between n and n + 1 ms.
int64_t sleepGranularityNs() { return 1000000; }

}  // namespace qvj::platform
