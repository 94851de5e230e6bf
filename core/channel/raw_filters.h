// Pass and block filters of a raw CAN channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "j2534/j2534.h"

namespace qvj {

inline constexpr size_t kRawFilterLimit = 20;
inline constexpr size_t kRawFilterTypeLimit = 10;

struct RawFilter {
    uint32_t type = 0;  // PASS_FILTER or BLOCK_FILTER
    j2534::PASSTHRU_MSG mask{};
    j2534::PASSTHRU_MSG pattern{};
};

// Ascending by filter ID.
using RawFilterTable = std::map<uint32_t, RawFilter>;

// A received frame passes when a pass filter matches and no block filter does.
bool rawFilterAccepts(const RawFilterTable& filters, const j2534::PASSTHRU_MSG& received);

size_t countFilters(const RawFilterTable& filters, uint32_t type);

}  // namespace qvj
