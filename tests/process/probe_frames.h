// The 8-byte raw frame the child programs send and filter on.
#pragma once

#include <cstdint>

#include "j2534/j2534.h"

namespace qvj::test {

inline j2534::PASSTHRU_MSG frame(uint32_t id, uint8_t byte) {
    j2534::PASSTHRU_MSG m{};
    m.ProtocolID = j2534::CAN;
    m.DataSize = 12;
    m.Data[2] = static_cast<uint8_t>(id >> 8);
    m.Data[3] = static_cast<uint8_t>(id);
    for (int i = 4; i < 12; ++i) m.Data[i] = byte;
    return m;
}

}  // namespace qvj::test
