/*
 * Walks the system's memory map region by region, from the start of a range to its end, and stops
 * at the first region whose access does not suffice.
 */
#include "accessible_range.h"

#include <cstdint>

#include "memory_regions.h"

namespace qvj::endpoint {

bool isAccessibleRange(const void* address, size_t length, bool writable) {
    if (length == 0) return true;
    auto cursor = reinterpret_cast<uintptr_t>(address);
    const uintptr_t end = cursor + length;
    // The sum wraps when the range runs past the top of the address space.
    if (cursor == 0 || end < cursor) return false;
    while (cursor < end) {
        platform::MemoryRegion region;
        if (!platform::queryMemoryRegion(reinterpret_cast<const void*>(cursor), region))
            return false;
        switch (region.access) {
            case platform::RegionAccess::Writable:
                break;
            case platform::RegionAccess::ReadOnly:
                if (writable) return false;
                break;
            case platform::RegionAccess::None:
                return false;
        }
        const uintptr_t regionEnd = region.base + region.size;
        // A region that ends before we moved on would walk forever.
        if (regionEnd < region.base || regionEnd <= cursor) return false;
        // For 0x1800 with length 0x1000 and a region ending at 0x2000, the next query starts at
        // 0x2000.
        cursor = regionEnd;
    }
    return true;
}

}  // namespace qvj::endpoint
