// The wire's own time for what a figure measures, from CAN bit counts, so
// every figure can be stated as a share of what the bus allows.
#pragma once

#include <cstdint>
#include <vector>

namespace qvj::client {

struct BusShape {
    uint32_t nominalBitRate = 500000;
    uint32_t dataBitRate = 2000000;  // FD frames with bit rate switch
    bool fd = false;                 // data frames are FD frames with BRS
    bool extended = false;
};

// Payload lengths of the CAN frames that carry an ISO-TP message of `bytes`
// bytes with normal addressing, padded frames, TX_DL `txDl` (8: classic).
std::vector<uint32_t> isoTpFrameLengths(uint32_t bytes, uint32_t txDl);

// Nanoseconds on the wire for frames of these payload lengths, back to back.
uint64_t framesWireNs(const std::vector<uint32_t>& lengths, const BusShape& bus);

// A request and its answer: both messages, and a flow control for each that
// is segmented.
double isoTpExchangeWireMs(uint32_t requestBytes, uint32_t answerBytes, uint32_t txDl, const BusShape& bus);

}  // namespace qvj::client
