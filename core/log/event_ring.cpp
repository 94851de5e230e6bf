/*
 * Stores events in a circular array under two limits, the ring's capacity and a count per time
 * window. The caller fills the slot from reserve, then commits; until the commit, reserve hands
 * out the same slot again.
 */
#include "event_ring.h"

namespace qvj::diagnostic {

LogEntry* EventRing::reserve(uint32_t nowMs) {
    // Unsigned difference: the tick count wraps every 49.7 days.
    if (nowMs - windowStart_ >= kWindowMs) {
        windowStart_ = nowMs;
        windowCount_ = 0;
    }
    if (count_ >= kCapacity || windowCount_ >= kWindowLimit) return nullptr;
    return &slots_[(head_ + count_) % kCapacity];
}

void EventRing::commit() {
    ++count_;
    ++windowCount_;
}

uint32_t EventRing::take(LogEntry* out, uint32_t max) {
    uint32_t n = 0;
    while (n < max && count_ > 0) {
        out[n++] = slots_[head_];
        head_ = (head_ + 1) % kCapacity;
        --count_;
    }
    return n;
}

}  // namespace qvj::diagnostic
