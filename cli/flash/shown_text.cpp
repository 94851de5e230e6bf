/*
 * Text is copied to the output one character at a time, and whatever a terminal might act on or
 * fail to decode becomes \xHH. ASCII is decided in shownText itself; bytes from 0x80 up go to
 * printableSequence, which returns a length to copy or 0 to escape.
 */
#include "shown_text.h"

#include <cstdint>
#include <cstdio>

namespace qvj::client {
namespace {

// The length of the UTF-8 sequence at `at` that encodes a printable character
// (no C1 control), 0 when it is none.
size_t printableSequence(std::string_view s, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
    const uint8_t lead = byte(at);
    size_t length = 0;
    uint32_t cp = 0;
    // C0 and C1 could only start overlong forms, F5 and up would pass 0x10FFFF, and 80 to BF never
    // start a sequence.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, cp = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, cp = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, cp = lead & 0x07u;
    } else {
        return 0;
    }
    if (at + length > s.size()) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (byte(at + i) & 0x3Fu);
    }
    // E0 80 AF, for example, decodes to 0x2F, which one byte already encodes.
    const bool overlong = (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
    const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    // C2 9B is well formed but gives 0x9B, a control character.
    const bool c1 = cp >= 0x80 && cp <= 0x9F;
    if (overlong || surrogate || c1 || cp > 0x10FFFF) return 0;
    return length;
}

}  // namespace

std::string shownText(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        const auto c = static_cast<uint8_t>(bytes[i]);
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (const size_t n = c >= 0x80 ? printableSequence(bytes, i) : 0; n > 0) {
            out.append(bytes.substr(i, n));
            i += n;
            continue;
        }
        // Only one byte is escaped before scanning resumes, so a broken sequence doesn't swallow
        // what follows: C3 41 gives \xC3 and then A.
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
        out += escaped;
        ++i;
    }
    return out;
}

}  // namespace qvj::client
