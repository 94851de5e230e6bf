// A message built from pieces by appending. GCC 12 at -O3 reads chains of
// `"text" + std::string` as overlapping copies (-Wrestrict) in some builds.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

namespace qvsim {

inline std::string message(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (const std::string_view part : parts) out.append(part.data(), part.size());
    return out;
}

// Hands `text` to a caller's buffer, cut to fit and terminated; answers its
// whole length, so a caller can ask again with room enough.
inline uint32_t copyOut(char* buffer, uint32_t size, std::string_view text) {
    if (buffer && size > 0) {
        const std::size_t n = std::min<std::size_t>(size - 1, text.size());
        std::memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
    }
    return static_cast<uint32_t>(text.size());
}

}  // namespace qvsim
