// Regions come from /proc/self/maps, read in a stack buffer and parsed as a
// stream, so a query neither allocates nor depends on line lengths.
#include "memory_regions.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace qvj::platform {
namespace {

// Owns one descriptor and closes it once, on whichever path the caller leaves. Copying is deleted
// because two owners would close the same number twice. A negative value stands for a failed open
// and is left alone.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

// One line of the maps file: "start-end perms offset dev inode path".
class MapsLine {
  public:
    // Feeds one character; true when a complete, well-formed line has ended.
    bool feed(char c) {
        if (c == '\n') {
            // Skip also counts as past Rest, but it is entered with digitsOk_ cleared, so a
            // malformed line is still refused. A blank line, or one that ends within its
            // permissions, has not reached Rest and is dropped too.
            const bool complete = field_ >= Rest && digitsOk_;
            reset();
            return complete;
        }
        switch (field_) {
            case Start:
            case End: {
                // Start and End share the digit code and differ in their separator: '-' ends the
                // first number, a space the second. Any other character sends the rest of the line
                // to Skip.
                uintptr_t& value = field_ == Start ? start_ : end_;
                const int digit = hexDigit(c);
                if (digit >= 0) {
                    // Checked before the shift, which would push a set top digit out of the value.
                    // With 64 bits, sixteen hex digits fit and a seventeenth after a nonzero first
                    // one clears digitsOk_.
                    if (value > (std::numeric_limits<uintptr_t>::max() >> 4)) digitsOk_ = false;
                    value = (value << 4) | static_cast<uintptr_t>(digit);
                } else if (field_ == Start && c == '-') {
                    field_ = End;
                } else if (field_ == End && c == ' ') {
                    field_ = Perms;
                } else {
                    digitsOk_ = false;
                    field_ = Skip;
                }
                break;
            }
            case Perms:
                // The four permission characters are stored unchecked; the fifth character, the
                // space after them, is dropped and moves on to Rest.
                if (permCount_ < 4) {
                    perms_[permCount_++] = c;
                } else {
                    field_ = Rest;
                }
                break;
            case Rest:
            case Skip:
                break;
        }
        return false;
    }

    // These describe the line that ended last, and hold for the caller when feed has just returned
    // true. The next line end overwrites them, even that of a malformed line.
    uintptr_t start() const { return lastStart_; }
    uintptr_t end() const { return lastEnd_; }
    RegionAccess access() const {
        // Without read permission a region counts as None, whatever else it allows: "--xp" gives
        // None, "r-xp" ReadOnly and "rw-p" Writable.
        if (lastPerms_[0] != 'r') return RegionAccess::None;
        return lastPerms_[1] == 'w' ? RegionAccess::Writable : RegionAccess::ReadOnly;
    }

  private:
    // The order matters: feed compares with >= Rest to tell whether the addresses and permissions
    // are behind it.
    enum Field { Start, End, Perms, Rest, Skip };

    static int hexDigit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Saves the finished line for the accessors before clearing the working fields, so feed can
    // return true with the parser already prepared for the next line.
    void reset() {
        lastStart_ = start_;
        lastEnd_ = end_;
        for (int i = 0; i < 4; ++i) lastPerms_[i] = perms_[i];
        field_ = Start;
        start_ = end_ = 0;
        permCount_ = 0;
        digitsOk_ = true;
        for (char& p : perms_) p = '-';
    }

    Field field_ = Start;
    uintptr_t start_ = 0, end_ = 0;
    char perms_[4] = {'-', '-', '-', '-'};
    int permCount_ = 0;
    bool digitsOk_ = true;
    uintptr_t lastStart_ = 0, lastEnd_ = 0;
    char lastPerms_[4] = {'-', '-', '-', '-'};
};

int protectionOf(PageAccess access) {
    switch (access) {
        case PageAccess::ReadWrite:
            return PROT_READ | PROT_WRITE;
        case PageAccess::ReadOnly:
            return PROT_READ;
        case PageAccess::ExecuteRead:
            return PROT_READ | PROT_EXEC;
        case PageAccess::ExecuteReadWrite:
            return PROT_READ | PROT_WRITE | PROT_EXEC;
        case PageAccess::ExecuteOnly:
            return PROT_EXEC;
        // NoAccess and Guard get the same protection here. TestPages does not ask for Unmapped,
        // since it removes those pages instead of protecting them.
        case PageAccess::NoAccess:
        case PageAccess::Guard:
        case PageAccess::Unmapped:
            return PROT_NONE;
    }
    // Reached only by a value outside the enumeration; it gets no access.
    return PROT_NONE;
}

}  // namespace

// Walks the mappings in the ascending order the kernel lists them and stops at the first that ends
// above the address. An address between two mappings yields the whole hole as None. False means
// that the map could not be read or made no sense, not that the address is unmapped.
bool queryMemoryRegion(const void* address, MemoryRegion& out) {
    const auto wanted = reinterpret_cast<uintptr_t>(address);
    FileDescriptor maps(::open("/proc/self/maps", O_RDONLY | O_CLOEXEC));
    if (maps.get() < 0) return false;

    // Lives outside the read loop because a line may be split between two reads; the parser
    // carries the unfinished half over.
    MapsLine line;
    uintptr_t previousEnd = 0;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(maps.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (!line.feed(buffer[i])) continue;
            if (line.end() <= line.start()) return false;
            // With mappings 1000-3000 and 5000-6000 (hex), address 4000 gives the hole from 3000
            // with size 2000. Before the first mapping the hole begins at 0.
            if (wanted < line.start()) {  // a hole before this mapping
                out = {previousEnd, line.start() - previousEnd, RegionAccess::None};
                return true;
            }
            if (wanted < line.end()) {
                out = {line.start(), line.end() - line.start(), line.access()};
                return true;
            }
            previousEnd = line.end();
        }
    }
    // The address lies above the last mapping, so the hole runs from there to the top of the
    // address space.
    out = {previousEnd, std::numeric_limits<uintptr_t>::max() - previousEnd, RegionAccess::None};
    return true;
}

// Reserves all pages as one block so that they are neighbours, then gives each its own protection.
// An empty or too long list, or a failing system call, leaves the object without pages.
TestPages::TestPages(std::initializer_list<PageAccess> pages) {
    if (pages.size() == 0 || pages.size() > kMaxPages) return;
    const long size = ::sysconf(_SC_PAGESIZE);
    if (size <= 0) return;
    pageSize_ = static_cast<size_t>(size);
    void* base =
        ::mmap(nullptr, pageSize_ * pages.size(), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return;
    base_ = static_cast<char*>(base);
    count_ = pages.size();
    bool ok = true;
    size_t i = 0;
    for (PageAccess access : pages) {
        access_[i] = access;
        // Pages to be unmapped stay reserved for now, so the cleanup below can release the whole
        // block as one range that is still entirely ours.
        if (access != PageAccess::Unmapped)
            ok = ok && ::mprotect(page(i), pageSize_, protectionOf(access)) == 0;
        ++i;
    }
    if (!ok) {
        (void)::munmap(base_, pageSize_ * count_);
        base_ = nullptr;
        // With a count of zero the destructor has nothing to unmap a second time.
        count_ = 0;
        return;
    }
    // Holes are opened last, once nothing can fail any more.
    for (i = 0; i < count_; ++i)
        if (access_[i] == PageAccess::Unmapped) (void)::munmap(page(i), pageSize_);
}

TestPages::~TestPages() {
    // Holes may have been reused by someone else meanwhile: give back only our pages.
    for (size_t i = 0; i < count_; ++i)
        if (access_[i] != PageAccess::Unmapped) (void)::munmap(page(i), pageSize_);
}

}  // namespace qvj::platform
