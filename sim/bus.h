// A virtual CAN bus. Frames are scheduled when written and delivered lazily:
// advance(now) hands every frame whose end on the wire has passed to the
// other ports and nodes, and polls nodes whose timers are due, in time order,
// so wire timing and node timers need no thread of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench_config.h"
#include "fixed_queue.h"
#include "frame.h"
#include "node.h"
#include "port.h"
#include "wire_time.h"

namespace qvsim {

inline constexpr std::size_t kNodeScheduleReserve = 64;

class Bus {
  public:
    Bus(const BusConfig& config, std::size_t portCount);
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    const std::string& name() const { return name_; }
    bool wireTimed() const { return wireTimed_; }
    void setWireTimed(bool on) { wireTimed_ = on; }
    void attach(Port& port) { ports_.push_back(&port); }
    // The bus's nodes in bench order; nullptr past the end.
    Node* node(std::size_t index) const {
        return index < nodes_.size() ? nodes_[index].get() : nullptr;
    }

    // A frame from a port, `asWritten` is its record for the confirmation.
    [[nodiscard]] uint32_t transmit(Port& sender, const CanFrame& frame,
                                    const QvCanRecord& asWritten, uint64_t nowNs);
    // A frame from outside every port and node (injected by a test).
    [[nodiscard]] uint32_t inject(const CanFrame& frame, uint64_t nowNs);
    void advance(uint64_t nowNs);
    // Drops the port's frames that have not started on the wire; frames behind
    // them move up. Returns how many were dropped.
    std::size_t cancelPending(Port& port, uint64_t nowNs);

  private:
    struct Transmission {
        CanFrame frame;
        QvCanRecord asWritten{};
        Port* sender = nullptr;
        uint64_t session = 0;
        const Node* node = nullptr;
        uint64_t submitNs = 0;
        uint64_t startNs = 0;
        uint64_t endNs = 0;
        uint64_t durationNs = 0;
    };

    [[nodiscard]] bool schedule(Transmission t, BusRates rates);
    void deliver(const Transmission& t);
    void submit(const Node& node, const NodeOutput& out, uint64_t submitNs);
    // The node due first, and when; nullptr when no node waits for time.
    Node* nextDue(uint64_t& dueNs) const;

    std::string name_;
    bool wireTimed_;
    std::vector<Port*> ports_;
    std::vector<std::unique_ptr<Node>> nodes_;
    FixedQueue<Transmission> schedule_;
    uint64_t freeAtNs_ = 0;
    BusRates lastRates_{};  // nodes answer at the rates the bus last ran
};

}  // namespace qvsim
