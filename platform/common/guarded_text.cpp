/*
 * Copies a text of unknown length through guarded reads, up to its terminator or `maxLength`
 * characters, whichever comes first.
 */
#include <cstdint>

#include "platform.h"

namespace qvj::platform {

bool guardedReadText(const char* source, size_t maxLength, std::string& out) {
    out.clear();
    if (source == nullptr) return false;
    // Read page by page: a text may end just before an unreadable page.
    constexpr uintptr_t kPage = 4096;
    auto cursor = reinterpret_cast<uintptr_t>(source);
    while (out.size() < maxLength) {
        // From an address ending in 0xFF0 this gives 16 bytes, then whole pages.
        const size_t chunk = static_cast<size_t>(kPage - (cursor % kPage));
        char buffer[kPage];
        // On failure `out` keeps what earlier pages gave.
        if (!guardedRead(buffer, reinterpret_cast<const void*>(cursor), chunk)) return false;
        for (size_t i = 0; i < chunk; ++i) {
            if (buffer[i] == '\0' || out.size() == maxLength) return true;
            out.push_back(buffer[i]);
        }
        cursor += chunk;
    }
    return true;
}

}  // namespace qvj::platform
