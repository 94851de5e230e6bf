// The few protocol and flag values the transport needs. Kept here so the
// transport does not depend on the channel's headers.
#pragma once

#include <cstdint>

#include "j2534/j2534.h"

namespace qvj::isotp {

using j2534::FD_BRS;
using j2534::FD_FRAME;
using j2534::GM_FD_BRS;
using j2534::GM_FD_FRAME;

// RxStatus of a GM FD event message.
inline constexpr uint32_t kGmEventRxStatus = 0x10;
// GM FD event codes the transport produces.
inline constexpr uint32_t kGmEventMessageLost = 1;
inline constexpr uint32_t kGmEventReceptionAbandoned = 3;

// The bits that decide how a message is addressed.
inline constexpr uint32_t kAddressBits = j2534::CAN_29BIT_ID | j2534::ISO15765_ADDR_TYPE;

struct FdFlags {
    uint32_t frame = 0;
    uint32_t brs = 0;
};

// The family's CAN FD bits; none for the classic protocols.
inline FdFlags fdFlags(uint32_t protocol) {
    if (protocol == j2534::GM_ISO15765_FD) return {GM_FD_FRAME, GM_FD_BRS};
    if (protocol == j2534::ISO15765_FD_PS) return {FD_FRAME, FD_BRS};
    return {};
}

inline bool isGmFd(uint32_t protocol) { return protocol == j2534::GM_ISO15765_FD; }
inline bool isFdIsoTp(uint32_t protocol) {
    return protocol == j2534::ISO15765_FD_PS || protocol == j2534::GM_ISO15765_FD;
}

// Microsecond clocks wrap; a deadline is past once the signed distance is negative.
inline bool isPast(uint32_t deadline, uint32_t nowUs) { return static_cast<int32_t>(deadline - nowUs) < 0; }

}  // namespace qvj::isotp
