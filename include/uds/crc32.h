// CRC-32 as Ethernet and zlib compute it (reflected 0x04C11DB7, initial and
// final value 0xFFFFFFFF): what a UDS check memory compares, on both sides
// (the flashing client and the simulated ECU). `crc` continues an earlier run.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace uds {

inline uint32_t crc32(const uint8_t* data, std::size_t length, uint32_t crc = 0) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (std::size_t i = 0; i < length; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

}  // namespace uds
