#include "diagnostic_node.h"

namespace qvsim {

DiagnosticNode::DiagnosticNode(const NodeConfig& config) : server_(config) {
    for (const auto& address : config.addresses) links_.emplace_back(address);
}

void DiagnosticNode::receive(const CanFrame& frame, uint64_t /*timeNs*/, NodeOutput& out) {
    for (const auto& link : links_) {
        const auto request = link.receive(frame);
        if (!request) continue;
        const auto response = server_.handle(request->payload, link.maxResponseLength(*request));
        // A full output drops the answer, as a busy ECU would.
        if (response) (void)link.send(*response, *request, out);
        return;
    }
}

}  // namespace qvsim
