#include "list_header.h"

#include <cstring>

#include "flavour.h"
#include "j2534/j2534.h"
#include "platform.h"

namespace qvj {

// The three list headers share one layout; the public one is what callers build.
static_assert(sizeof(j2534::SCONFIG_LIST) == sizeof(j2534::SPARAM_LIST) &&
              sizeof(j2534::SCONFIG_LIST) == sizeof(j2534::SBYTE_ARRAY));

// The native tests also compile the 32-bit flavour on a 64-bit machine, where
// the public header has the wrong pointer width for it.
constexpr bool kPublicLayout = kFlavour32 == (sizeof(void*) == 4);

size_t listHeaderSize() { return kPublicLayout ? sizeof(j2534::SCONFIG_LIST) : 8; }

ListHeader decodeListHeader(const uint8_t* bytes) {
    ListHeader h;
    if constexpr (kPublicLayout) {
        j2534::SCONFIG_LIST list;
        std::memcpy(&list, bytes, sizeof list);
        h.count = list.NumOfParams;
        h.elements = reinterpret_cast<uintptr_t>(list.ConfigPtr);
        return h;
    }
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
