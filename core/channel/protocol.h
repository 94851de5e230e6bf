// Protocol groups and the CAN FD flag bits of each protocol family.
#pragma once

#include <cstdint>

#include "isotp_flags.h"
#include "j2534/j2534.h"

namespace qvj {

using j2534::FD_BRS;
using j2534::FD_ESI;
using j2534::FD_FRAME;
using j2534::GM_FD_BRS;
using j2534::GM_FD_ESI;
using j2534::GM_FD_FRAME;

using isotp::kGmEventRxStatus;

// An ID missing here counts as unknown even if a group below lists it, so a new protocol must be
// added to both.
inline bool isKnownProtocol(uint32_t p) {
    using namespace j2534;
    return p == CAN || p == ISO15765 || p == CAN_PS || p == ISO15765_PS || p == CAN_FD_PS || p == ISO15765_FD_PS ||
           p == GM_ISO15765_FD || p == GM_CAN_FD;
}

inline bool isIsoTpProtocol(uint32_t p) {
    using namespace j2534;
    return p == ISO15765 || p == ISO15765_PS || p == ISO15765_FD_PS || p == GM_ISO15765_FD;
}

// Includes the GM protocols, so a true result alone does not tell which family's flag bits apply.
inline bool isFdProtocol(uint32_t p) {
    using namespace j2534;
    return p == CAN_FD_PS || p == ISO15765_FD_PS || p == GM_CAN_FD || p == GM_ISO15765_FD;
}

inline bool isGmFdProtocol(uint32_t p) { return p == j2534::GM_CAN_FD || p == j2534::GM_ISO15765_FD; }

// A zero field means the protocol has no such flag: masking TxFlags with it gives zero, so the
// flag reads as not set.
struct FdBits {
    uint32_t frame = 0;
    uint32_t brs = 0;
    uint32_t esi = 0;
};

// The family's bits; none for classic protocols.
inline FdBits fdBits(uint32_t protocol) {
    // This test must come first, since isFdProtocol also holds for GM protocols and would give
    // them the other family's bits.
    if (isGmFdProtocol(protocol)) return {GM_FD_FRAME, GM_FD_BRS, GM_FD_ESI};
    if (isFdProtocol(protocol)) return {FD_FRAME, FD_BRS, FD_ESI};
    return {};
}

}  // namespace qvj
