// Whether caller memory can be handed to the core as it is: the system's map
// of the range is checked without touching the memory.
#pragma once

#include <cstddef>

namespace qvj::endpoint {

// True when every byte of [address, address + length) is committed, neither
// guard nor no-access, and readable (writable when `writable`). Length 0 is
// always accessible, also at a null address.
[[nodiscard]] bool isAccessibleRange(const void* address, size_t length, bool writable);

}  // namespace qvj::endpoint
