// The address space as the system maps it, one region at a time, without
// touching the memory itself and without allocating.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace qvj::platform {

enum class RegionAccess {
    None,      // free, reserved, guard, no-access or execute-only
    ReadOnly,  // read-only or execute-read
    Writable,  // read-write, write-copy and their execute forms
};

struct MemoryRegion {
    uintptr_t base = 0;
    size_t size = 0;
    RegionAccess access = RegionAccess::None;
};

// The region that contains `address`. False when the system cannot tell (the
// query failed or answered only in part); an unmapped address is a region
// with access None.
[[nodiscard]] bool queryMemoryRegion(const void* address, MemoryRegion& out);

// ---------------------------------------------------------------- tests only

enum class PageAccess {
    ReadWrite,
    ReadOnly,
    ExecuteRead,
    ExecuteReadWrite,
    ExecuteOnly,
    NoAccess,
    Guard,     // Windows guard page; POSIX has none and maps no access instead
    Unmapped,  // Windows: reserved, not committed; POSIX: a hole in the mapping
};

// Adjacent pages, each with its own access, given back when the object goes.
class TestPages {
  public:
    explicit TestPages(std::initializer_list<PageAccess> pages);
    TestPages(const TestPages&) = delete;
    TestPages& operator=(const TestPages&) = delete;
    ~TestPages();

    explicit operator bool() const { return base_ != nullptr; }
    char* page(size_t index) const { return base_ + index * pageSize_; }
    size_t pageSize() const { return pageSize_; }

  private:
    static constexpr size_t kMaxPages = 8;
    char* base_ = nullptr;
    size_t pageSize_ = 0;
    size_t count_ = 0;
    PageAccess access_[kMaxPages] = {};
};

}  // namespace qvj::platform
