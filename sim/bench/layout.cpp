#include "layout.h"

#include "boot_state.h"
#include "bootloader.h"
#include "state.h"

namespace qvsim {
namespace {

constexpr std::size_t kAlignment = 64;

class Cursor {
  public:
    // Reserves `count` items of `size` bytes; returns their offset.
    std::size_t take(std::size_t count, std::size_t size) {
        const std::size_t at = at_;
        at_ += (count * size + kAlignment - 1) / kAlignment * kAlignment;
        return at;
    }
    std::size_t end() const { return at_; }

  private:
    std::size_t at_ = 0;
};

// What one step under the lock may change at most, with room to spare: a
// frame delivered to every port of a bus and to every node link, each link
// replacing an answer of the longest length.
constexpr std::size_t kJournalBase = 256 * 1024;
constexpr std::size_t kJournalPerPort = 2 * 1024;
constexpr std::size_t kJournalPerLink = 3 * kMaxMessage;
// A bootloader's state and a DID written; its memory image is not journalled.
constexpr std::size_t kJournalPerBootloader = 4 * sizeof(BootState) + 2 * kMaxDidLength;

}  // namespace

Layout Layout::of(const BenchConfig& config, std::size_t textLength) {
    Layout l;
    l.adapterCount = config.adapters.size();
    for (const auto& a : config.adapters) l.portCount += a.ports.size();
    l.busCount = config.buses.size();
    for (const auto& b : config.buses) {
        l.nodeCount += b.nodes.size();
        for (const auto& n : b.nodes) l.linkCount += n.addresses.size();
    }
    l.textLength = textLength;

    Cursor c;
    (void)c.take(1, sizeof(BenchHeader));
    l.adapters = c.take(l.adapterCount, sizeof(AdapterState));
    l.ports = c.take(l.portCount, sizeof(PortState));
    l.receiveEntries = c.take(l.portCount * kReceiveCapacity, sizeof(ReceiveEntry));
    l.transmittedLog = c.take(l.portCount * kTransmittedLogCapacity, sizeof(QvCanRecord));
    l.portRings = c.take(l.portCount * kPortRingCapacity, sizeof(WireFrame));
    l.buses = c.take(l.busCount, sizeof(BusState));
    for (const auto& b : config.buses) {
        std::size_t ports = 0;
        for (const auto& a : config.adapters)
            for (const auto& p : a.ports) ports += p.bus == b.name ? 1 : 0;
        l.busRingCapacities.push_back(busRingCapacity(ports));
        l.busRings.push_back(c.take(l.busRingCapacities.back(), sizeof(WireFrame)));
    }
    l.nodes = c.take(l.nodeCount, sizeof(NodeState));
    l.links = c.take(l.linkCount, sizeof(LinkState));
    std::size_t bootloaders = 0;
    for (const auto& b : config.buses)
        for (const auto& n : b.nodes) {
            if (!n.bootloader) {
                l.boots.emplace_back();
                continue;
            }
            BootRegion r;
            r.state = c.take(1, sizeof(BootState));
            r.dids = c.take(Bootloader::didStoreSize(n), 1);
            r.image = c.take(static_cast<std::size_t>(n.bootloader->imageSize()), 1);
            l.boots.emplace_back(r);
            ++bootloaders;
        }
    l.text = c.take(textLength, 1);
    l.journalCapacity = kJournalBase + l.portCount * kJournalPerPort + l.linkCount * kJournalPerLink +
                        bootloaders * kJournalPerBootloader;
    l.journal = c.take(l.journalCapacity, 1);
    l.total = c.end();
    return l;
}

}  // namespace qvsim
