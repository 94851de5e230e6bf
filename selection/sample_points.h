// The sample points an adapter's CAN controller accepts, in percent of the bit
// time, for the arbitration and the data phase alike. A saved selection
// outside them makes every connect on its port fail, so the configuration
// program refuses them.
#pragma once

#include <cstdint>

namespace qvj {

inline constexpr uint32_t kSamplePointLowest = 50;
inline constexpr uint32_t kSamplePointHighest = 95;

}  // namespace qvj
