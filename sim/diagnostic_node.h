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
    void receive(const CanFrame& frame, uint64_t timeNs, NodeOutput& out) override;

  private:
    DiagnosticServer server_;
    std::vector<IsoTpServerLink> links_;
};

}  // namespace qvsim
