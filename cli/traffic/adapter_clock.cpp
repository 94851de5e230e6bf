#include "adapter_clock.h"

#include <algorithm>

namespace qvj::client {

namespace {

constexpr int64_t kWrap = int64_t{1} << 32;
// How far the host's estimate of when a message left the wire may run ahead
// of its read (the offset learnt from reads that all came late, drift between
// the clocks), and how far a message may be stamped before the one read
// before it (a loopback copy read after a later frame). A read later than a
// wrap less this is taken for a message one wrap newer.
constexpr int64_t kSlack = kWrap / 8;  // 537 s

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

int64_t AdapterClock::extend(uint32_t stamp, int64_t hostUs) {
    if (!started_) {
        started_ = true;
        last_ = stamp;
        offset_ = hostUs - last_;
        return last_;
    }
    // A message cannot have left the wire after it was read: the newest wrap
    // that keeps it no later than its read (a late read never adds one) ...
    const int64_t latest = hostUs - offset_ + kSlack;
    int64_t wraps = floorDiv(latest - stamp, kWrap);
    // ... and messages come in about the order they left the wire: none is
    // taken for one a wrap older than the message before it.
    const int64_t fewest = floorDiv(last_ - kSlack - stamp + kWrap - 1, kWrap);
    wraps = std::max(wraps, fewest);
    last_ = stamp + wraps * kWrap;
    offset_ = std::min(offset_, hostUs - last_);
    return last_;
}

}  // namespace qvj::client
