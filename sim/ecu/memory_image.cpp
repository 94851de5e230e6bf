/*
 * Keeps a reprogramming target's flash bytes in memory the caller provides, and copies changes to
 * an optional file. A caller turns an ECU address into an image offset with offsetOf() and passes
 * that offset to the other calls. write() and erase() change memory first and then call mirror(),
 * which takes the changed part from memory, so that order matters.
 */
#include "memory_image.h"

#include <cerrno>
#include <cstring>

#include "uds/crc32.h"

namespace qvsim {

MemoryImage::MemoryImage(const BootloaderConfig& config, const uint8_t* bytes)
    : config_(config), bytes_(const_cast<uint8_t*>(bytes)), size_(static_cast<uint32_t>(config.imageSize())) {}

// The ranges lie end to end in the image: after a first range of 0x1000 bytes, byte 0x10 of the
// second is at 0x1010. A span that crosses into the next range is not found, even if the addresses
// touch.
std::optional<uint32_t> MemoryImage::offsetOf(uint32_t address, uint32_t length) const {
    uint32_t offset = 0;
    for (const auto& r : config_.memory) {
        // The sums are 64-bit, so 0xFFFFFFF0 plus 0x20 does not wrap to a low address.
        if (address >= r.address && uint64_t{address} + length <= uint64_t{r.address} + r.size)
            return offset + (address - r.address);
        offset += r.size;
    }
    return std::nullopt;
}

void MemoryImage::write(uint32_t offset, std::span<const uint8_t> data) {
    if (uint64_t{offset} + data.size() > size_) return;
    std::memcpy(bytes_ + offset, data.data(), data.size());
    mirror(offset, static_cast<uint32_t>(data.size()));
}

void MemoryImage::erase(uint32_t offset, uint32_t length) {
    if (uint64_t{offset} + length > size_) return;
    std::memset(bytes_ + offset, 0xFF, length);
    mirror(offset, length);
}

uint32_t MemoryImage::crc(uint32_t offset, uint32_t length) const {
    if (uint64_t{offset} + length > size_) return 0;
    return uds::crc32(bytes_ + offset, length);
}

void MemoryImage::initialise() {
    std::memset(bytes_, 0xFF, size_);
    if (config_.imageFile.empty()) return;
    std::ofstream(config_.imageFile, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes_), size_);
}

void MemoryImage::mirror(uint32_t offset, uint32_t length) {
    if (config_.imageFile.empty() || fileFailed_) return;
    if (!file_.is_open()) {
        // Without trunc this keeps an existing file's content, and fails if there is no file.
        file_.open(config_.imageFile, std::ios::binary | std::ios::in | std::ios::out);
        // A joining process finds the file the first one wrote; one removed
        // meanwhile is written afresh from the bench.
        if (!file_) {
            file_.clear();
            file_.open(config_.imageFile, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
            if (file_) file_.write(reinterpret_cast<const char*>(bytes_), size_);
        }
    }
    file_.seekp(offset);
    file_.write(reinterpret_cast<const char*>(bytes_ + offset), length);
    // Flushing now makes a write error show in the check below.
    file_.flush();
    // The bench keeps the image; a file that cannot be written is left alone.
    if (!file_) fileFailed_ = true;
}

std::optional<std::string> MemoryImage::fileProblem(const std::string& path) {
    errno = 0;
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    if (!f) {
        f.clear();
        // Append mode creates a missing file but leaves an existing one's bytes alone.
        f.open(path, std::ios::binary | std::ios::out | std::ios::app);
    }
    if (f) return std::nullopt;
    return "image file " + path + ": cannot be written (" + (errno ? std::strerror(errno) : "unknown reason") + ")";
}

}  // namespace qvsim
