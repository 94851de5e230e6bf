/*
 * Carries CAN frames between the ports and the simulated nodes of one bus, in simulated time.
 * transmit, inject and submit put frames into one schedule, where each gets its start and end;
 * nothing arrives until advance is called with a later or equal time. advance then handles frame
 * ends and node timers in order, and deliver hands each finished frame to the ports and nodes,
 * whose answers go back into the same schedule. The schedule stays sorted by end time because each
 * frame starts no earlier than the one before it ends.
 */
#include "bus.h"

#include <algorithm>

#include "diagnostic_node.h"
#include "status.h"

namespace qvsim {
namespace {

// The 32-bit result wraps after about 71.6 minutes.
uint32_t microseconds(uint64_t ns) { return static_cast<uint32_t>(ns / 1000); }

}  // namespace

// Room for a full transmit buffer on each port, plus a reserve for frames the nodes send.
Bus::Bus(const BusConfig& config, std::size_t portCount)
    : name_(config.name),
      wireTimed_(config.wireTimed),
      schedule_(portCount * kTransmitCapacity + kNodeScheduleReserve) {
    for (const auto& node : config.nodes) nodes_.push_back(std::make_unique<DiagnosticNode>(node));
}

// The pending count and the rates change only once the frame is scheduled, so a refused frame
// leaves no trace. The rates are remembered because node frames and injected ones have none of
// their own.
uint32_t Bus::transmit(Port& sender, const CanFrame& frame, const QvCanRecord& asWritten,
                       uint64_t nowNs) {
    if (sender.pendingTransmit >= sender.adapter.config.transmitBuffer) return status::kBufferFull;
    Transmission t;
    t.frame = frame;
    t.asWritten = asWritten;
    t.sender = &sender;
    t.session = sender.session;
    t.submitNs = nowNs;
    const BusRates rates{sender.programmed.nominalKbps, sender.programmed.dataKbps};
    if (!schedule(t, rates)) return status::kBufferFull;
    lastRates_ = rates;
    ++sender.pendingTransmit;
    return status::kOk;
}

// There is no sender, so every port on the bus receives the frame and nobody gets a confirmation.
uint32_t Bus::inject(const CanFrame& frame, uint64_t nowNs) {
    Transmission t;
    t.frame = frame;
    t.submitNs = nowNs;
    return schedule(t, lastRates_) ? status::kOk : status::kBufferFull;
}

// With the wire free at 500, a frame submitted at 300 that lasts 200 runs from 500 to 700. On an
// instant bus the duration is 0 and start and end coincide.
bool Bus::schedule(Transmission t, BusRates rates) {
    if (schedule_.full()) return false;
    t.durationNs = wireTimed_ ? frameDurationNs(t.frame, rates) : 0;
    // No arbitration: frames take the wire in the order they were handed in.
    t.startNs = std::max(t.submitNs, freeAtNs_);
    t.endNs = t.startNs + t.durationNs;
    freeAtNs_ = t.endNs;
    return schedule_.pushBack(t);
}

void Bus::advance(uint64_t nowNs) {
    // Frame ends and node timers in time order; delivery and polls may schedule
    // node frames, and those due already go out in this loop. Frames go first
    // at equal times, so a frame ending just as a timer runs out still counts.
    for (;;) {
        const bool frameDue = !schedule_.empty() && schedule_.front().endNs <= nowNs;
        uint64_t dueNs = 0;
        Node* node = nextDue(dueNs);
        // The node is polled with its due time, not with nowNs, so a late call to advance gives
        // the same times. poll must move or clear the due time, or this loop would not end.
        if (node && dueNs <= nowNs && (!frameDue || dueNs < schedule_.front().endNs)) {
            NodeOutput out;
            node->poll(dueNs, out);
            submit(*node, out, dueNs);
            continue;
        }
        if (!frameDue) return;
        // Copied and removed before delivery, since deliver may add frames to the schedule.
        const Transmission t = schedule_.front();
        schedule_.popFront();
        deliver(t);
    }
}

// dueNs is set only when a node is returned. At equal times the node listed first wins.
Node* Bus::nextDue(uint64_t& dueNs) const {
    Node* first = nullptr;
    for (const auto& node : nodes_) {
        const auto due = node->dueNs();
        if (due && (!first || *due < dueNs)) {
            first = node.get();
            dueNs = *due;
        }
    }
    return first;
}

void Bus::submit(const Node& node, const NodeOutput& out, uint64_t submitNs) {
    for (std::size_t i = 0; i < out.size(); ++i) {
        Transmission t;
        t.frame = out[i];
        t.node = &node;
        t.submitNs = submitNs;
        (void)schedule(t, lastRates_);  // a full schedule loses the frame
    }
}

// The sending port gets its frame back as a transmitted record, and a confirmation if its delay is
// not negative; it does not receive the frame. Likewise a sending node is told through sent, while
// the other nodes receive the frame and may answer from its end time on.
void Bus::deliver(const Transmission& t) {
    const uint32_t timeUs = microseconds(t.endNs);
    if (Port* sender = t.sender) {
        QvCanRecord sent = t.asWritten;
        sent.timestamp = timeUs;
        sender->transmitted.pushBackEvicting(sent);
        ++sender->transmittedTotal;
        // A session closed meanwhile gets no confirmation and owes no buffer slot.
        if (sender->session == t.session) {
            --sender->pendingTransmit;
            if (sender->confirmationDelayUs >= 0) {
                QvCanRecord confirmation = sent;
                confirmation.header = kRecordTypeCan | kHeaderConfirmation;
                confirmation.length = kRecordLength;
                std::fill(std::begin(confirmation.unused), std::end(confirmation.unused), 0);
                const uint64_t delayNs = static_cast<uint64_t>(sender->confirmationDelayUs) * 1000;
                (void)sender->deliver(confirmation, sender->adapter.handOverNs(t.endNs + delayNs));
            }
        }
    }
    const QvCanRecord received = receivedRecord(t.frame, timeUs);
    for (Port* port : ports_)
        if (port != t.sender && port->onBus())
            (void)port->deliver(received, port->adapter.handOverNs(t.endNs));
    for (const auto& node : nodes_) {
        if (node.get() == t.node) {
            node->sent(t.frame, t.endNs);
            continue;
        }
        NodeOutput out;
        node->receive(t.frame, t.endNs, out);
        submit(*node, out, t.endNs);
    }
}

// Removes only frames of the current session that start after nowNs; one already on the wire runs
// to its end. Later frames then move up. At time 100, with one frame running from 50 to 150 and
// the next cancelled, a frame planned for 250 to 350 now runs from 150 to 250.
std::size_t Bus::cancelPending(Port& port, uint64_t nowNs) {
    const std::size_t removed = schedule_.removeIf([&](const Transmission& t) {
        return t.sender == &port && t.session == port.session && t.startNs > nowNs;
    });
    if (removed == 0) return 0;
    port.pendingTransmit -= std::min(port.pendingTransmit, removed);
    uint64_t previousEnd = 0;
    for (std::size_t i = 0; i < schedule_.size(); ++i) {
        Transmission& t = schedule_[i];
        if (t.startNs > nowNs) {
            // nowNs is included so that a frame moving up does not start in the past.
            t.startNs = std::max({t.submitNs, previousEnd, nowNs});
            t.endNs = t.startNs + t.durationNs;
        }
        previousEnd = t.endNs;
    }
    // With nothing left this is 0, and the next frame starts at its submit time.
    freeAtNs_ = previousEnd;
    return removed;
}

}  // namespace qvsim
