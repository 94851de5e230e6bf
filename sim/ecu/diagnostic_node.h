// The simulated ECU: a diagnostic server reachable over ISO-TP on each of its
// configured address pairs, a reprogramming target when the bench gives it a
// bootloader. Its state (session, ISO-TP settings and faults, each link's
// transfers, the bootloader's) lives in the bench's memory; this is one
// process's view of it.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "bootloader.h"
#include "diagnostic_server.h"
#include "isotp_server_link.h"
#include "journal.h"
#include "node.h"
#include "node_config.h"
#include "state.h"

namespace qvsim {

class DiagnosticNode {
  public:
    DiagnosticNode(const NodeConfig& config, const NodeState& state, const LinkState* links, BootMemory boot,
                   Journal& journal);
    DiagnosticNode(const DiagnosticNode&) = delete;
    DiagnosticNode& operator=(const DiagnosticNode&) = delete;

    // `timeNs` is when the frame finished on the wire; answers queue behind it.
    void receive(const CanFrame& frame, uint64_t timeNs, NodeOutput& out);
    // When the node next wants poll(), if ever. The bus polls it at that time
    // (or later, when it is advanced later) and submits what it sends then.
    std::optional<uint64_t> dueNs() const;
    void poll(uint64_t nowNs, NodeOutput& out);
    // One of the node's own frames left the wire at `endNs`. A frame the bus
    // could not take is never reported: the node must not wait for it forever.
    void sent(const CanFrame& frame, uint64_t endNs);

    // Takes effect with the next flow control or answer.
    void setIsoTp(const IsoTpConfig& settings);
    IsoTpFaults& editFaults() { return journal_->edit(state_->faults); }
    // Nothing for a plain diagnostic node.
    Bootloader* bootloader() const { return bootloader_.get(); }

    // Its state as the bench is first laid out.
    static NodeState initialState(const NodeConfig& config);

  private:
    void answer(IsoTpServerLink& link, const IsoTpRequest& request, uint32_t index, uint64_t timeNs,
                NodeOutput& out);

    const NodeState* state_;
    Journal* journal_;
    DiagnosticServer server_;
    std::vector<IsoTpServerLink> links_;
    std::unique_ptr<Bootloader> bootloader_;
};

}  // namespace qvsim
