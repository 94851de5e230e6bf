// A 64-bit FNV-1a digest of the bench text: it names a shared bench and is
// checked by every process that joins one.
#pragma once

#include <cstdint>
#include <string_view>

namespace qvsim {

inline uint64_t benchDigest(std::string_view text) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (const char c : text) {
        h ^= static_cast<uint8_t>(c);
        h *= 0x100000001B3ull;
    }
    return h;
}

}  // namespace qvsim
