// The log format of can-utils' candump -L, which other CAN tools read:
// "(1700000000.123456) can0 123#1122" and "... 123##1112233" for CAN FD,
// the digit after "##" being the flags (1 bit rate switch, 2 error state).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qvj::client {

inline constexpr uint32_t kCandumpBrs = 0x01;
inline constexpr uint32_t kCandumpEsi = 0x02;

struct CandumpFrame {
    int64_t timeUs = 0;  // since the epoch
    std::string interface;
    uint32_t id = 0;
    bool extended = false;
    bool fd = false;
    uint32_t flags = 0;  // kCandumpBrs | kCandumpEsi, FD only
    std::string data;    // raw bytes
};

std::string formatCandump(const CandumpFrame& frame);
// One line (without its line feed); nullopt with `why` when it is not a data
// frame in this format.
std::optional<CandumpFrame> parseCandump(std::string_view line, std::string& why);

// "ID" or "ID/MASK" in hex; a frame passes when (id & mask) == (ID & mask).
struct IdFilter {
    uint32_t id = 0;
    uint32_t mask = 0x1FFFFFFF;
};
std::optional<IdFilter> parseIdFilter(std::string_view text);

}  // namespace qvj::client
