// The adapter clock. Tests may freeze it and move it by hand, which makes
// wire timing exact without waiting.
#pragma once

#include <chrono>
#include <cstdint>

namespace qvsim {

class Clock {
  public:
    uint64_t nowNs() const {
        if (frozen_) return frozenNs_;
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now() - origin_).count());
    }
    void freeze(bool frozen) {
        if (frozen == frozen_) return;
        if (frozen) {
            frozenNs_ = nowNs();
        } else {
            // Carry on from the frozen reading: the clock never runs backwards.
            origin_ = Steady::now() - std::chrono::nanoseconds(frozenNs_);
        }
        frozen_ = frozen;
    }
    void advance(uint64_t ns) {
        if (frozen_)
            frozenNs_ += ns;
        else
            origin_ -= std::chrono::nanoseconds(ns);
    }
    void restart() {
        origin_ = Steady::now();
        frozen_ = false;
        frozenNs_ = 0;
    }

  private:
    using Steady = std::chrono::steady_clock;
    Steady::time_point origin_ = Steady::now();
    bool frozen_ = false;
    uint64_t frozenNs_ = 0;
};

}  // namespace qvsim
