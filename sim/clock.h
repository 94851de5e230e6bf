// The adapter clock. Its origin is a reading of the steady clock, which every
// process of the machine shares, so processes of one bench agree on the time.
// Tests may freeze it and move it by hand, which makes wire timing exact
// without waiting.
#pragma once

#include <chrono>
#include <cstdint>

#include "journal.h"
#include "state.h"

namespace qvsim {

class Clock {
  public:
    Clock(const ClockState& state, Journal& journal) : state_(&state), journal_(&journal) {}

    static int64_t steadyNs() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    uint64_t nowNs() const {
        if (state_->frozen) return state_->frozenNs;
        const int64_t elapsed = steadyNs() - state_->originNs;
        return elapsed > 0 ? static_cast<uint64_t>(elapsed) : 0;
    }
    void freeze(bool frozen) {
        if (frozen == (state_->frozen != 0)) return;
        ClockState& s = journal_->edit(*state_);
        if (frozen) {
            s.frozenNs = nowNs();
        } else {
            // Carry on from the frozen reading: the clock never runs backwards.
            s.originNs = steadyNs() - static_cast<int64_t>(s.frozenNs);
        }
        s.frozen = frozen ? 1 : 0;
    }
    void advance(uint64_t ns) {
        ClockState& s = journal_->edit(*state_);
        if (s.frozen)
            s.frozenNs += ns;
        else
            s.originNs -= static_cast<int64_t>(ns);
    }
    // Unjournalled: only for memory nobody else sees yet.
    static ClockState started() { return ClockState{steadyNs(), 0, 0, 0}; }

  private:
    const ClockState* state_;
    Journal* journal_;
};

}  // namespace qvsim
