/*
 * Routes bus frames to a set of ISO-TP links and turns each request they complete into an answer,
 * from the bootloader if there is one and from the plain server otherwise. Answers go back through
 * the link that took the request. Work that has to wait, such as flow control, consecutive frames
 * and late bootloader answers, shows up in dueNs() and runs in poll(), while sent() tells the
 * links that a frame has left. The node reads its state through a const pointer and asks the
 * journal for access before it writes.
 */
#include "diagnostic_node.h"

#include "damage.h"

namespace qvsim {

DiagnosticNode::DiagnosticNode(const NodeConfig& config, const NodeState& state, const LinkState* links,
                               BootMemory boot, Journal& journal)
    : state_(&state), journal_(&journal), server_(config) {
    // links[i] belongs to config.addresses[i], so the caller must supply at least as many link
    // states as there are address pairs.
    for (std::size_t i = 0; i < config.addresses.size(); ++i)
        links_.emplace_back(config.addresses[i], state, links[i], journal);
    if (config.bootloader)
        bootloader_ = std::make_unique<Bootloader>(config, state, boot, static_cast<uint32_t>(links_.size()), journal);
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
    // A resetting ECU hears nothing, not even the frames of a request.
    if (bootloader_ && bootloader_->silent(timeNs)) return;
    for (uint32_t i = 0; i < links_.size(); ++i) {
        auto& link = links_[i];
        const auto request = link.receive(frame, timeNs);
        if (!request) {
            if (bootloader_ && link.receiving()) bootloader_->receiving(timeNs);
            continue;
        }
        if (bootloader_) {
            answer(link, *request, i, timeNs, out);
            continue;
        }
        // The server works on a copy, so the journal is asked for write access only when the
        // session really changes.
        auto session = static_cast<uint8_t>(state_->session);
        const auto response = server_.handle(request->payload, link.maxResponseLength(*request), session);
        if (session != state_->session) journal_->edit(*state_).session = session;
        // A full output drops the answer, as a busy ECU would.
        if (response) (void)link.send(*response, *request, timeNs, out);
    }
}

void DiagnosticNode::answer(IsoTpServerLink& link, const IsoTpRequest& request, uint32_t index, uint64_t timeNs,
                            NodeOutput& out) {
    const auto reply = bootloader_->handle(request, index, link.maxResponseLength(request), timeNs);
    if (reply.answer) (void)link.send(*reply.answer, request, timeNs, out);
    // The answer to the reset is out; what the links held dies with the reset.
    if (reply.reset)
        for (auto& l : links_) l.drop();
}

std::optional<uint64_t> DiagnosticNode::dueNs() const {
    std::optional<uint64_t> due = bootloader_ ? bootloader_->dueNs() : std::nullopt;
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
    const auto bootDue = bootloader_ ? bootloader_->dueNs() : std::nullopt;
    // On equal times the bootloader goes before a link, and the strict comparison above keeps the
    // lower-numbered link. With the bootloader and links 0 and 1 all due at 500, this call polls
    // the bootloader and leaves both links for later.
    if (bootDue && *bootDue <= nowNs && (!first || *bootDue <= *first->dueNs())) {
        auto later = bootloader_->poll(nowNs);
        if (!later) return;
        if (later->link >= links_.size()) throw Damaged("bootloader answer link");
        // send() reads just the FD and bit rate switch flags from a request, so a blank one with
        // these two set is enough here.
        IsoTpRequest format;
        format.fd = later->fd;
        format.brs = later->brs;
        (void)links_[later->link].send(later->answer, format, nowNs, out);
        return;
    }
    if (first) first->poll(nowNs, out);
}

void DiagnosticNode::sent(const CanFrame& frame, uint64_t endNs) {
    for (auto& link : links_) link.sent(frame, endNs);
}

}  // namespace qvsim
