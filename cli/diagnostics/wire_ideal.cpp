/*
 * Computes how long a diagnostic exchange occupies the bus at the least. A message size becomes a
 * list of frame lengths, the frames become nanoseconds, and request and answer are added up with
 * one flow control for each segmented message.
 */
#include "wire_ideal.h"

#include <algorithm>

#include "can/wire_time.h"

namespace qvj::client {
namespace {

constexpr uint32_t kClassicFrame = 8;
constexpr uint32_t kFirstFrameEscape = 4095;  // longer messages use the 32-bit length

}  // namespace

// 4095 bytes at TX_DL 8: the first frame carries 6, then 584 full consecutive frames carry 4088
// and a last one carries 1, so 586 lengths.
std::vector<uint32_t> isoTpFrameLengths(uint32_t bytes, uint32_t txDl) {
    const bool fd = txDl > kClassicFrame;
    if (bytes <= kClassicFrame - 1) return {kClassicFrame};
    if (fd && bytes <= txDl - 2) return {can::dlcPaddedLength(bytes + 2, true)};
    std::vector<uint32_t> lengths{txDl};
    uint32_t left = bytes - (txDl - (bytes > kFirstFrameEscape ? 6 : 2));
    const uint32_t perConsecutive = txDl - 1;
    // Stops at a remainder between 1 and a full frame, so the last frame is never empty.
    for (; left > perConsecutive; left -= perConsecutive) lengths.push_back(txDl);
    lengths.push_back(fd ? std::max(kClassicFrame, can::dlcPaddedLength(left + 1, true)) : kClassicFrame);
    return lengths;
}

uint64_t framesWireNs(const std::vector<uint32_t>& lengths, const BusShape& bus) {
    uint64_t ns = 0;
    for (const uint32_t length : lengths)
        ns += can::frameWireNs({length, bus.extended, bus.fd, bus.fd}, bus.nominalBitRate, bus.dataBitRate);
    return ns;
}

double isoTpExchangeWireMs(uint32_t requestBytes, uint32_t answerBytes, uint32_t txDl, const BusShape& bus) {
    const std::vector<uint32_t> flowControl{kClassicFrame};
    uint64_t ns = 0;
    for (const uint32_t bytes : {requestBytes, answerBytes}) {
        const auto frames = isoTpFrameLengths(bytes, txDl);
        ns += framesWireNs(frames, bus);
        if (frames.size() > 1) ns += framesWireNs(flowControl, bus);
    }
    return double(ns) / 1e6;
}

}  // namespace qvj::client
