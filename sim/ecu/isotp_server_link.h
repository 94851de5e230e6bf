// The node's side of ISO-TP on one address pair: it reassembles requests
// (single frames, or first and consecutive frames under its own flow control)
// and sends answers, segmented under the tester's flow control when they do
// not fit one frame. Reception and transmission run side by side, as on a
// real ECU; a new answer replaces one still going out. Its state lives in the
// bench's memory; this is one process's view of it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "journal.h"
#include "node.h"
#include "node_config.h"
#include "state.h"

namespace qvsim {

struct IsoTpRequest {
    std::vector<uint8_t> payload;
    bool functional = false;
    bool fd = false;  // the answer goes out in the request's frame format
    bool brs = false;
};

class IsoTpServerLink {
  public:
    // `node` holds the settings and faults all the node's links share.
    IsoTpServerLink(const AddressConfig& address, const NodeState& node, const LinkState& state, Journal& journal)
        : address_(address), node_(&node), state_(&state), journal_(&journal) {}

    // The complete request this frame finishes, if it is one for this link.
    std::optional<IsoTpRequest> receive(const CanFrame& frame, uint64_t timeNs);
    std::size_t maxResponseLength(const IsoTpRequest& request) const;
    // Starts an answer; the first frame goes to `out`, the rest follow by poll().
    [[nodiscard]] bool send(std::span<const uint8_t> response, const IsoTpRequest& request,
                            uint64_t timeNs, NodeOutput& out);

    // Part of a segmented request has come, the rest is awaited.
    bool receiving() const { return rx().state == RxFlowControl || rx().state == RxReceiving; }
    std::optional<uint64_t> dueNs() const;
    void poll(uint64_t nowNs, NodeOutput& out);
    void sent(const CanFrame& frame, uint64_t endNs);
    // Forgets what it was receiving and sending, as a reset ECU does.
    void drop() {
        if (rx().state != RxIdle) resetRx();
        if (tx().state != TxIdle) resetTx();
    }

    // The state is one a link can be in; what a joining process checks.
    static bool wellFormed(const LinkState& state);

  private:
    enum RxState : uint32_t { RxIdle, RxFlowControl, RxOverflow, RxReceiving };
    enum TxState : uint32_t { TxIdle, TxInFlight, TxAwaitFlowControl, TxReady };

    const ReceptionState& rx() const { return state_->rx; }
    const TransmissionState& tx() const { return state_->tx; }
    ReceptionState& editRx() { return journal_->edit(state_->rx); }
    TransmissionState& editTx() { return journal_->edit(state_->tx); }
    IsoTpFaults& editFaults() { return journal_->edit(node_->faults); }
    void resetRx() { editRx() = ReceptionState{}; }
    void resetTx() { editTx() = TransmissionState{}; }
    void appendRx(const uint8_t* bytes, std::size_t n);

    std::optional<IsoTpRequest> singleFrame(const CanFrame& frame, bool functional);
    void firstFrame(const CanFrame& frame, uint64_t timeNs);
    std::optional<IsoTpRequest> consecutiveFrame(const CanFrame& frame, uint64_t timeNs);
    void flowControl(const CanFrame& frame, uint64_t timeNs);
    void pollReception(uint64_t nowNs, NodeOutput& out);
    void pollTransmission(uint64_t nowNs, NodeOutput& out);
    void sendFlowControl(uint8_t status, NodeOutput& out);
    void sendConsecutiveFrame(uint64_t nowNs, NodeOutput& out);
    // Puts a frame of the answer on its way; false (answer abandoned) when
    // the output is full.
    bool emit(const CanFrame& frame, uint64_t nowNs, NodeOutput& out);
    CanFrame outgoing(bool fd, bool brs) const;
    uint64_t flowControlDelayNs() const;

    AddressConfig address_;
    const NodeState* node_;
    const LinkState* state_;
    Journal* journal_;
};

}  // namespace qvsim
