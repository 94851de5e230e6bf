// The running bench: one process's views of the adapters, ports, buses and
// nodes whose state lies in the bench's memory, joined with the configuration
// that process read itself. The memory is the process's own, or a segment
// every process of a shared bench maps.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench_config.h"
#include "bench_memory.h"
#include "bus.h"
#include "clock.h"
#include "diagnostic_node.h"
#include "journal.h"
#include "layout.h"
#include "port.h"
#include "state.h"

namespace qvsim {

class Bench {
  public:
    Bench(BenchConfig config, const Layout& layout, std::unique_ptr<BenchMemory> memory);
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    // Lays out a bench nobody else sees yet: everything as configured, the
    // clock started. Unjournalled.
    void initialise(std::string_view text);
    // Why a segment found under this bench's name is not this bench as this
    // library lays it out; nothing when it is. Reads only the header's fixed part.
    std::optional<std::string> headerProblem(std::string_view text) const;
    // Why the state makes no sense (an index out of range, a list that loops).
    std::optional<std::string> stateProblem() const;

    const BenchConfig& config() const { return config_; }
    const Layout& layout() const { return layout_; }
    BenchMemory& memory() { return *memory_; }
    Journal& journal() { return journal_; }
    Clock& clock() { return clock_; }
    const BenchHeader& header() const { return *header_; }
    // Parts of the header a step may change (the rest, journal included, it may not).
    uint64_t nextSession() { return ++journal_.edit(header_->sessionSerial); }
    ProcessSlot& editProcess(uint32_t slot) { return journal_.edit(header_->processes[slot]); }
    void countRepair() { ++journal_.edit(header_->repairs); }

    Adapter* adapter(int32_t index) const;
    Port* port(int32_t adapterIndex, uint32_t number) const;
    Bus* bus(std::string_view name) const;
    const std::vector<std::unique_ptr<Adapter>>& adapters() const { return adapters_; }
    const std::vector<std::unique_ptr<Bus>>& buses() const { return buses_; }
    // Every port in bench order, across adapters.
    const std::vector<Port*>& ports() const { return ports_; }

  private:
    template <class T>
    const T* at(std::size_t offset) const {
        return reinterpret_cast<const T*>(memory_->data() + offset);
    }
    template <class T>
    T* fresh(std::size_t offset) const {
        return reinterpret_cast<T*>(memory_->data() + offset);
    }

    BenchConfig config_;
    Layout layout_;
    std::unique_ptr<BenchMemory> memory_;
    const BenchHeader* header_;
    Journal journal_;
    Clock clock_;
    std::vector<std::unique_ptr<Bus>> buses_;
    std::vector<std::unique_ptr<DiagnosticNode>> nodes_;
    std::vector<std::unique_ptr<Adapter>> adapters_;
    std::vector<Port*> ports_;
};

}  // namespace qvsim
