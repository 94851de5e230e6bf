#include "diagnostic_node.h"

namespace qvsim {

DiagnosticNode::DiagnosticNode(const NodeConfig& config) : server_(config), isotp_(config.isotp) {
    for (const auto& address : config.addresses) links_.emplace_back(address, isotp_, faults_);
}

void DiagnosticNode::receive(const CanFrame& frame, uint64_t timeNs, NodeOutput& out) {
    for (auto& link : links_) {
        const auto request = link.receive(frame, timeNs);
        if (!request) continue;
        const auto response = server_.handle(request->payload, link.maxResponseLength(*request));
        // A full output drops the answer, as a busy ECU would.
        if (response) (void)link.send(*response, *request, timeNs, out);
    }
}

std::optional<uint64_t> DiagnosticNode::dueNs() const {
    std::optional<uint64_t> due;
    for (const auto& link : links_) {
        const auto linkDue = link.dueNs();
        if (linkDue && (!due || *linkDue < *due)) due = linkDue;
    }
    return due;
}

void DiagnosticNode::poll(uint64_t nowNs, NodeOutput& out) {
    // One link a poll keeps the output from filling up; the bus polls again
    // while another is due.
    IsoTpServerLink* first = nullptr;
    for (auto& link : links_) {
        const auto due = link.dueNs();
        if (due && *due <= nowNs && (!first || *due < *first->dueNs())) first = &link;
    }
    if (first) first->poll(nowNs, out);
}

void DiagnosticNode::sent(const CanFrame& frame, uint64_t endNs) {
    for (auto& link : links_) link.sent(frame, endNs);
}

}  // namespace qvsim
