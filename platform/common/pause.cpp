/*
 * Busy-waits, without sleeping, until the monotonic clock reaches the deadline.
 */
#include "platform.h"

namespace qvj::platform {

void pauseUntil(uint64_t deadlineNs) {
    while (monotonicNs() < deadlineNs) {
#if defined(__i386__) || defined(__x86_64__)
        __builtin_ia32_pause();
#endif
    }
}

}  // namespace qvj::platform
