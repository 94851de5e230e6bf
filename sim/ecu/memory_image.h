// The flash of a reprogramming target: the bytes of its memory ranges one
// after another in the bench's memory, and optionally in a file the bench
// names, so a user can compare what arrived. Like flash it is written
// through, not journalled: a step repeated after its process died writes the
// same bytes again, and an erase sets the same 0xFF.
#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <span>
#include <string>

#include "bootloader_config.h"

namespace qvsim {

class MemoryImage {
  public:
    MemoryImage(const BootloaderConfig& config, const uint8_t* bytes);
    MemoryImage(const MemoryImage&) = delete;
    MemoryImage& operator=(const MemoryImage&) = delete;

    uint32_t size() const { return size_; }
    // Where [address, address + length) lies in the image, if within one range.
    std::optional<uint32_t> offsetOf(uint32_t address, uint32_t length) const;
    const uint8_t* at(uint32_t offset) const { return bytes_ + offset; }
    void write(uint32_t offset, std::span<const uint8_t> data);
    void erase(uint32_t offset, uint32_t length);
    uint32_t crc(uint32_t offset, uint32_t length) const;

    // A fresh bench: erased flash, and the file rewritten to match.
    void initialise();

    // The file a bench names can be created and written; the reason if not.
    static std::optional<std::string> fileProblem(const std::string& path);

  private:
    void mirror(uint32_t offset, uint32_t length);

    const BootloaderConfig& config_;
    uint8_t* bytes_;
    uint32_t size_;
    std::fstream file_;  // this process's handle on the file, opened at first use
    bool fileFailed_ = false;
};

}  // namespace qvsim
