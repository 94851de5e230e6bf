/*
 * Turns a file's SHA-256 into printable text, two hex digits per byte, with a fixed word when no
 * hash could be made.
 */
#include "sha256_text.h"

#include <cstdio>

#include "files.h"

namespace qvj::diagnostic {

std::string fileSha256Text(const platform::NativeString& path) {
    const auto hash = platform::fileSha256(path);
    if (!hash) return kHashUnavailable;
    std::string text;
    text.reserve(64);
    for (uint8_t byte : *hash) {
        // Two digits plus the terminator: byte 0x0A becomes "0a".
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned>(byte));
        text += digits;
    }
    return text;
}

}  // namespace qvj::diagnostic
