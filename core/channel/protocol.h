// Protocol groups and the CAN FD flag bits of each protocol family.
#pragma once

#include <cstdint>

#include "j2534/j2534.h"

namespace qvj {

// CAN FD flag bits of the J2534-2 style family (CAN_FD_PS, ISO15765_FD_PS).
inline constexpr uint32_t FD_BRS = 0x80000;
inline constexpr uint32_t FD_FRAME = 0x100000;
inline constexpr uint32_t FD_ESI = 0x200000;
// ... and of the GM family (GM_CAN_FD, GM_ISO15765_FD).
inline constexpr uint32_t GM_FD_BRS = 0x1000000;
inline constexpr uint32_t GM_FD_FRAME = 0x2000000;
inline constexpr uint32_t GM_FD_ESI = 0x4000000;

// RxStatus of a GM FD event message.
inline constexpr uint32_t kGmEventRxStatus = 0x10;

inline bool isKnownProtocol(uint32_t p) {
    using namespace j2534;
    return p == CAN || p == ISO15765 || p == CAN_PS || p == ISO15765_PS || p == CAN_FD_PS || p == ISO15765_FD_PS ||
           p == GM_ISO15765_FD || p == GM_CAN_FD;
}

inline bool isIsoTpProtocol(uint32_t p) {
    using namespace j2534;
    return p == ISO15765 || p == ISO15765_PS || p == ISO15765_FD_PS || p == GM_ISO15765_FD;
}

inline bool isFdProtocol(uint32_t p) {
    using namespace j2534;
    return p == CAN_FD_PS || p == ISO15765_FD_PS || p == GM_CAN_FD || p == GM_ISO15765_FD;
}

inline bool isGmFdProtocol(uint32_t p) { return p == j2534::GM_CAN_FD || p == j2534::GM_ISO15765_FD; }

struct FdBits {
    uint32_t frame = 0;
    uint32_t brs = 0;
    uint32_t esi = 0;
};

// The family's bits; none for classic protocols.
inline FdBits fdBits(uint32_t protocol) {
    if (isGmFdProtocol(protocol)) return {GM_FD_FRAME, GM_FD_BRS, GM_FD_ESI};
    if (isFdProtocol(protocol)) return {FD_FRAME, FD_BRS, FD_ESI};
    return {};
}

}  // namespace qvj
