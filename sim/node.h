// Something on a virtual bus that is not an adapter port: it sees every frame
// on its bus and may answer.
#pragma once

#include <array>
#include <cstddef>
#include <optional>

#include "frame.h"

namespace qvsim {

// Frames a node sends in answer to one frame or one poll; a fixed handful.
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

class Node {
  public:
    virtual ~Node() = default;
    // `timeNs` is when the frame finished on the wire; answers queue behind it.
    virtual void receive(const CanFrame& frame, uint64_t timeNs, NodeOutput& out) = 0;
    // When the node next wants poll(), if ever. The bus polls it at that time
    // (or later, when it is advanced later) and submits what it sends then.
    virtual std::optional<uint64_t> dueNs() const { return std::nullopt; }
    virtual void poll(uint64_t /*nowNs*/, NodeOutput& /*out*/) {}
    // One of the node's own frames left the wire at `endNs`. A frame the bus
    // could not take is never reported: the node must not wait for it forever.
    virtual void sent(const CanFrame& /*frame*/, uint64_t /*endNs*/) {}
};

}  // namespace qvsim
