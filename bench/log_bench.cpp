// Cost of recordEvent for the caller: an accepted event, and the drop paths
// (ring full, session not accepting, no session at all).
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <vector>

#include "log_hooks.h"
#include "sink.h"
#include "sink_state.h"

namespace {

using namespace qvj::diagnostic;

// Every reading starts a new rate window, so only the ring can refuse.
std::atomic<uint32_t> tick{0};
// Returns the value before the addition, so readings run 0, 1000, 2000 and wrap at 32 bits.
// Relaxed order is enough because no other memory depends on the count.
uint32_t advancingTick() { return tick.fetch_add(1000, std::memory_order_relaxed); }

// Takes the entries out under the session's lock. The static buffer is allocated once and
// overwritten each time, so this helper serves one thread at a time.
void emptyRing(SinkState& state) {
    static std::vector<LogEntry> sink(EventRing::kCapacity);
    std::lock_guard guard(state.lock);
    (void)state.ring.take(sink.data(), EventRing::kCapacity);
}

void BM_RecordAccepted(benchmark::State& st) {
    hooks::setTickSource(&advancingTick);
    auto state = std::make_unique<SinkState>();
    for (auto _ : st) {
        recordInto(*state, "CHANNEL_HEALTH", 1, 2, 3, "bus load 12 %");
        // Emptied as soon as it is full, so the next record finds room. The timer is paused
        // meanwhile, which keeps the emptying out of the figure.
        if (state->ring.count() == EventRing::kCapacity) {
            st.PauseTiming();
            emptyRing(*state);
            st.ResumeTiming();
        }
    }
    benchmark::DoNotOptimize(state->dropped.load());
    hooks::setTickSource(nullptr);
}
BENCHMARK(BM_RecordAccepted);

void BM_RecordDroppedRingFull(benchmark::State& st) {
    // Static so that the benchmark's threads share one state. Thread 0 builds it before the loop,
    // whose start is a barrier: the other thread uses the pointer only after that. The loop's end
    // is a barrier too, so thread 0 reads the counter after the last record.
    static std::unique_ptr<SinkState> state;
    if (st.thread_index() == 0) {
        state = std::make_unique<SinkState>();
        for (uint32_t i = 0; i < EventRing::kCapacity; ++i)
            recordInto(*state, "FILL", i, 0, 0, nullptr);
    }
    for (auto _ : st) recordInto(*state, "CHANNEL_HEALTH", 1, 2, 3, "bus load 12 %");
    if (st.thread_index() == 0) st.counters["dropped"] = static_cast<double>(state->dropped.load());
}
BENCHMARK(BM_RecordDroppedRingFull)->Threads(1)->Threads(2);

void BM_RecordNotAccepting(benchmark::State& st) {
    auto state = std::make_unique<SinkState>();
    state->accepting.store(false);
    for (auto _ : st) recordInto(*state, "CHANNEL_HEALTH", 1, 2, 3, "bus load 12 %");
}
BENCHMARK(BM_RecordNotAccepting);

void BM_RecordWithoutSession(benchmark::State& st) {
    const std::shared_ptr<Sink> none;
    for (auto _ : st) recordEvent(none, "CHANNEL_HEALTH", 1, 2, 3, "bus load 12 %");
}
BENCHMARK(BM_RecordWithoutSession);

void BM_RecordProcessEventWithoutSession(benchmark::State& st) {
    for (auto _ : st) recordProcessEvent("IOCTL", 1, 2, 3, nullptr);
}
BENCHMARK(BM_RecordProcessEventWithoutSession);

}  // namespace

BENCHMARK_MAIN();
