/*
 * Turns C strings that may hold arbitrary bytes into JSON string literals. The text is walked from
 * the front: ASCII is copied or escaped, and a byte of 0x80 or above is tested as the start of a
 * UTF-8 sequence, which is copied whole or not at all.
 */
#include "json_quote.h"

#include <cstdint>
#include <cstdio>

namespace qvj::diagnostic {
namespace {

bool isContinuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// Length of the well-formed UTF-8 sequence starting at `p`, or 0.
size_t utf8SequenceLength(const unsigned char* p) {
    const unsigned char lead = p[0];
    size_t length = 0;
    unsigned char secondMin = 0x80;
    unsigned char secondMax = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) secondMin = 0xA0;  // no overlong forms
        if (lead == 0xED) secondMax = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) secondMin = 0x90;  // no overlong forms
        if (lead == 0xF4) secondMax = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // The terminating NUL is no continuation byte, so this never reads past it.
    if (p[1] < secondMin || p[1] > secondMax) return 0;
    for (size_t i = 2; i < length; ++i) {
        if (!isContinuation(p[i])) return 0;
    }
    return length;
}

void appendEscapedByte(std::string& out, unsigned char c) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\u%04X", static_cast<unsigned>(c));
    out += buffer;
}

}  // namespace

void appendJsonQuoted(std::string& out, const char* text) {
    out += '"';
    if (text != nullptr) {
        // Read as unsigned, because with a signed char the bytes from 0x80 up would be negative
        // and be taken for control bytes.
        const auto* p = reinterpret_cast<const unsigned char*>(text);
        while (*p != 0) {
            const unsigned char c = *p;
            if (c == '"' || c == '\\') {
                out += '\\';
                out += static_cast<char>(c);
                ++p;
            } else if (c < 0x20 || c == 0x7F) {
                appendEscapedByte(out, c);
                ++p;
            } else if (c < 0x80) {
                out += static_cast<char>(c);
                ++p;
            } else if (const size_t n = utf8SequenceLength(p); n != 0) {
                out.append(reinterpret_cast<const char*>(p), n);
                p += n;
            } else {
                appendEscapedByte(out, c);
                ++p;
            }
        }
    }
    out += '"';
}

std::string jsonQuote(const char* text) {
    std::string out;
    appendJsonQuoted(out, text);
    return out;
}

}  // namespace qvj::diagnostic
