// A whole reprogramming through the provider against the simulated
// bootloader of sim/benches/flash.json on its wire-timed bus: the steps of
// `j2534 flash`, with the share of the wire's own time for every frame, flow
// control and answer of all but the erase (the ECU's own time, counted apart),
// the adapter confirming and delivering 0 to 1000 us late as USB adapters do.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>

#include "bench_support.h"
#include "flasher.h"

using namespace qvj;
using namespace qvj::bench;

namespace {

constexpr uint32_t kKeyMask = 0x5A5A5A5A;  // the bench's key: seed XOR this

std::string benchText() {
    std::ifstream in(QVJ_FLASH_BENCH, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Arguments: latency in microseconds. `dataRate` 0: classic ISO 15765.
void flash(benchmark::State& state, uint32_t dataRate, uint32_t bytes) {
    Simulator& sim = simulator();
    const auto load = reinterpret_cast<int32_t(QVAPI_CALL*)(const char*)>(sim.module.symbol("QVSIM_LoadBench"));
    static const std::string text = benchText();
    if (load == nullptr || text.empty() || load(text.c_str()) != 0) {
        state.SkipWithError("cannot load " QVJ_FLASH_BENCH);
        return;
    }
    (void)sim.SetBusTiming("vehicle", 1);  // flash.json is wire-timed already; kept so for certain
    (void)sim.SetAdapterLatency(0, uint32_t(state.range(0)), 0);

    client::DiagnosticOptions options;
    options.device = portName(0);
    options.fd = dataRate != 0;
    if (options.fd) {
        options.dataRate = dataRate;
        options.txDataLength = 64;
    }
    client::Image image;
    image.segments.push_back({0, std::vector<uint8_t>(bytes)});
    for (uint32_t i = 0; i < bytes; ++i) image.segments[0].bytes[i] = uint8_t(i * 31 + (i >> 12));
    client::FlashPlan plan;
    plan.key = client::KeySource{client::KeySource::Kind::Xor, {}, kKeyMask};
    plan.timeoutMs = 5000;

    double share = 0, downloadShare = 0, eraseMs = 0, wireMs = 0, reachable = 0;
    for (auto _ : state) {
        client::DiagnosticClient tester(provider());
        std::string error;
        if (!tester.start(options, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        client::Flasher flasher(tester, {options.baud, options.dataRate, options.fd, false},
                                options.fd ? 64 : 8, client::largestIsoTpMessage(options.fd));
        client::FlashFailure failure;
        if (!flasher.run(image, plan, failure)) {
            state.SkipWithError(failure.text.c_str());
            return;
        }
        eraseMs = flasher.steps()[size_t(client::FlashStep::Erase)].ms;
        state.SetIterationTime((flasher.totalMs() - eraseMs) / 1000);
        share = flasher.shareOfWire();
        downloadShare = flasher.downloadShareOfWire();
        wireMs = 0;
        for (size_t i = 0; i < client::kFlashSteps; ++i)
            if (client::FlashStep(i) != client::FlashStep::Erase) wireMs += flasher.steps()[i].wireMs;
        state.counters["block_length"] = flasher.blockLength();
        // Every request waits out the adapter's latency twice, which no window
        // hides (a segmented one for the ECU's flow control, then the answer).
        uint32_t requests = 0;
        for (size_t i = 0; i < client::kFlashSteps; ++i)
            if (client::FlashStep(i) != client::FlashStep::Erase) requests += flasher.steps()[i].requests;
        const double ms = flasher.totalMs() - eraseMs;
        reachable = (wireMs + requests * 2 * double(state.range(0)) / 1000) / ms;
    }
    state.counters["wire_ideal_ms"] = wireMs;
    state.counters["of_ideal"] = share;
    state.counters["download_of_ideal"] = downloadShare;
    state.counters["erase_ms"] = eraseMs;
    state.counters["of_reachable"] = reachable;
}

void BM_Flash1MiBClassic500k(benchmark::State& state) { flash(state, 0, 1u << 20); }
void BM_Flash4MiBFd500k2M(benchmark::State& state) { flash(state, 2000000, 4u << 20); }
void BM_Flash4MiBFd500k5M(benchmark::State& state) { flash(state, 5000000, 4u << 20); }

void latencies(benchmark::internal::Benchmark* b) {
    b->Arg(0)->Arg(125)->Arg(1000)->ArgName("latency_us")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_Flash1MiBClassic500k)->Apply(latencies);
BENCHMARK(BM_Flash4MiBFd500k2M)->Apply(latencies);
BENCHMARK(BM_Flash4MiBFd500k5M)->Apply(latencies);

}  // namespace

int main(int argc, char** argv) { return runBenchmarks(argc, argv); }
