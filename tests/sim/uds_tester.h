// A tester of the simulated ECU on one port: ISO-TP requests and answers of
// any length, classic or CAN FD, driven by hand on a frozen clock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "qvsim.h"

namespace qvsim_test {

using Bytes = std::vector<uint8_t>;

// `head` then `tail`. Built at its full size: GCC 12 optimising wrongly sees
// inserting into a short vector write out of bounds.
inline Bytes concat(const Bytes& head, const Bytes& tail) {
    Bytes out(head.size() + tail.size());
    std::copy(head.begin(), head.end(), out.begin());
    std::copy(tail.begin(), tail.end(), out.begin() + static_cast<std::ptrdiff_t>(head.size()));
    return out;
}

class UdsTester {
  public:
    UdsTester(QV_HANDLE handle, uint32_t request = 0x7E0, uint32_t response = 0x7E8, bool fd = false)
        : handle_(handle), request_(request), response_(response), fd_(fd) {}

    // On a wire-timed bus: how far the frozen clock moves before each look
    // for frames, until it moves three times with nothing new.
    void setClockStep(uint64_t us) { clockStepUs_ = us; }
    // How far the frozen clock moves before each consecutive frame of a
    // request: a tester sending slowly, at the node's STmin or later.
    void setFrameGap(uint64_t us) { frameGapUs_ = us; }

    // Sends a request, segmented when it does not fit a single frame.
    void send(const Bytes& payload);
    void sendTo(uint32_t identifier, const Bytes& payload);
    // Every complete answer that arrived by now, oldest first.
    std::vector<Bytes> answers();
    // The one answer to this request, nothing when none came (more than one fails).
    std::optional<Bytes> ask(const Bytes& payload);
    // One frame as it is, padded.
    void write(uint32_t identifier, Bytes data);

  private:
    // The records that arrived, moving the clock on as set.
    std::vector<QvCanRecord> read();

    QV_HANDLE handle_;
    uint32_t request_;
    uint32_t response_;
    bool fd_;
    Bytes receiving_;
    std::size_t expected_ = 0;
    uint64_t clockStepUs_ = 0;
    uint64_t frameGapUs_ = 0;
};

// The key the bench's "xor" or "add" algorithm expects for a seed.
uint32_t keyFor(uint32_t seed, bool add, uint32_t operand, std::size_t length);

}  // namespace qvsim_test
