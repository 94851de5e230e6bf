#include <windows.h>
#include <timeapi.h>

#include <atomic>

#include "platform.h"

namespace qvj::platform {
namespace {

std::atomic<long> holders{0};

constexpr UINT kResolutionMs = 1;

}  // namespace

PreciseWaits::PreciseWaits() {
    // Counted by the system: balanced by the destructor, released at process end.
    (void)timeBeginPeriod(kResolutionMs);
    holders.fetch_add(1);
}

PreciseWaits::~PreciseWaits() {
    (void)timeEndPeriod(kResolutionMs);
    holders.fetch_sub(1);
}

long preciseWaitHolders() { return holders.load(); }

// With 1 ms resolution a wait of n ms ends between n and n + 1 ms.
int64_t sleepGranularityNs() { return 1000000; }

void pauseUntil(uint64_t deadlineNs) {
    while (monotonicNs() < deadlineNs) {
#if defined(__i386__) || defined(__x86_64__)
        __builtin_ia32_pause();
#endif
    }
}

}  // namespace qvj::platform
