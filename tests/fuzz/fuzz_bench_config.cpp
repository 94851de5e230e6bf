// The simulator's bench JSON: any text is refused with a reason or gives a
// bench within the documented limits; nothing escapes as an exception.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bench_config.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qvsim;
    BenchConfig bench;
    std::string error;
    // A refusal must carry a reason, and the bench is not looked at after one. Everything below
    // applies to accepted text only.
    if (!parseBench(std::string_view(reinterpret_cast<const char*>(data), size), bench, error)) {
        QVJ_FUZZ_CHECK(!error.empty());
        return 0;
    }
    QVJ_FUZZ_CHECK(bench.adapters.size() <= kMaxAdapters && bench.buses.size() <= kMaxBuses);
    size_t ports = 0;
    for (const AdapterConfig& a : bench.adapters) {
        QVJ_FUZZ_CHECK(a.ports.size() <= kMaxPortsPerAdapter && a.model.size() <= 64 && a.serial.size() <= 16);
        // Ports are limited twice, per adapter and over the whole bench, so they are summed here
        // and the total is checked after the loop.
        ports += a.ports.size();
        for (const PortConfig& p : a.ports) {
            // A port refers to its bus by name. An accepted bench must list that name, or the port
            // would be attached to nothing.
            bool listed = false;
            for (const BusConfig& b : bench.buses) listed = listed || b.name == p.bus;
            QVJ_FUZZ_CHECK(listed);
        }
    }
    QVJ_FUZZ_CHECK(ports <= kMaxPorts);
    for (const BusConfig& b : bench.buses) {
        QVJ_FUZZ_CHECK(b.nodes.size() <= kMaxNodesPerBus);
        for (const NodeConfig& n : b.nodes) {
            QVJ_FUZZ_CHECK(n.addresses.size() <= kMaxAddressesPerNode);
            // These values have gaps in their valid range, so a plain upper bound would not do.
            QVJ_FUZZ_CHECK(validStMin(n.isotp.stMin) && validTxDl(n.isotp.txDl));
            for (const DidConfig& d : n.dids) QVJ_FUZZ_CHECK(d.data.size() <= kMaxDidLength);
        }
    }
    return 0;
}
