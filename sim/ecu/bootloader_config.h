// How a bench describes a node that can be reprogrammed: its sessions,
// security levels, memory, timings, DIDs, DTCs and the faults it is to show.
// A node without one answers as the plain diagnostic node.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qvsim {

inline constexpr std::size_t kMaxSecurityLevels = 8;
inline constexpr std::size_t kMaxMemoryRanges = 8;
inline constexpr std::size_t kMaxDtcs = 32;
inline constexpr uint64_t kMaxImageBytes = 64ull * 1024 * 1024;
inline constexpr uint32_t kClassicBlockLimit = 0x0FFF;  // what classic ISO-TP carries
inline constexpr uint32_t kFdBlockLimit = 0x2000;       // what the node's FD link takes in

struct SessionTiming {
    uint16_t p2Ms = 50;
    uint32_t p2StarMs = 5000;  // sent in units of 10 ms
};

enum class KeyAlgorithm : uint8_t { Xor, Add };

struct SecurityLevelConfig {
    uint8_t level = 1;  // the odd requestSeed sub-function
    uint8_t seedLength = 4;
    KeyAlgorithm algorithm = KeyAlgorithm::Xor;
    uint32_t operand = 0x5A5A5A5A;  // the mask, or the constant added
    uint32_t attempts = 3;          // wrong keys before the delay
    uint32_t delayMs = 10000;
};

struct MemoryRange {
    uint32_t address = 0;
    uint32_t size = 0;
};

struct DtcConfig {
    uint32_t code = 0;  // 3 bytes
    uint8_t status = 0;
};

// Faults a test asks for; each fires once, on the Nth block (1-based) of a download.
struct BootFaultConfig {
    uint32_t negativeAtBlock = 0;
    uint8_t negativeCode = 0x72;
    uint32_t pendingAtBlock = 0;
    uint32_t pendingCount = 20;
    uint32_t pendingIntervalMs = 10;
    uint32_t lostAnswerAtBlock = 0;
    uint32_t resetAtBlock = 0;
};

struct BootloaderConfig {
    std::array<SessionTiming, 3> sessions{};  // default, programming, extended
    bool programmingFromDefault = true;
    uint32_t s3Ms = 5000;
    std::vector<SecurityLevelConfig> security{SecurityLevelConfig{}};
    std::vector<MemoryRange> memory{MemoryRange{0, 4u * 1024 * 1024}};
    uint32_t maxBlockLength = kClassicBlockLimit;
    uint32_t maxBlockLengthFd = kFdBlockLimit;
    uint32_t eraseUsPerKib = 1000;
    uint32_t resetMs = 50;
    std::vector<DtcConfig> dtcs;
    uint8_t dtcAvailability = 0xFF;
    std::string imageFile;  // empty: the image is kept in the bench only
    BootFaultConfig faults;

    uint64_t imageSize() const {
        uint64_t n = 0;
        for (const auto& r : memory) n += r.size;
        return n;
    }
};

}  // namespace qvsim
