// SCONFIG_LIST / SPARAM_LIST headers as this provider reads them: byte-packed,
// the element pointer right behind the 32-bit count, in every build.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvj {

struct ListHeader {
    uint32_t count = 0;
    uintptr_t elements = 0;
};

// Bytes of the header: 4 + the pointer width of the build flavour.
size_t listHeaderSize();
// Decodes a header from its bytes (at least listHeaderSize() of them).
ListHeader decodeListHeader(const uint8_t* bytes);
// Reads the header from caller memory; false when it is not readable.
[[nodiscard]] bool readListHeader(const void* list, ListHeader& out);

}  // namespace qvj
