// The running bench: adapters, ports and buses built from a BenchConfig.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "bench_config.h"
#include "bus.h"
#include "port.h"

namespace qvsim {

class Bench {
  public:
    explicit Bench(const BenchConfig& config);
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    Adapter* adapter(int32_t index) const;
    Port* port(int32_t adapterIndex, uint32_t number) const;
    Bus* bus(std::string_view name) const;
    const std::vector<std::unique_ptr<Adapter>>& adapters() const { return adapters_; }
    const std::vector<std::unique_ptr<Bus>>& buses() const { return buses_; }

  private:
    // Buses first: ports keep references to them.
    std::vector<std::unique_ptr<Bus>> buses_;
    std::vector<std::unique_ptr<Adapter>> adapters_;
};

}  // namespace qvsim
