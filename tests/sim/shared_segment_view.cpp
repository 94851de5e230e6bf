/*
 * Opens an existing shared-memory segment read-write, searches its start for the bench's magic,
 * then reads and writes bytes by offset from there. The constructor does all the finding; when a
 * step fails or no magic turns up, bench_ stays null. Callers must test mapped() first, because
 * reads, writes and copies use bench_ unchecked. The destructor releases whatever was acquired,
 * even when the constructor returned early.
 */
#include "shared_segment_view.h"

#include <cstddef>
#include <cstring>

#include "layout.h"
#include "state.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qvsim_test {
namespace {

#if defined(_WIN32)
std::wstring widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }
#else
constexpr const char* kShmFolder = "/dev/shm";
// Drops the folder but keeps the slash that starts a shm_open name: "/dev/shm/abc" becomes "/abc".
// The name must begin with the folder.
std::string objectName(const std::string& name) { return name.substr(std::strlen(kShmFolder)); }
#endif

}  // namespace

SharedSegmentView::SharedSegmentView(const std::string& name, const std::string& benchText) {
#if defined(_WIN32)
    handle_ = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, widen(name).c_str());
    if (!handle_) return;
    mapping_ = MapViewOfFile(handle_, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    // Mapping with length 0 takes in the whole section without telling its size, so the size is
    // queried; it comes back in whole pages.
    MEMORY_BASIC_INFORMATION info{};
    if (!mapping_ || VirtualQuery(mapping_, &info, sizeof info) == 0) return;
    mappedSize_ = info.RegionSize;
#else
    const int fd = ::shm_open(objectName(name).c_str(), O_RDWR, 0);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        // MAP_SHARED makes writes reach the segment's other users, and the mapping outlives the
        // close of fd below.
        void* at = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (at != MAP_FAILED) {
            mapping_ = at;
            mappedSize_ = static_cast<std::size_t>(st.st_size);
        }
    }
    ::close(fd);
    if (!mapping_) return;
#endif
    // The header follows whatever the system's lock needs.
    auto* bytes = static_cast<unsigned char*>(mapping_);
    // The bound keeps memcmp inside the mapping, even one shorter than the magic.
    for (std::size_t at = 0; at + qvsim::kMagic.size() <= std::min<std::size_t>(mappedSize_, 4096); at += 8)
        if (std::memcmp(bytes + at, qvsim::kMagic.data(), qvsim::kMagic.size()) == 0) {
            bench_ = bytes + at;
            size_ = mappedSize_ - at;
            break;
        }
    qvsim::BenchConfig config;
    std::string error;
    // Text that does not parse leaves both offsets at 0.
    if (qvsim::parseBench(benchText, config, error)) {
        const auto layout = qvsim::Layout::of(config, benchText.size());
        firstPortReceive_ = layout.ports + offsetof(qvsim::PortState, receive);
        firstPortEntries_ = layout.receiveEntries;
    }
}

SharedSegmentView::~SharedSegmentView() {
#if defined(_WIN32)
    if (mapping_) UnmapViewOfFile(mapping_);
    if (handle_) CloseHandle(handle_);
#else
    if (mapping_) ::munmap(mapping_, mappedSize_);
#endif
}

bool SharedSegmentView::exists(const std::string& name) {
#if defined(_WIN32)
    HANDLE h = OpenFileMappingW(FILE_MAP_READ, FALSE, widen(name).c_str());
    if (h) CloseHandle(h);
    return h != nullptr;
#else
    // This takes the full path, folder included, unlike shm_open.
    struct stat st {};
    return ::stat(name.c_str(), &st) == 0;
#endif
}

std::size_t SharedSegmentView::headerSize() const { return sizeof(qvsim::BenchHeader); }

uint32_t SharedSegmentView::read32(std::size_t offset) const {
    uint32_t v = 0;
    // Copying by bytes lets the offset be unaligned.
    std::memcpy(&v, bench_ + offset, sizeof v);
    return v;
}

void SharedSegmentView::write32(std::size_t offset, uint32_t value) { std::memcpy(bench_ + offset, &value, sizeof value); }

std::vector<uint8_t> SharedSegmentView::copy() const { return std::vector<uint8_t>(bench_, bench_ + size_); }

void SharedSegmentView::restore(const std::vector<uint8_t>& bytes) {
    // A shorter copy restores only the leading bytes; a longer one is cut at size_.
    std::memcpy(bench_, bytes.data(), std::min(bytes.size(), size_));
}

}  // namespace qvsim_test
