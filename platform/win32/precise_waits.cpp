#include <windows.h>
#include <timeapi.h>

#include "platform.h"

namespace qvj::platform {
namespace {

constexpr UINT kResolutionMs = 1;

}  // namespace

PreciseWaits::PreciseWaits() {
    // Counted by the system: balanced by the destructor, released at process end.
    (void)timeBeginPeriod(kResolutionMs);
}

PreciseWaits::~PreciseWaits() {
    (void)timeEndPeriod(kResolutionMs);
}

// With 1 ms resolution a wait of n ms ends between n and n + 1 ms.
int64_t sleepGranularityNs() { return 1000000; }


}  // namespace qvj::platform
