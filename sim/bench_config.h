// The bench as configured: adapters, their ports, the buses and the nodes on
// them. Parsed from JSON (see README.md); the built-in bench is JSON too.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node_config.h"
#include "state.h"

namespace qvsim {

inline constexpr std::size_t kMaxAdapters = 16;
inline constexpr std::size_t kMaxPortsPerAdapter = 16;
inline constexpr std::size_t kMaxPorts = 64;
inline constexpr std::size_t kMaxBuses = 16;
inline constexpr std::size_t kMaxNodesPerBus = 4;
inline constexpr std::size_t kMaxAddressesPerNode = 8;
inline constexpr std::size_t kMaxDidLength = 4092;  // a response of 4095 bytes at most
inline constexpr uint32_t kMaxLatencyUs = 1000000;

struct PortConfig {
    uint16_t number = 0;
    uint16_t capabilities = 0;
    std::string bus;
    std::array<uint8_t, 4> reserved{};
};

struct AdapterConfig {
    std::array<uint8_t, 12> uid{};
    std::string model;   // at most 64 bytes
    std::string serial;  // at most 16 bytes
    std::array<uint8_t, 4> firmware{};
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::vector<PortConfig> ports;
    // What the USB link adds: records become readable this long after the
    // frame's end on the wire, handed over at multiples of the interval (0: at once).
    uint32_t latencyUs = 0;
    uint32_t usbIntervalUs = 0;
    uint32_t transmitBuffer = kMaxTransmitBuffer;  // frames per port not yet off the wire
};

inline constexpr std::array<uint8_t, 8> kFdDataLengths{8, 12, 16, 20, 24, 32, 48, 64};
bool validStMin(uint32_t stMin);
bool validTxDl(uint32_t txDl);

struct BusConfig {
    std::string name;
    bool wireTimed = false;
    std::vector<NodeConfig> nodes;
};

struct BenchConfig {
    std::vector<AdapterConfig> adapters;
    std::vector<BusConfig> buses;  // every bus a port names, listed or not
    // One bench for every process that loads this text, in memory they share.
    bool shared = false;
};

std::string_view defaultBenchJson();
[[nodiscard]] bool parseBench(std::string_view json, BenchConfig& bench, std::string& error);

std::optional<std::array<uint8_t, 12>> parseUid(std::string_view hex);

}  // namespace qvsim
