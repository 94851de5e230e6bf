/*
 * Carries frames from the senders' rings over one simulated wire to the ports and nodes. Port
 * frames, injected frames and node answers all enter through schedule, which gives each a duration
 * and an order number. Time moves only in advance: it asks front for the next frame and nextDue
 * for the next timer, handles whichever comes first, and repeats until neither is due. Delivering
 * a frame can queue answers in the same pass.
 */
#include "bus.h"

#include <algorithm>

#include "damage.h"
#include "status.h"

namespace qvsim {
namespace {

// Cuts to whole microseconds and wraps at 32 bits, after about 71 minutes: 1999 ns gives 1.
uint32_t microseconds(uint64_t ns) { return static_cast<uint32_t>(ns / 1000); }

}  // namespace

Bus::Bus(const BusConfig& config, const BusState& state, const WireFrame* ring, uint32_t ringCapacity,
         Journal& journal)
    : config_(config), state_(&state), journal_(&journal), others_(state.others, ring, ringCapacity, journal) {}

BusState Bus::initialState(const BusConfig& config) {
    BusState s{};
    s.wireTimed = config.wireTimed ? 1 : 0;
    // Default rates, so that nodes can answer an injected frame before any port has transmitted.
    const BusRates rates;
    s.lastNominalKbps = rates.nominalKbps;
    s.lastDataKbps = rates.dataKbps;
    return s;
}

uint32_t Bus::transmit(Port& sender, const CanFrame& frame, const QvCanRecord& asWritten, uint64_t nowNs) {
    // This limit is the adapter's own and applies besides the ring's capacity; deliver and
    // cancelPending free its slots.
    if (sender.state().pendingTransmit >= sender.adapter.config.transmitBuffer) return status::kBufferFull;
    WireFrame t{};
    t.frame = storedFrame(frame);
    t.asWritten = asWritten;
    t.session = sender.state().session;
    t.submitNs = nowNs;
    const BusRates rates{sender.state().programmed.nominalKbps, sender.state().programmed.dataKbps};
    if (!schedule(sender.outgoing, t, rates)) return status::kBufferFull;
    // Follows a successful schedule, so a refused frame leaves the rates for node answers as they
    // were.
    BusState& s = journal_->edit(*state_);
    s.lastNominalKbps = rates.nominalKbps;
    s.lastDataKbps = rates.dataKbps;
    ++sender.edit().pendingTransmit;
    return status::kOk;
}

uint32_t Bus::inject(const CanFrame& frame, uint64_t nowNs) {
    WireFrame t{};
    t.frame = storedFrame(frame);
    t.submitNs = nowNs;
    return schedule(others_, t, lastRates()) ? status::kOk : status::kBufferFull;
}

bool Bus::schedule(Ring<WireFrame>& ring, WireFrame t, BusRates rates) {
    if (ring.full()) return false;
    // Fixed when the frame is queued: switching wire timing later does not alter waiting frames.
    // With 0 a frame ends the moment it starts.
    t.durationNs = wireTimed() ? frameDurationNs(toFrame(t.frame), rates) : 0;
    // No arbitration: frames take the wire in the order they were handed in.
    t.order = journal_->edit(*state_).nextOrder++;
    return ring.pushBack(t);
}

const WireFrame* Bus::front(Source& from) {
    const auto consider = [&](Ring<WireFrame>& ring, Port* port) {
        if (ring.empty()) return;
        // Each ring is already in order, so comparing the fronts is enough: of fronts numbered 7,
        // 5 and 9, the 5 goes next.
        if (!from.ring || ring.front().order < from.ring->front().order) from = Source{&ring, port, nullptr};
    };
    from = Source{};
    for (Port* port : ports_) consider(port->outgoing, port);
    consider(others_, nullptr);
    if (!from.ring) return nullptr;
    if (!from.port) {
        // Node numbers are stored plus one, leaving 0 for frames from outside.
        const uint32_t node = from.ring->front().node;
        if (node > nodes_.size()) throw Damaged(message({"frame of node ", std::to_string(node)}));
        from.node = node == 0 ? nullptr : nodes_[node - 1];
    }
    // Done once per frame, since lastEndNs then includes this frame itself. With lastEndNs 250, a
    // 50 ns frame submitted at 100 runs from 250 to 300; submitted at 400, it runs from 400 to
    // 450.
    if (!from.ring->front().timed) {
        // It starts when the frame before it has left the wire, or when handed in.
        WireFrame& f = from.ring->editFront();
        f.startNs = std::max(f.submitNs, state_->lastEndNs);
        f.endNs = f.startNs + f.durationNs;
        f.timed = 1;
        journal_->edit(*state_).lastEndNs = f.endNs;
    }
    return &from.ring->front();
}

void Bus::advance(uint64_t nowNs) {
    // Frame ends and node timers in time order; delivery and polls may schedule
    // node frames, and those due already go out in this loop. Frames go first
    // at equal times, so a frame ending just as a timer runs out still counts.
    for (;;) {
        Source from;
        const WireFrame* next = front(from);
        const bool frameDue = next && next->endNs <= nowNs;
        uint64_t dueNs = 0;
        const uint32_t node = nextDue(dueNs);
        if (node != kNone && dueNs <= nowNs && (!frameDue || dueNs < next->endNs)) {
            NodeOutput out;
            // Polled with its due time, not nowNs, so answers get the same times however late
            // advance is called. The poll has to clear or move the due time, or this loop would
            // not end.
            nodes_[node]->poll(dueNs, out);
            submit(node, out, dueNs);
            journal_->commit();
            continue;
        }
        if (!frameDue) {
            // front may just have set the times of a frame that is not due yet, so there can be an
            // edit to commit here too.
            journal_->commit();
            return;
        }
        // Copied and popped before delivery, because answers queued by deliver may reuse the slot
        // that next points to.
        const WireFrame t = *next;
        from.ring->popFront();
        deliver(t, from);
        journal_->commit();
    }
}

uint32_t Bus::nextDue(uint64_t& dueNs) const {
    uint32_t first = kNone;
    for (uint32_t i = 0; i < nodes_.size(); ++i) {
        const auto due = nodes_[i]->dueNs();
        // Strictly less, so of nodes due at the same time the one with the lowest index goes
        // first.
        if (due && (first == kNone || *due < dueNs)) {
            first = i;
            dueNs = *due;
        }
    }
    return first;
}

void Bus::submit(uint32_t nodeIndex, const NodeOutput& out, uint64_t submitNs) {
    for (std::size_t i = 0; i < out.size(); ++i) {
        WireFrame t{};
        t.frame = storedFrame(out[i]);
        t.node = nodeIndex + 1;
        t.submitNs = submitNs;
        (void)schedule(others_, t, lastRates());  // a full ring loses the frame
    }
}

void Bus::deliver(const WireFrame& t, const Source& from) {
    const uint32_t timeUs = microseconds(t.endNs);
    const CanFrame frame = toFrame(t.frame);
    if (Port* sender = from.port) {
        QvCanRecord sent = t.asWritten;
        sent.timestamp = timeUs;
        // Logged and counted even when the session has since closed, because the frame did reach
        // the wire.
        sender->transmitted.pushBackEvicting(sent);
        PortState& s = sender->edit();
        ++s.transmittedTotal;
        // A session closed meanwhile gets no confirmation and owes no buffer slot.
        if (s.session == t.session) {
            if (s.pendingTransmit > 0) --s.pendingTransmit;
            // A negative delay means the port gets no confirmation.
            if (s.confirmationDelayUs >= 0) {
                QvCanRecord confirmation = sent;
                confirmation.header = kRecordTypeCan | kHeaderConfirmation;
                confirmation.length = kRecordLength;
                std::fill(std::begin(confirmation.unused), std::end(confirmation.unused), 0);
                // The delay is added before handOverNs rounds up to a polling instant, so the
                // confirmation still arrives on one.
                const uint64_t delayNs = static_cast<uint64_t>(s.confirmationDelayUs) * 1000;
                (void)sender->deliver(confirmation, sender->adapter.handOverNs(t.endNs + delayNs));
            }
        }
    }
    const QvCanRecord received = receivedRecord(frame, timeUs);
    // Judged at delivery: a port that left the bus while the frame waited does not receive it.
    for (Port* port : ports_)
        if (port != from.port && port->onBus()) (void)port->deliver(received, port->adapter.handOverNs(t.endNs));
    for (uint32_t i = 0; i < nodes_.size(); ++i) {
        // from.node is null for frames of ports and from outside, so then every node receives.
        if (nodes_[i] == from.node) {
            nodes_[i]->sent(frame, t.endNs);
            continue;
        }
        NodeOutput out;
        nodes_[i]->receive(frame, t.endNs, out);
        submit(i, out, t.endNs);
    }
}

uint32_t Bus::cancelPending(Port& port, uint64_t nowNs) {
    // Only the front of the bus can have started; everything behind it waits.
    Source from;
    const WireFrame* started = front(from);
    // A frame already on the wire stays and is delivered later. With three frames queued and the
    // first started at 900, a call at 1000 keeps that one and drops two.
    const bool keepHead = started && from.port == &port && started->startNs <= nowNs;
    Ring<WireFrame>& ring = port.outgoing;
    uint32_t removed = 0;
    // Frames of an earlier session are dropped as well, but they are neither counted nor taken off
    // this session's pendingTransmit.
    for (uint32_t i = keepHead ? 1 : 0; i < ring.size(); ++i)
        if (ring[i].session == port.state().session) ++removed;
    ring.truncate(keepHead ? 1 : 0);
    if (removed > 0) {
        PortState& s = port.edit();
        s.pendingTransmit -= std::min(s.pendingTransmit, removed);
    }
    return removed;
}

}  // namespace qvsim
