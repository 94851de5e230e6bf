// The ring of waiting events with its rate window. Pure bookkeeping: the caller
// supplies the tick count and holds the lock that guards it.
#pragma once

#include <array>
#include <cstdint>

#include "log_entry.h"

namespace qvj::diagnostic {

class EventRing {
  public:
    static constexpr uint32_t kCapacity = 128;
    static constexpr uint32_t kWindowLimit = 128;  // events accepted per window
    static constexpr uint32_t kWindowMs = 1000;

    // The slot for a new event at tick `nowMs`, or nullptr when the ring is
    // full or the window's allowance is spent. The event counts once `commit`ted.
    LogEntry* reserve(uint32_t nowMs);
    void commit();

    // Moves up to `max` events, oldest first, into `out`; returns how many.
    uint32_t take(LogEntry* out, uint32_t max);

    uint32_t count() const { return count_; }
    uint32_t windowCount() const { return windowCount_; }

  private:
    std::array<LogEntry, kCapacity> slots_{};
    uint32_t head_ = 0;
    uint32_t count_ = 0;
    uint32_t windowCount_ = 0;
    uint32_t windowStart_ = 0;
};

}  // namespace qvj::diagnostic
