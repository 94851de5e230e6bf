// Caller memory is checked region by region with VirtualQuery before the copy.
// (ReadProcessMemory on the own process is no guard under Wine.)
#include <windows.h>

#include <cstdint>
#include <cstring>

#include "platform.h"

namespace qvj::platform {
namespace {

// Each base protection is a bit of its own, so one AND tests for the whole set.
constexpr DWORD kReadable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                            PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
constexpr DWORD kWritable = PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;

// Walks the range one region at a time without touching it. For 0x20 bytes at 0x10FF0, a region
// ending at 0x11000 covers the first 0x10, and the next query starts there for the rest.
bool accessible(const void* p, size_t size, DWORD wanted) {
    if (size == 0) return true;
    if (p == nullptr) return false;
    auto cursor = reinterpret_cast<uintptr_t>(p);
    const uintptr_t end = cursor + size;
    // The sum wrapped round the top of the address space.
    if (end < cursor) return false;
    while (cursor < end) {
        MEMORY_BASIC_INFORMATION mbi;
        if (VirtualQuery(reinterpret_cast<const void*>(cursor), &mbi, sizeof mbi) == 0) return false;
        if (mbi.State != MEM_COMMIT) return false;
        // PAGE_GUARD comes on top of a base protection, so a guard page can carry a wanted bit and
        // needs its own test.
        if ((mbi.Protect & wanted) == 0 || (mbi.Protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0) return false;
        const uintptr_t regionEnd = reinterpret_cast<uintptr_t>(mbi.BaseAddress) + mbi.RegionSize;
        if (regionEnd <= cursor) return false;
        cursor = regionEnd;
    }
    return true;
}

}  // namespace

bool guardedRead(void* destination, const void* source, size_t size) {
    // The whole range is checked first, so a refused call copies nothing; a size of zero succeeds
    // even with null pointers.
    if (!accessible(source, size, kReadable)) return false;
    if (size > 0) std::memcpy(destination, source, size);
    return true;
}

bool guardedWrite(void* destination, const void* source, size_t size) {
    if (!accessible(destination, size, kWritable)) return false;
    if (size > 0) std::memcpy(destination, source, size);
    return true;
}

}  // namespace qvj::platform
