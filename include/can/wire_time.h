// How long a CAN or CAN FD frame occupies the wire, from its bit counts.
// One model for everyone who compares with the bus: the simulated bus times its
// frames with it, the worker expects its confirmations by it, and the client
// and the benchmarks state their figures against it.
#pragma once

#include <cstdint>

namespace can {

struct FrameShape {
    uint32_t payloadBytes = 8;  // 0..8, or an FD length 12..64
    bool extended = false;
    bool fd = false;
    bool brs = false;
};

struct FrameBits {
    uint32_t nominal = 0;  // bits at the nominal rate, stuff bits and intermission included
    uint32_t data = 0;     // bits at the data rate (FD frames with BRS only)
};

namespace detail {

// Random payloads get one stuff bit per 30 stuffable bits on average (the
// expected wait for four more equal bits after a change); data-dependent
// stuffing would make a figure depend on the test pattern.
constexpr uint32_t kStuffableBitsPerStuffBit = 30;

constexpr uint32_t stuffed(uint32_t bits) {
    return bits + (bits + kStuffableBitsPerStuffBit - 1) / kStuffableBitsPerStuffBit;
}

// SOF + identifier + RTR/SRR/IDE/r bits + DLC, before the data.
constexpr uint32_t kClassicHeadStandard = 1 + 11 + 1 + 1 + 1 + 4;
constexpr uint32_t kClassicHeadExtended = 1 + 11 + 1 + 1 + 18 + 1 + 1 + 1 + 4;
constexpr uint32_t kClassicCrc = 15;
// CRC delimiter, ACK slot and delimiter, end of frame, intermission.
constexpr uint32_t kClassicTail = 1 + 2 + 7 + 3;

// Arbitration up to and including BRS: switched to the data rate afterwards.
constexpr uint32_t kFdArbitrationStandard = 1 + 11 + 1 + 1 + 1 + 1 + 1;
constexpr uint32_t kFdArbitrationExtended = 1 + 11 + 1 + 1 + 18 + 1 + 1 + 1 + 1;
constexpr uint32_t kFdEsiDlc = 1 + 4;
constexpr uint32_t kFdStuffCount = 4;
constexpr uint32_t kFdCrcDelimiter = 1;
// ACK slot and delimiter, end of frame, intermission.
constexpr uint32_t kFdTail = 1 + 1 + 7 + 3;

constexpr uint32_t fdCrcWithFixedStuff(uint32_t payload) {
    const uint32_t crc = payload <= 16 ? 17 : 21;
    // A fixed stuff bit opens the stuff count and follows every fourth bit.
    const uint32_t field = kFdStuffCount + crc;
    return field + (field + 3) / 4;
}

constexpr uint64_t phaseNs(uint32_t bits, uint32_t bitsPerSecond) {
    if (bits == 0 || bitsPerSecond == 0) return 0;
    return (uint64_t{bits} * 1'000'000'000u + bitsPerSecond - 1) / bitsPerSecond;
}

}  // namespace detail

constexpr FrameBits frameBits(const FrameShape& frame) {
    using namespace detail;
    const uint32_t payloadBits = 8u * frame.payloadBytes;
    FrameBits bits;
    if (!frame.fd) {
        const uint32_t head = frame.extended ? kClassicHeadExtended : kClassicHeadStandard;
        bits.nominal = stuffed(head + payloadBits + kClassicCrc) + kClassicTail;
        return bits;
    }
    const uint32_t arbitration = stuffed(frame.extended ? kFdArbitrationExtended : kFdArbitrationStandard) + kFdTail;
    const uint32_t dataPhase =
        stuffed(kFdEsiDlc + payloadBits) + fdCrcWithFixedStuff(frame.payloadBytes) + kFdCrcDelimiter;
    if (frame.brs) {
        bits.nominal = arbitration;
        bits.data = dataPhase;
    } else {
        bits.nominal = arbitration + dataPhase;
    }
    return bits;
}

// `dataBitsPerSecond` 0: BRS frames run at the nominal rate.
constexpr uint64_t frameWireNs(const FrameShape& frame, uint32_t nominalBitsPerSecond, uint32_t dataBitsPerSecond) {
    const FrameBits bits = frameBits(frame);
    const uint32_t data = dataBitsPerSecond != 0 ? dataBitsPerSecond : nominalBitsPerSecond;
    return detail::phaseNs(bits.nominal, nominalBitsPerSecond) + detail::phaseNs(bits.data, data);
}

// The smallest payload length a frame of `bytes` bytes is sent with (FD frames
// grow to the next DLC step).
constexpr uint32_t dlcPaddedLength(uint32_t bytes, bool fd) {
    if (!fd || bytes <= 8) return bytes;
    constexpr uint32_t steps[] = {12, 16, 20, 24, 32, 48, 64};
    for (const uint32_t step : steps)
        if (bytes <= step) return step;
    return 64;
}

}  // namespace can
