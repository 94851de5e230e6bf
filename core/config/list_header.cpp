#include "list_header.h"

#include <cstring>

#include "flavour.h"
#include "platform.h"

namespace qvj {

size_t listHeaderSize() { return kFlavour32 ? 8 : 12; }

ListHeader decodeListHeader(const uint8_t* bytes) {
    ListHeader h;
    std::memcpy(&h.count, bytes, 4);
    if constexpr (kFlavour32) {
        uint32_t pointer = 0;
        std::memcpy(&pointer, bytes + 4, 4);
        h.elements = pointer;
    } else {
        uint64_t pointer = 0;
        std::memcpy(&pointer, bytes + 4, 8);
        h.elements = static_cast<uintptr_t>(pointer);
    }
    return h;
}

bool readListHeader(const void* list, ListHeader& out) {
    uint8_t bytes[12] = {};
    if (list == nullptr || !platform::guardedRead(bytes, list, listHeaderSize())) return false;
    out = decodeListHeader(bytes);
    return true;
}

}  // namespace qvj
