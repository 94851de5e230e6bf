/*
 * Validates UTF-8 and converts it to UTF-16. Both public functions walk the bytes through decode,
 * which moves the index past each good sequence, and both stop at the first bad one. Empty input
 * is valid.
 */
#include "utf8.h"

#include <cstdint>

namespace qvj::tool {
namespace {

// Decodes one sequence at `i`; 0xFFFFFFFF when it is not strict UTF-8.
constexpr uint32_t kBad = 0xFFFFFFFF;

// Needs i < s.size(). The index moves only on success, so callers must stop at kBad or they would
// loop forever.
uint32_t decode(std::string_view s, size_t& i) {
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    const uint8_t lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    size_t length = 0;
    uint32_t cp = 0;
    uint32_t minimum = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, cp = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, cp = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, cp = lead & 0x07, minimum = 0x10000;
    } else {
        return kBad;  // continuation byte as lead, C0/C1, F5..FF
    }
    if (s.size() - i < length) return kBad;
    for (size_t k = 1; k < length; ++k) {
        const uint8_t c = byte(i + k);
        if ((c & 0xC0) != 0x80) return kBad;
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (c & 0x3F);
    }
    // The minimum rejects overlong forms the lead byte lets through, such as E0 80 80, which
    // decodes to 0.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kBad;
    i += length;
    return cp;
}

}  // namespace

bool isStrictUtf8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();)
        if (decode(bytes, i) == kBad) return false;
    return true;
}

bool utf8ToUtf16(std::string_view bytes, std::u16string& out) {
    out.clear();
    std::u16string text;
    for (size_t i = 0; i < bytes.size();) {
        const uint32_t cp = decode(bytes, i);
        if (cp == kBad) return false;
        if (cp < 0x10000) {
            text.push_back(static_cast<char16_t>(cp));
        } else {
            // Surrogate pair: U+1F600 less 0x10000 is 0xF600, giving D83D and DE00.
            text.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            text.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        }
    }
    out = std::move(text);
    return true;
}

}  // namespace qvj::tool
