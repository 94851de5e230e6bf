// Reading the bench file's values: numbers as JSON numbers or C texts,
// bounded texts, hex bytes. A bad value throws with where it was.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qvsim::bench_json {

using nlohmann::json;

// Being noreturn, it lets callers go on as if the check had held, as member does when it
// dereferences the iterator.
[[noreturn]] inline void fail(const std::string& what) { throw std::invalid_argument(what); }

// Accepts an unsigned JSON number or a text read with base 0, so "0x10" is 16, "010" is 8 and "10"
// is 10. Negative JSON numbers and fractions are refused. Callers narrow the result with a cast,
// and max is what keeps that cast from losing bits.
inline uint64_t number(const json& v, const std::string& what, uint64_t max) {
    uint64_t n = 0;
    if (v.is_number_unsigned()) {
        n = v.get<uint64_t>();
    } else if (v.is_string()) {
        const auto text = v.get<std::string>();
        std::size_t used = 0;
        try {
            n = std::stoull(text, &used, 0);
        } catch (const std::exception&) {
            fail(what + ": not a number");
        }
        // stoull stops at the first character it cannot use: for "12ab" it reads 2 of 4, which is
        // refused here.
        if (used != text.size()) fail(what + ": not a number");
    } else {
        fail(what + ": expected a number or a number text");
    }
    if (n > max) fail(what + ": out of range");
    return n;
}

// The reference points into object, so object must outlive it.
inline const json& member(const json& object, const char* key, const std::string& where) {
    const auto it = object.find(key);
    if (it == object.end()) fail(where + ": missing \"" + key + "\"");
    return *it;
}

// The limit counts bytes, not characters.
inline std::string text(const json& v, const std::string& what, std::size_t maxBytes) {
    if (!v.is_string()) fail(what + ": expected a text");
    auto s = v.get<std::string>();
    if (s.size() > maxBytes) fail(what + ": longer than " + std::to_string(maxBytes) + " bytes");
    return s;
}

template <std::size_t N>
std::array<uint8_t, N> byteArray(const json& v, const std::string& what) {
    if (!v.is_array() || v.size() != N) fail(what + ": expected " + std::to_string(N) + " bytes");
    std::array<uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<uint8_t>(number(v[i], what, 0xFF));
    return out;
}

// An empty text gives an empty vector, which is not a failure; odd lengths and other characters
// give nullopt. "1aF0" becomes 1A F0.
inline std::optional<std::vector<uint8_t>> hexBytes(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        const int hi = nibble(hex[i]);
        const int lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return out;
}

}  // namespace qvsim::bench_json
