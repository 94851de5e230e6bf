// An ECU node as the bench configures it: its addresses, its data
// identifiers, how its ISO-TP side behaves, and a bootloader if it has one.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "bootloader_config.h"

namespace qvsim {

struct AddressConfig {
    uint32_t request = 0;
    std::optional<uint32_t> functional;
    uint32_t response = 0;
    bool extended = false;
};

struct DidConfig {
    uint16_t id = 0;
    std::vector<uint8_t> data;
    bool writable = false;  // by WriteDataByIdentifier, at this length; needs a bootloader
};

// How the node's ISO-TP side behaves towards a tester.
struct IsoTpConfig {
    uint8_t blockSize = 0;   // BS in the node's flow controls
    uint8_t stMin = 0;       // STmin byte in the node's flow controls
    uint8_t waitFrames = 0;  // WAIT flow controls before each clear-to-send
    uint8_t txDl = 64;       // data length of the node's CAN FD frames
};

struct NodeConfig {
    std::vector<AddressConfig> addresses;
    uint16_t rpm = 850;
    std::vector<DidConfig> dids;
    IsoTpConfig isotp;
    // A reprogramming target: more services, sessions with timers, a memory image.
    std::optional<BootloaderConfig> bootloader;
};

}  // namespace qvsim
