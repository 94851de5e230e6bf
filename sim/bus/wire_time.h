// How long a frame occupies the wire.
#pragma once

#include <cstdint>

#include "frame.h"

namespace qvsim {

struct BusRates {
    uint16_t nominalKbps = 500;
    uint16_t dataKbps = 2000;  // 0: no data phase, BRS frames run at the nominal rate
};

uint64_t frameDurationNs(const CanFrame& frame, BusRates rates);

}  // namespace qvsim
