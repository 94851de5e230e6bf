// What a node on a virtual bus (anything that is not an adapter port) sends in
// answer to one frame or one poll: a fixed handful of frames.
#pragma once

#include <array>
#include <cstddef>

#include "frame.h"

namespace qvsim {

class NodeOutput {
  public:
    static constexpr std::size_t kCapacity = 8;

    [[nodiscard]] bool push(const CanFrame& frame) {
        if (count_ == kCapacity) return false;
        frames_[count_++] = frame;
        return true;
    }
    std::size_t size() const { return count_; }
    const CanFrame& operator[](std::size_t i) const { return frames_[i]; }

  private:
    std::array<CanFrame, kCapacity> frames_{};
    std::size_t count_ = 0;
};

}  // namespace qvsim
