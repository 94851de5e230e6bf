/*
 * Carries diagnostic requests between ISO-TP links and one server. receive offers a frame to each
 * link, hands a completed request to the server and sends the response on the same link; dueNs and
 * poll drive what the links do later, and sent tells them that a frame has gone out. The links
 * share one NodeState, which is read through a const pointer and changed through the journal.
 */
#include "diagnostic_node.h"

namespace qvsim {

DiagnosticNode::DiagnosticNode(const NodeConfig& config, const NodeState& state, const LinkState* links,
                               Journal& journal)
    : state_(&state), journal_(&journal), server_(config) {
    // links must hold one LinkState for each configured address pair, in the same order.
    for (std::size_t i = 0; i < config.addresses.size(); ++i)
        links_.emplace_back(config.addresses[i], state, links[i], journal);
}

NodeState DiagnosticNode::initialState(const NodeConfig& config) {
    NodeState s{};
    s.session = DiagnosticServer::kDefaultSession;
    s.blockSize = config.isotp.blockSize;
    s.stMin = config.isotp.stMin;
    s.waitFrames = config.isotp.waitFrames;
    s.txDl = config.isotp.txDl;
    return s;
}

void DiagnosticNode::setIsoTp(const IsoTpConfig& settings) {
    NodeState& s = journal_->edit(*state_);
    s.blockSize = settings.blockSize;
    s.stMin = settings.stMin;
    s.waitFrames = settings.waitFrames;
    s.txDl = settings.txDl;
}

void DiagnosticNode::receive(const CanFrame& frame, uint64_t timeNs, NodeOutput& out) {
    for (auto& link : links_) {
        const auto request = link.receive(frame, timeNs);
        if (!request) continue;
        auto session = static_cast<uint8_t>(state_->session);
        // The server gets a copy of the session, which it may change. The copy goes back through
        // the journal only if it differs, so an unchanged session causes no edit.
        const auto response = server_.handle(request->payload, link.maxResponseLength(*request), session);
        if (session != state_->session) journal_->edit(*state_).session = session;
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
        // The earliest due link wins, and on a tie the one listed first.
        if (due && *due <= nowNs && (!first || *due < *first->dueNs())) first = &link;
    }
    if (first) first->poll(nowNs, out);
}

void DiagnosticNode::sent(const CanFrame& frame, uint64_t endNs) {
    for (auto& link : links_) link.sent(frame, endNs);
}

}  // namespace qvsim
