// The simulated ECU: a diagnostic server reachable over ISO-TP on each of its
// configured address pairs.
#pragma once

#include <vector>

#include "bench_config.h"
#include "diagnostic_server.h"
#include "isotp_server_link.h"
#include "node.h"

namespace qvsim {

class DiagnosticNode final : public Node {
  public:
    explicit DiagnosticNode(const NodeConfig& config);
    // The links point at the settings and faults held here.
    DiagnosticNode(const DiagnosticNode&) = delete;
    DiagnosticNode& operator=(const DiagnosticNode&) = delete;

    void receive(const CanFrame& frame, uint64_t timeNs, NodeOutput& out) override;
    std::optional<uint64_t> dueNs() const override;
    void poll(uint64_t nowNs, NodeOutput& out) override;
    void sent(const CanFrame& frame, uint64_t endNs) override;

    // Takes effect with the next flow control or answer.
    void setIsoTp(const IsoTpConfig& settings) { isotp_ = settings; }
    IsoTpFaults& faults() { return faults_; }

  private:
    DiagnosticServer server_;
    IsoTpConfig isotp_;
    IsoTpFaults faults_;
    std::vector<IsoTpServerLink> links_;
};

}  // namespace qvsim
