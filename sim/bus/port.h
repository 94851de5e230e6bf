// Adapters and their ports: each process's view of their state in the bench's
// memory, joined with the configuration it read itself.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "bench_config.h"
#include "journal.h"
#include "receive_queue.h"
#include "ring.h"
#include "state.h"

namespace qvsim {

class Bus;
struct Adapter;

inline constexpr uint32_t kModeRun = 0;
inline constexpr uint32_t kModeOffBus = 1;
inline constexpr uint32_t kTerminationOn = 120;
inline constexpr uint32_t kTerminationOff = 0xFFFF;

struct Port {
    Port(Adapter& owner, const PortConfig& cfg, uint32_t portIndex, Bus& onBus, const PortState& s,
         const ReceiveEntry* entries, const QvCanRecord* log, const WireFrame* ring, Journal& j)
        : adapter(owner),
          config(cfg),
          index(portIndex),
          bus(onBus),
          receive(s.receive, entries, j),
          transmitted(s.transmitted, log, kTransmittedLogCapacity, j),
          outgoing(s.outgoing, ring, kPortRingCapacity, j),
          state_(&s),
          journal_(&j) {}
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    const PortState& state() const { return *state_; }
    PortState& edit() { return journal_->edit(*state_); }

    bool fdCapable() const { return (config.capabilities & 0x0004) != 0; }
    bool open() const { return state_->session != 0; }
    // Takes part in bus traffic: open, running, not bus-off, adapter plugged.
    bool onBus() const;
    // Queues a record for QV_Read; a full queue drops it and marks the overflow.
    bool deliver(const QvCanRecord& record, uint64_t dueNs) {
        if (receive.insertOrdered(record, dueNs)) return true;
        if (!state_->overflow) edit().overflow = 1;
        return false;
    }

    Adapter& adapter;
    const PortConfig& config;
    const uint32_t index;  // in bench order, across adapters
    Bus& bus;
    ReceiveQueue receive;
    Ring<QvCanRecord> transmitted;  // every frame it got onto the wire, newest kept
    Ring<WireFrame> outgoing;       // its frames not yet off the wire

  private:
    const PortState* state_;
    Journal* journal_;
};

struct Adapter {
    Adapter(const AdapterConfig& cfg, const AdapterState& s, Journal& j) : config(cfg), state_(&s), journal_(&j) {}
    Adapter(const Adapter&) = delete;
    Adapter& operator=(const Adapter&) = delete;

    const AdapterState& state() const { return *state_; }
    AdapterState& edit() { return journal_->edit(*state_); }
    bool plugged() const { return state_->plugged != 0; }

    Port* port(uint32_t number) const {
        for (const auto& p : ports)
            if (p->config.number == number) return p.get();
        return nullptr;
    }

    // When a record the adapter has at `readyNs` (a frame's end on the wire)
    // reaches the host: after the link's latency, at the next polling instant.
    uint64_t handOverNs(uint64_t readyNs) const {
        uint64_t at = readyNs + uint64_t{state_->latencyUs} * 1000;
        if (state_->usbIntervalUs > 0) {
            const uint64_t interval = uint64_t{state_->usbIntervalUs} * 1000;
            at = (at + interval - 1) / interval * interval;
        }
        return at;
    }

    const AdapterConfig& config;
    std::vector<std::unique_ptr<Port>> ports;

  private:
    const AdapterState* state_;
    Journal* journal_;
};

inline bool Port::onBus() const {
    return state_->session != 0 && state_->canMode == kModeRun && !state_->busOff && adapter.plugged();
}

}  // namespace qvsim
