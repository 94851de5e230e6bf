#include <sys/prctl.h>

#include "platform.h"

namespace qvj::platform {
namespace {

constexpr unsigned long kSlackNs = 1000;

}  // namespace

PreciseWaits::PreciseWaits() {
    const int previous = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    previousSlack_ = previous > 0 ? static_cast<unsigned long>(previous) : 0;
    (void)::prctl(PR_SET_TIMERSLACK, kSlackNs, 0, 0, 0);
}

PreciseWaits::~PreciseWaits() {
    // 0 restores the thread's default slack.
    (void)::prctl(PR_SET_TIMERSLACK, previousSlack_, 0, 0, 0);
}

// Even with a 1 us slack a timed wait ends some tens of microseconds late:
// the wake-up itself, more on a virtual machine (30 us median measured on one).
int64_t sleepGranularityNs() { return 50000; }

}  // namespace qvj::platform
