// Where each part of the running bench lies in its memory: a pure function of
// the configuration, so every process that reads the same bench text computes
// the same offsets, and a joining process trusts its own figures, never ones
// read from a segment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "bench_config.h"

namespace qvsim {

// A bootloader's parts: its state, its writable DIDs' bytes, its memory image.
struct BootRegion {
    std::size_t state = 0;
    std::size_t dids = 0;
    std::size_t image = 0;
};

struct Layout {
    std::size_t adapterCount = 0;
    std::size_t portCount = 0;
    std::size_t busCount = 0;
    std::size_t nodeCount = 0;
    std::size_t linkCount = 0;
    std::size_t textLength = 0;

    // Offsets from the start of the bench's memory.
    std::size_t adapters = 0;
    std::size_t ports = 0;
    std::size_t receiveEntries = 0;  // kReceiveCapacity per port
    std::size_t transmittedLog = 0;  // kTransmittedLogCapacity records per port
    std::size_t portRings = 0;       // kPortRingCapacity frames per port
    std::size_t buses = 0;
    std::vector<std::size_t> busRings;  // each bus's ring of other frames
    std::vector<uint32_t> busRingCapacities;
    std::size_t nodes = 0;
    std::size_t links = 0;
    std::vector<std::optional<BootRegion>> boots;  // by node, for those with a bootloader
    std::size_t text = 0;
    std::size_t journal = 0;
    std::size_t journalCapacity = 0;
    std::size_t total = 0;

    static Layout of(const BenchConfig& config, std::size_t textLength);
};

}  // namespace qvsim
