// replay's spacing: frames written at their log offsets (the client's pacing,
// each write waiting until its frame has left) on the wire-timed bus, their
// spacing as the other port's adapter time stamps show it. The figure is the
// largest error of a gap, in frame times (the ideal is 0; replay aims at less
// than one).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench_support.h"
#include "can/wire_time.h"
#include "pacing.h"

using namespace qvj;
using namespace qvj::bench;
using namespace j2534;

namespace {

void BM_ReplaySpacing(benchmark::State& state) {
    const auto gap = std::chrono::microseconds(state.range(0));
    const uint32_t count = 50;
    auto& p = provider();
    (void)simulator().Reset();
    (void)simulator().SetBusTiming("bus0", 1);
    uint32_t devices[2] = {}, channels[2] = {};
    const std::string names[2] = {portName(0), portName(1)};
    for (int i = 0; i < 2; ++i) {
        (void)p.PassThruOpen(names[i].c_str(), &devices[i]);
        (void)p.PassThruConnect(devices[i], CAN, 0, 500000, &channels[i]);
    }
    PASSTHRU_MSG mask{};
    mask.ProtocolID = CAN;
    mask.DataSize = 4;
    uint32_t filter = 0;
    (void)p.PassThruStartMsgFilter(channels[1], PASS_FILTER, &mask, &mask, nullptr, &filter);
    PASSTHRU_MSG m{};
    m.ProtocolID = CAN;
    m.DataSize = 12;
    m.Data[2] = 0x01, m.Data[3] = 0x23;

    double worstUs = 0, meanUs = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < count; ++i) {
            client::waitUntil(start + gap * i);
            uint32_t n = 1;
            (void)p.PassThruWriteMsgs(channels[0], &m, &n, 1000);
        }
        std::vector<PASSTHRU_MSG> in(count);
        uint32_t n = count;
        (void)p.PassThruReadMsgs(channels[1], in.data(), &n, 2000);
        worstUs = meanUs = 0;
        for (uint32_t i = 1; i < n; ++i) {
            const double error = std::abs(double(in[i].Timestamp - in[i - 1].Timestamp) - double(gap.count()));
            worstUs = std::max(worstUs, error);
            meanUs += error / (n - 1);
        }
        if (n != count) std::fprintf(stderr, "received %u of %u frames\n", n, count);
    }
    const double frameUs = double(can::frameWireNs({8, false, false, false}, 500000, 2000000)) / 1000;
    state.counters["frame_us"] = frameUs;
    state.counters["worst_gap_error_us"] = worstUs;
    state.counters["mean_gap_error_us"] = meanUs;
    state.counters["worst_in_frame_times"] = worstUs / frameUs;
    for (uint32_t d : devices) (void)p.PassThruClose(d);
    (void)simulator().SetBusTiming("bus0", 0);
}
BENCHMARK(BM_ReplaySpacing)->Arg(1000)->Arg(10000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return qvj::bench::runBenchmarks(argc, argv); }
