// A tester of the simulated ECU on one port: ISO-TP requests and answers of
// any length, classic or CAN FD, driven by hand on a frozen clock.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "qvsim.h"

namespace qvsim_test {

using Bytes = std::vector<uint8_t>;

class UdsTester {
  public:
    UdsTester(QV_HANDLE handle, uint32_t request = 0x7E0, uint32_t response = 0x7E8, bool fd = false)
        : handle_(handle), request_(request), response_(response), fd_(fd) {}

    // Sends a request, segmented when it does not fit a single frame.
    void send(const Bytes& payload);
    void sendTo(uint32_t identifier, const Bytes& payload);
    // Every complete answer that arrived by now, oldest first.
    std::vector<Bytes> answers();
    // The one answer to this request, nothing when none came (more than one fails).
    std::optional<Bytes> ask(const Bytes& payload);

  private:
    void write(uint32_t identifier, Bytes data);

    QV_HANDLE handle_;
    uint32_t request_;
    uint32_t response_;
    bool fd_;
    Bytes receiving_;
    std::size_t expected_ = 0;
};

// The key the bench's "xor" or "add" algorithm expects for a seed.
uint32_t keyFor(uint32_t seed, bool add, uint32_t operand, std::size_t length);

}  // namespace qvsim_test
