#include "wire_time.h"

namespace qvsim {
namespace {

// Random payloads get one stuff bit per 30 stuffable bits on average (the
// expected wait for four more equal bits after a change); data-dependent
// stuffing would make throughput depend on the test pattern.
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

uint64_t phaseNs(uint32_t bits, uint16_t kbps) {
    if (bits == 0) return 0;
    return (uint64_t{bits} * 1'000'000u + kbps - 1) / kbps;
}

}  // namespace

FrameBits frameBits(const CanFrame& frame) {
    const uint32_t payloadBits = 8u * frame.length();
    FrameBits bits;
    if (!frame.fd) {
        const uint32_t head = frame.extended ? kClassicHeadExtended : kClassicHeadStandard;
        bits.nominal = stuffed(head + payloadBits + kClassicCrc) + kClassicTail;
        return bits;
    }
    const uint32_t arbitration =
        stuffed(frame.extended ? kFdArbitrationExtended : kFdArbitrationStandard) + kFdTail;
    const uint32_t dataPhase =
        stuffed(kFdEsiDlc + payloadBits) + fdCrcWithFixedStuff(frame.length()) + kFdCrcDelimiter;
    if (frame.brs) {
        bits.nominal = arbitration;
        bits.data = dataPhase;
    } else {
        bits.nominal = arbitration + dataPhase;
    }
    return bits;
}

uint64_t frameDurationNs(const CanFrame& frame, BusRates rates) {
    const FrameBits bits = frameBits(frame);
    const uint16_t nominal = rates.nominalKbps ? rates.nominalKbps : 500;
    const uint16_t data = rates.dataKbps ? rates.dataKbps : nominal;
    return phaseNs(bits.nominal, nominal) + phaseNs(bits.data, data);
}

}  // namespace qvsim
