// The keys the simulated ECU expects: a setting of the bench, so a tester can
// compute them too. Engineers bring their own algorithm for a real ECU.
#pragma once

#include <cstdint>

#include "bootloader_config.h"

namespace qvsim {

// `seed` and the key are `length` bytes (2 or 4), big-endian on the wire.
inline uint32_t expectedKey(const SecurityLevelConfig& level, uint32_t seed) {
    const uint32_t mask = level.seedLength == 2 ? 0xFFFFu : 0xFFFFFFFFu;
    const uint32_t key = level.algorithm == KeyAlgorithm::Xor ? seed ^ level.operand : seed + level.operand;
    return key & mask;
}

}  // namespace qvsim
