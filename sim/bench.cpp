/*
 * Builds the simulated bench from its configuration and answers lookups by adapter index, port
 * number and bus name. The constructor makes the buses before the adapters, because each port
 * takes a reference to a bus that must already exist and is then attached to it. A lookup that
 * matches nothing gives a null pointer; whatever it does return still belongs to the bench.
 */
#include "bench.h"

#include <algorithm>

namespace qvsim {

Bench::Bench(const BenchConfig& config) {
    for (const auto& busConfig : config.buses) {
        // Counted before the bus is made, as its constructor takes the number: two ports on one
        // adapter and one on another give 3.
        std::size_t ports = 0;
        for (const auto& a : config.adapters)
            ports += static_cast<std::size_t>(
                std::count_if(a.ports.begin(), a.ports.end(),
                              [&](const PortConfig& p) { return p.bus == busConfig.name; }));
        buses_.push_back(std::make_unique<Bus>(busConfig, ports));
    }
    for (const auto& adapterConfig : config.adapters) {
        auto adapter = std::make_unique<Adapter>(adapterConfig);
        for (const auto& portConfig : adapterConfig.ports) {
            Bus* onBus = bus(portConfig.bus);  // parseBench lists every bus a port names
            adapter->ports.push_back(std::make_unique<Port>(*adapter, portConfig, *onBus));
            onBus->attach(*adapter->ports.back());
        }
        adapters_.push_back(std::move(adapter));
    }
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
