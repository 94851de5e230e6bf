/*
 * Joins a configuration to the block of memory that holds the bench's state. The constructor turns
 * the layout's offsets into pointers and hands them to the bus, node, adapter and port objects,
 * which share one journal; initialise writes the starting values into that same memory. Nodes,
 * links and ports are found by running index, so both functions must walk the configuration in the
 * order Layout::of used, or an object would land on another's state.
 */
#include "bench.h"

#include <algorithm>
#include <cstring>

#include "digest.h"

namespace qvsim {

// Members are initialised in the order the class declares them, and this list relies on it: at()
// needs memory_, the journal needs header_ and layout_, and the clock needs header_ and journal_.
Bench::Bench(BenchConfig config, const Layout& layout, std::unique_ptr<BenchMemory> memory)
    : config_(std::move(config)),
      layout_(layout),
      memory_(std::move(memory)),
      header_(at<BenchHeader>(0)),
      journal_(memory_->data(), layout_.total, const_cast<BenchHeader*>(header_)->journal,
               memory_->data() + layout_.journal, layout_.journalCapacity),
      clock_(header_->clock, journal_) {
    // Both indices run on across buses. A node takes one link slot per address, so nodes with 2, 1
    // and 3 addresses start at links 0, 2 and 3.
    std::size_t nodeIndex = 0, linkIndex = 0;
    for (std::size_t b = 0; b < config_.buses.size(); ++b) {
        const BusConfig& bc = config_.buses[b];
        buses_.push_back(std::make_unique<Bus>(bc, *at<BusState>(layout_.buses + b * sizeof(BusState)),
                                               at<WireFrame>(layout_.busRings[b]), layout_.busRingCapacities[b],
                                               journal_));
        for (const NodeConfig& nc : bc.nodes) {
            BootMemory boot;
            // The layout keeps an entry for every node, empty where there is no bootloader; such a
            // node gets a default BootMemory.
            if (const auto& r = layout_.boots[nodeIndex])
                boot = BootMemory{at<BootState>(r->state), at<uint8_t>(r->dids), at<uint8_t>(r->image)};
            nodes_.push_back(std::make_unique<DiagnosticNode>(
                nc, *at<NodeState>(layout_.nodes + nodeIndex * sizeof(NodeState)),
                at<LinkState>(layout_.links + linkIndex * sizeof(LinkState)), boot, journal_));
            buses_.back()->attach(*nodes_.back());
            ++nodeIndex;
            linkIndex += nc.addresses.size();
        }
    }
    uint32_t portIndex = 0;
    for (std::size_t a = 0; a < config_.adapters.size(); ++a) {
        const AdapterConfig& ac = config_.adapters[a];
        auto adapter =
            std::make_unique<Adapter>(ac, *at<AdapterState>(layout_.adapters + a * sizeof(AdapterState)), journal_);
        for (const PortConfig& pc : ac.ports) {
            Bus* onBus = bus(pc.bus);  // parseBench lists every bus a port names
            // A copy taken before portIndex++, because the order in which call arguments are
            // evaluated is not fixed. For the bench's third port p is 2, so its receive entries
            // begin after 2 * kReceiveCapacity others.
            const std::size_t p = portIndex;
            adapter->ports.push_back(std::make_unique<Port>(
                *adapter, pc, portIndex++, *onBus, *at<PortState>(layout_.ports + p * sizeof(PortState)),
                at<ReceiveEntry>(layout_.receiveEntries + p * kReceiveCapacity * sizeof(ReceiveEntry)),
                at<QvCanRecord>(layout_.transmittedLog + p * kTransmittedLogCapacity * sizeof(QvCanRecord)),
                at<WireFrame>(layout_.portRings + p * kPortRingCapacity * sizeof(WireFrame)), journal_));
            onBus->attach(*adapter->ports.back());
            // The port is owned through a pointer in its adapter, so this raw pointer stays good
            // when the adapter is moved into adapters_ below.
            ports_.push_back(adapter->ports.back().get());
        }
        adapters_.push_back(std::move(adapter));
    }
}

void Bench::initialise(std::string_view text) {
    BenchHeader& h = *fresh<BenchHeader>(0);
    h = BenchHeader{};
    h.magic = kMagic;
    h.layoutVersion = kLayoutVersion;
    h.headerSize = sizeof(BenchHeader);
    h.totalSize = layout_.total;
    h.digest = benchDigest(text);
    h.textLength = static_cast<uint32_t>(text.size());
    // headerProblem accepts only a header with 1 here, so one written for private memory cannot be
    // joined.
    h.shared = memory_->shared() ? 1 : 0;
    h.clock = Clock::started();
    h.journal.capacity = layout_.journalCapacity;
    // Kept whole so that a joining process can compare it byte for byte. The layout must have been
    // computed for a text of this length, or the copy would run into the journal behind it.
    std::memcpy(fresh<char>(layout_.text), text.data(), text.size());

    for (std::size_t a = 0; a < config_.adapters.size(); ++a) {
        const AdapterConfig& ac = config_.adapters[a];
        *fresh<AdapterState>(layout_.adapters + a * sizeof(AdapterState)) =
            AdapterState{1, ac.latencyUs, ac.usbIntervalUs, 0};
    }
    for (std::size_t p = 0; p < ports_.size(); ++p) {
        PortState& s = *fresh<PortState>(layout_.ports + p * sizeof(PortState));
        s = PortState{};
        s.owner = kNone;
        s.canMode = kModeOffBus;
        s.terminal = kTerminationOff;
        s.receive = ReceiveQueue::emptyList();
    }
    std::size_t nodeIndex = 0;
    for (std::size_t b = 0; b < config_.buses.size(); ++b) {
        *fresh<BusState>(layout_.buses + b * sizeof(BusState)) = Bus::initialState(config_.buses[b]);
        for (const NodeConfig& nc : config_.buses[b].nodes)
            *fresh<NodeState>(layout_.nodes + nodeIndex++ * sizeof(NodeState)) = DiagnosticNode::initialState(nc);
    }
    // Bootloaders set up their own memory through the node objects the constructor made; nodes
    // without one return null and are skipped.
    for (const auto& node : nodes_)
        if (Bootloader* boot = node->bootloader()) boot->initialise();
}

Adapter* Bench::adapter(int32_t index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= adapters_.size()) return nullptr;
    return adapters_[static_cast<std::size_t>(index)].get();
}

Port* Bench::port(int32_t adapterIndex, uint32_t number) const {
    const Adapter* a = adapter(adapterIndex);
    return a ? a->port(number) : nullptr;
}

Bus* Bench::bus(std::string_view name) const {
    for (const auto& b : buses_)
        if (b->name() == name) return b.get();
    return nullptr;
}

}  // namespace qvsim
