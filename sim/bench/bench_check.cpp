// What a process checks before it trusts a segment it joins: that the header
// is this bench as this library lays it out, and that every index and size in
// the state lies in range. Steps check again as they go (damage.h); this
// check refuses a damaged bench before anyone works on it.
#include <cstring>
#include <string>

#include "bench.h"
#include "digest.h"
#include "message.h"

namespace qvsim {
namespace {

// The head is an index and must stay below the capacity, while the size may equal it when the ring
// is full: with capacity 8, head 7 and size 8 pass, head 8 does not.
bool ringSane(const RingState& r, uint32_t capacity) { return r.head < capacity && r.size <= capacity; }

std::string number(uint64_t n) { return std::to_string(n); }

}  // namespace

// Returns the first mismatch. Signature and version come first, since the later fields mean
// something only if this library's header layout applies, and the total size is compared before
// the text further into the memory is read.
std::optional<std::string> Bench::headerProblem(std::string_view text) const {
    const BenchHeader& h = *header_;
    if (h.magic != kMagic) return std::string("not a bench of this simulator (no signature)");
    if (h.layoutVersion != kLayoutVersion)
        return message({"layout version ", number(h.layoutVersion), ", this library lays out version ",
                        number(kLayoutVersion)});
    if (h.headerSize != sizeof(BenchHeader) || h.totalSize != layout_.total)
        return message({"header of ", number(h.headerSize), " bytes for ", number(h.totalSize), " bytes, expected ",
                        number(sizeof(BenchHeader)), " for ", number(layout_.total)});
    if (h.shared != 1) return std::string("not marked shared");
    // The lengths must agree before memcmp runs, which keeps the comparison within both texts. The
    // bytes are compared as well because different texts can share a digest.
    if (h.digest != benchDigest(text) || h.textLength != text.size() ||
        std::memcmp(at<char>(layout_.text), text.data(), text.size()) != 0)
        return std::string("made from another bench text");
    return std::nullopt;
}

// Walks the state by this process's own counts, offsets and capacities, so a damaged figure in the
// memory cannot steer the walk itself. Stops at the first problem.
std::optional<std::string> Bench::stateProblem() const {
    const BenchHeader& h = *header_;
    if (h.journal.used > layout_.journalCapacity) return message({"journal of ", number(h.journal.used), " bytes"});
    for (uint32_t i = 0; i < kMaxProcesses; ++i)
        if (h.processes[i].used > 1) return message({"process slot ", number(i)});
    for (std::size_t p = 0; p < ports_.size(); ++p) {
        const PortState& s = *at<PortState>(layout_.ports + p * sizeof(PortState));
        const std::string where = message({"port ", number(p), ": "});
        // The owner indexes the process slots and is judged only while a session is set;
        // initialise leaves kNone in a port nobody owns.
        if (s.session != 0 && s.owner >= kMaxProcesses) return message({where, "owner ", number(s.owner)});
        if (s.pendingTransmit > kPortRingCapacity)
            return message({where, "transmit count ", number(s.pendingTransmit)});
        if (!ringSane(s.transmitted, kTransmittedLogCapacity) || !ringSane(s.outgoing, kPortRingCapacity))
            return message({where, "rings"});
        if (!ReceiveQueue::wellFormed(
                s.receive, at<ReceiveEntry>(layout_.receiveEntries + p * kReceiveCapacity * sizeof(ReceiveEntry))))
            return message({where, "receive list"});
    }
    // Each bus has a ring capacity of its own, as the layout sizes it by the ports on that bus.
    for (std::size_t b = 0; b < layout_.busCount; ++b)
        if (!ringSane(at<BusState>(layout_.buses + b * sizeof(BusState))->others, layout_.busRingCapacities[b]))
            return message({"bus ", number(b), ": ring"});
    for (std::size_t l = 0; l < layout_.linkCount; ++l)
        if (!IsoTpServerLink::wellFormed(*at<LinkState>(layout_.links + l * sizeof(LinkState))))
            return message({"node link ", number(l)});
    std::size_t node = 0;
    for (const auto& b : config_.buses)
        for (const auto& n : b.nodes) {
            // The index advances for nodes without a bootloader too, since they also have an
            // entry. It is already one ahead when the message is built, hence node - 1: a fault in
            // the third node is reported as node 2.
            const auto& region = layout_.boots[node++];
            if (region && !Bootloader::wellFormed(*at<BootState>(region->state), *n.bootloader,
                                                  static_cast<uint32_t>(n.addresses.size())))
                return message({"node ", number(node - 1), ": bootloader state"});
        }
    return std::nullopt;
}

}  // namespace qvsim
