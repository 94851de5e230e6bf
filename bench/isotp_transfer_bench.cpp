// ISO 15765 through the provider against the simulated ECU: 4095-byte
// transfers to it (TransferData) and from it (its 4095-byte record), a
// TesterPresent round trip, and a transfer paced by the ECU's STmin, each
// against the wire's own time for the same frames from CAN bit counts.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "bench_support.h"
#include "diagnostic_client.h"
#include "qvsim.h"
#include "wire_ideal.h"

using namespace qvj;
using namespace qvj::bench;

namespace {

constexpr uint32_t kMessage = 4095;

std::vector<uint8_t> transferData() {
    std::vector<uint8_t> request(kMessage, 0x5A);
    request[0] = 0x36;  // TransferData, block 1
    request[1] = 0x01;
    return request;
}

const std::vector<uint8_t> kReadLongRecord = {0x22, 0x02, 0x01};
const std::vector<uint8_t> kTesterPresent = {0x3E, 0x00};

double cpuSeconds() { return double(std::clock()) / CLOCKS_PER_SEC; }

client::DiagnosticOptions optionsFor(bool fd) {
    client::DiagnosticOptions options;
    options.device = portName(0);
    options.fd = fd;
    options.blockSize = 0;
    options.stMin = 0;
    if (fd) options.txDataLength = 64;
    return options;
}

client::BusShape busOf(const client::DiagnosticOptions& o) { return {o.baud, o.dataRate, o.fd, o.extended}; }

struct Run {
    std::vector<double> ms;  // per exchange
    double cpuSeconds = 0;
    uint32_t answerBytes = 0;
};

// `rounds` exchanges of one request; false (and the benchmark skipped) on a
// failed or refused one.
bool exchange(benchmark::State& state, const client::DiagnosticOptions& options, const std::vector<uint8_t>& request,
              uint32_t rounds, Run& run) {
    client::DiagnosticClient tester(provider());
    std::string error;
    if (!tester.start(options, error)) {
        state.SkipWithError(error.c_str());
        return false;
    }
    const double cpuStart = cpuSeconds();
    for (uint32_t i = 0; i < rounds; ++i) {
        client::DiagnosticAnswer answer;
        if (!tester.exchange(request, 5000, answer, error) || answer.payload.empty() ||
            answer.payload[0] != request[0] + 0x40) {
            state.SkipWithError(error.empty() ? "the ECU refused the request" : error.c_str());
            return false;
        }
        run.ms.push_back(answer.completeMs);
        run.answerBytes = uint32_t(answer.payload.size());
    }
    run.cpuSeconds = cpuSeconds() - cpuStart;
    return true;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void transfer(benchmark::State& state, bool fd, bool toEcu) {
    (void)simulator().Reset();
    (void)simulator().SetBusTiming("bus0", 1);
    const auto options = optionsFor(fd);
    const auto request = toEcu ? transferData() : kReadLongRecord;
    Run run;
    for (auto _ : state) {
        Run one;
        if (!exchange(state, options, request, 1, one)) break;
        state.SetIterationTime(one.ms[0] / 1000.0);
        run.ms.push_back(one.ms[0]);
        run.cpuSeconds += one.cpuSeconds;
        run.answerBytes = one.answerBytes;
    }
    if (!run.ms.empty()) {
        const double idealMs = client::isoTpExchangeWireMs(uint32_t(request.size()), run.answerBytes,
                                                           fd ? 64 : 8, busOf(options));
        const double ms = median(run.ms);
        state.counters["wire_ideal_ms"] = idealMs;
        state.counters["of_ideal"] = idealMs / ms;
        state.counters["cpu_percent_of_one_core"] = 100 * run.cpuSeconds / (ms * double(run.ms.size()) / 1000);
    }
    (void)simulator().SetBusTiming("bus0", 0);
}

void BM_Transfer4095Classic500k(benchmark::State& state) { transfer(state, false, true); }
void BM_Read4095Classic500k(benchmark::State& state) { transfer(state, false, false); }
void BM_Transfer4095Fd500k2M(benchmark::State& state) { transfer(state, true, true); }
void BM_Read4095Fd500k2M(benchmark::State& state) { transfer(state, true, false); }
BENCHMARK(BM_Transfer4095Classic500k)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read4095Classic500k)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Transfer4095Fd500k2M)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read4095Fd500k2M)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// The ECU asks for 1 ms between our consecutive frames: the transfer may take
// STmin for every consecutive frame plus the wire time, and no longer.
void BM_Transfer4095Classic500kEcuStmin1ms(benchmark::State& state) {
    (void)simulator().Reset();
    (void)simulator().SetBusTiming("bus0", 1);
    const QvsimIsoTpSettings ecu{0, 0x01, 0, 8};
    (void)simulator().SetNodeIsoTp("bus0", 0, &ecu);
    const auto options = optionsFor(false);
    const auto request = transferData();
    Run run;
    for (auto _ : state) {
        if (!exchange(state, options, request, 1, run)) break;
        state.SetIterationTime(run.ms.back() / 1000.0);
    }
    if (!run.ms.empty()) {
        const auto frames = client::isoTpFrameLengths(kMessage, 8);
        const double wireMs = client::isoTpExchangeWireMs(kMessage, run.answerBytes, 8, busOf(options));
        const double boundMs = double(frames.size() - 1) * 1.0 + wireMs;
        state.counters["bound_ms"] = boundMs;
        state.counters["of_bound"] = boundMs / median(run.ms);
    }
    (void)simulator().SetBusTiming("bus0", 0);
}
BENCHMARK(BM_Transfer4095Classic500kEcuStmin1ms)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// TesterPresent and its answer, two single frames: the median round trip.
// On the wire-timed bus against the two frames' wire time; on the instant bus
// the provider's own reaction alone.
void roundTrip(benchmark::State& state, bool wire) {
    (void)simulator().Reset();
    (void)simulator().SetBusTiming("bus0", wire ? 1 : 0);
    const auto options = optionsFor(false);
    Run run;
    for (auto _ : state) {
        if (!exchange(state, options, kTesterPresent, 500, run)) break;
        state.SetIterationTime(median(run.ms) / 1000.0);
    }
    if (!run.ms.empty()) {
        const double ms = median(run.ms);
        state.counters["median_us"] = ms * 1000;
        if (wire) {
            const double idealMs = client::isoTpExchangeWireMs(2, 2, 8, busOf(options));
            state.counters["wire_ideal_us"] = idealMs * 1000;
            state.counters["times_ideal"] = ms / idealMs;
        }
    }
    (void)simulator().SetBusTiming("bus0", 0);
}
void BM_TesterPresentWire500k(benchmark::State& state) { roundTrip(state, true); }
void BM_TesterPresentInstant(benchmark::State& state) { roundTrip(state, false); }
BENCHMARK(BM_TesterPresentWire500k)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TesterPresentInstant)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    qvj::bench::isolateEnvironment();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
