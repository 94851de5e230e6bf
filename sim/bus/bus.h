// A virtual CAN bus. Frames wait in their sender's ring (each port's, and one
// the bus keeps for its nodes' frames and frames sent from outside) and take
// the wire in the order they were handed in: the bus numbers them. A frame's times are set
// when it reaches the front. Delivery is lazy: advance(now) hands every frame
// whose end on the wire has passed to the other ports and nodes, and polls
// nodes whose timers are due, in time order, so wire timing and node timers
// need no thread. Each such event is one step of the journal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench_config.h"
#include "diagnostic_node.h"
#include "frame.h"
#include "journal.h"
#include "port.h"
#include "ring.h"
#include "state.h"
#include "wire_time.h"

namespace qvsim {

class Bus {
  public:
    Bus(const BusConfig& config, const BusState& state, const WireFrame* ring, uint32_t ringCapacity,
        Journal& journal);
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    const std::string& name() const { return config_.name; }
    bool wireTimed() const { return state_->wireTimed != 0; }
    void setWireTimed(bool on) { journal_->edit(*state_).wireTimed = on ? 1 : 0; }
    void attach(Port& port) { ports_.push_back(&port); }
    void attach(DiagnosticNode& node) { nodes_.push_back(&node); }
    // The bus's nodes in bench order; nullptr past the end.
    DiagnosticNode* node(std::size_t index) const { return index < nodes_.size() ? nodes_[index] : nullptr; }

    // A frame from a port, `asWritten` is its record for the confirmation.
    [[nodiscard]] uint32_t transmit(Port& sender, const CanFrame& frame, const QvCanRecord& asWritten,
                                    uint64_t nowNs);
    // A frame from outside every port and node (injected by a test).
    [[nodiscard]] uint32_t inject(const CanFrame& frame, uint64_t nowNs);
    void advance(uint64_t nowNs);
    // Drops the port's frames that have not started on the wire; frames behind
    // them move up. Returns how many were dropped.
    uint32_t cancelPending(Port& port, uint64_t nowNs);

    static BusState initialState(const BusConfig& config);

  private:
    struct Source {
        Ring<WireFrame>* ring = nullptr;
        Port* port = nullptr;
        DiagnosticNode* node = nullptr;
    };

    // The frame that goes on the wire next, its times set; nullptr when none waits.
    const WireFrame* front(Source& from);
    [[nodiscard]] bool schedule(Ring<WireFrame>& ring, WireFrame frame, BusRates rates);
    void deliver(const WireFrame& t, const Source& from);
    void submit(uint32_t nodeIndex, const NodeOutput& out, uint64_t submitNs);
    // The node due first (its index), and when; kNone when no node waits for time.
    uint32_t nextDue(uint64_t& dueNs) const;
    BusRates lastRates() const { return {state_->lastNominalKbps, state_->lastDataKbps}; }

    const BusConfig& config_;
    const BusState* state_;
    Journal* journal_;
    Ring<WireFrame> others_;  // frames of the nodes and from outside
    std::vector<Port*> ports_;
    std::vector<DiagnosticNode*> nodes_;
};

}  // namespace qvsim
