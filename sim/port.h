// Adapters and their ports as the running simulation holds them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "bench_config.h"
#include "fixed_queue.h"
#include "qvapi.h"

namespace qvsim {

class Bus;
struct Adapter;

inline constexpr std::size_t kReceiveCapacity = 4096;
inline constexpr std::size_t kTransmitCapacity = kMaxTransmitBuffer;
inline constexpr std::size_t kTransmittedLogCapacity = 4096;

inline constexpr uint32_t kModeRun = 0;
inline constexpr uint32_t kModeOffBus = 1;
inline constexpr uint32_t kTerminationOn = 120;
inline constexpr uint32_t kTerminationOff = 0xFFFF;

struct ReceiveEntry {
    QvCanRecord record{};
    uint64_t dueNs = 0;  // not handed out before; only late confirmations lie ahead
};

struct Port {
    Port(Adapter& owner, const PortConfig& cfg, Bus& onBus)
        : adapter(owner), config(cfg), bus(onBus) {}
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    bool fdCapable() const { return (config.capabilities & 0x0004) != 0; }
    // Takes part in bus traffic: open, running, not bus-off, adapter plugged.
    bool onBus() const;
    // Queues a record for QV_Read; a full queue drops it and marks the overflow.
    [[nodiscard]] bool deliver(const QvCanRecord& record, uint64_t dueNs);

    Adapter& adapter;
    const PortConfig config;
    Bus& bus;

    // While a handle is open. The last values stay readable after close.
    uint64_t session = 0;  // the handle's id, 0 when closed
    QvBitrate programmed{};
    uint32_t canMode = kModeOffBus;
    uint32_t terminal = kTerminationOff;
    FixedQueue<ReceiveEntry> receive{kReceiveCapacity};
    bool overflow = false;
    std::size_t pendingTransmit = 0;

    // Faults outlive sessions so a test can arm them before the port is opened.
    std::optional<QvBitrate> readBack;
    int64_t confirmationDelayUs = 0;  // negative: confirmations withheld
    std::array<uint8_t, 8> status{};
    bool busOff = false;

    // Every frame this port got onto the wire, newest kept.
    FixedQueue<QvCanRecord> transmitted{kTransmittedLogCapacity};
    uint64_t transmittedTotal = 0;
};

struct Adapter {
    explicit Adapter(const AdapterConfig& cfg)
        : config(cfg), latencyUs(cfg.latencyUs), usbIntervalUs(cfg.usbIntervalUs) {}
    Adapter(const Adapter&) = delete;
    Adapter& operator=(const Adapter&) = delete;

    Port* port(uint32_t number) const {
        for (const auto& p : ports)
            if (p->config.number == number) return p.get();
        return nullptr;
    }

    // When a record the adapter has at `readyNs` (a frame's end on the wire)
    // reaches the host: after the link's latency, at the next polling instant.
    uint64_t handOverNs(uint64_t readyNs) const {
        uint64_t at = readyNs + uint64_t{latencyUs} * 1000;
        if (usbIntervalUs > 0) {
            const uint64_t interval = uint64_t{usbIntervalUs} * 1000;
            at = (at + interval - 1) / interval * interval;
        }
        return at;
    }

    const AdapterConfig config;
    bool plugged = true;
    uint32_t latencyUs = 0;
    uint32_t usbIntervalUs = 0;
    std::vector<std::unique_ptr<Port>> ports;
};

inline bool Port::onBus() const {
    return session != 0 && canMode == kModeRun && !busOff && adapter.plugged;
}

inline bool Port::deliver(const QvCanRecord& record, uint64_t dueNs) {
    if (receive.insertOrdered(ReceiveEntry{record, dueNs},
                              [](const ReceiveEntry& e) { return e.dueNs; }))
        return true;
    overflow = true;
    return false;
}

}  // namespace qvsim
