// How long a frame occupies the wire.
#pragma once

#include <cstdint>

#include "frame.h"

namespace qvsim {

struct BusRates {
    uint16_t nominalKbps = 500;
    uint16_t dataKbps = 2000;  // 0: no data phase, BRS frames run at the nominal rate
};

struct FrameBits {
    uint32_t nominal = 0;  // bits sent at the nominal rate, stuff bits and intermission included
    uint32_t data = 0;     // bits sent at the data rate (FD frames with BRS only)
};

FrameBits frameBits(const CanFrame& frame);
uint64_t frameDurationNs(const CanFrame& frame, BusRates rates);

}  // namespace qvsim
