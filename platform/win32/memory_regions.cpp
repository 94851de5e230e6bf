/*
 * Describes the memory region around an address as writable, read-only or neither, and builds runs
 * of adjacent pages with chosen protections to try such checks on. TestPages reserves the whole
 * run at once, then commits its pages one by one, and frees it as a unit.
 */
#include "memory_regions.h"

#include <windows.h>

namespace qvj::platform {
namespace {

RegionAccess accessOf(const MEMORY_BASIC_INFORMATION& mbi) {
    if (mbi.State != MEM_COMMIT) return RegionAccess::None;
    if ((mbi.Protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0) return RegionAccess::None;
    // The low byte is the base protection; the rest are modifiers such as caching.
    switch (mbi.Protect & 0xFF) {
        case PAGE_READWRITE:
        case PAGE_WRITECOPY:
        case PAGE_EXECUTE_READWRITE:
        case PAGE_EXECUTE_WRITECOPY:
            return RegionAccess::Writable;
        case PAGE_READONLY:
        case PAGE_EXECUTE_READ:
            return RegionAccess::ReadOnly;
        // Execute-only pages end up here: they can be neither read nor written as data.
        default:
            return RegionAccess::None;
    }
}

DWORD protectionOf(PageAccess access) {
    switch (access) {
        case PageAccess::ReadWrite:
            return PAGE_READWRITE;
        case PageAccess::ReadOnly:
            return PAGE_READONLY;
        case PageAccess::ExecuteRead:
            return PAGE_EXECUTE_READ;
        case PageAccess::ExecuteReadWrite:
            return PAGE_EXECUTE_READWRITE;
        case PageAccess::ExecuteOnly:
            return PAGE_EXECUTE;
        case PageAccess::NoAccess:
            return PAGE_NOACCESS;
        case PageAccess::Guard:
            // The guard flag is a modifier and needs a base protection beside it.
            return PAGE_READWRITE | PAGE_GUARD;
        // The constructor never commits such a page, so this value isn't passed to VirtualAlloc.
        case PageAccess::Unmapped:
            return 0;
    }
    return 0;
}

}  // namespace

bool queryMemoryRegion(const void* address, MemoryRegion& out) {
    MEMORY_BASIC_INFORMATION mbi;
    // `out` is left as it was when the query fails.
    if (VirtualQuery(address, &mbi, sizeof mbi) != sizeof mbi) return false;
    out.base = reinterpret_cast<uintptr_t>(mbi.BaseAddress);
    out.size = mbi.RegionSize;
    out.access = accessOf(mbi);
    return true;
}

TestPages::TestPages(std::initializer_list<PageAccess> pages) {
    if (pages.size() == 0 || pages.size() > kMaxPages) return;
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    pageSize_ = info.dwPageSize;
    // One reservation keeps the pages adjacent; an Unmapped page simply stays reserved without
    // being committed.
    void* base = VirtualAlloc(nullptr, pageSize_ * pages.size(), MEM_RESERVE, PAGE_NOACCESS);
    if (base == nullptr) return;
    base_ = static_cast<char*>(base);
    count_ = pages.size();
    size_t i = 0;
    for (PageAccess access : pages) {
        access_[i] = access;
        if (access != PageAccess::Unmapped &&
            VirtualAlloc(page(i), pageSize_, MEM_COMMIT, protectionOf(access)) == nullptr) {
            // MEM_RELEASE takes size 0 and frees the whole reservation, including pages already
            // committed. Clearing base_ keeps the destructor from freeing it again.
            VirtualFree(base_, 0, MEM_RELEASE);
            base_ = nullptr;
            count_ = 0;
            return;
        }
        ++i;
    }
}

TestPages::~TestPages() {
    if (base_ != nullptr) VirtualFree(base_, 0, MEM_RELEASE);
}

}  // namespace qvj::platform
