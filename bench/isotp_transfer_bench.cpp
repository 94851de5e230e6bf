// ISO 15765 through the provider against the simulated ECU: 4095-byte
// transfers to it (TransferData) and from it (its 4095-byte record), a 1 MiB
// download, a TesterPresent round trip, and transfers paced by the ECU's STmin,
// each against the wire's own time for the same frames from CAN bit counts,
// with the adapter confirming and delivering 0 to 1000 us late as USB adapters do.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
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

void latencies(benchmark::internal::Benchmark* b) {
    for (const int64_t us : kLatenciesUs) b->Arg(us);
    b->ArgName("latency_us");
}

// Argument: the adapter's latency in microseconds.
void transfer(benchmark::State& state, uint32_t dataRate, bool toEcu) {
    resetBench(true, uint32_t(state.range(0)));
    auto options = optionsFor(dataRate != 0);
    if (dataRate != 0) options.dataRate = dataRate;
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
                                                           dataRate != 0 ? 64 : 8, busOf(options));
        const double ms = median(run.ms);
        state.counters["wire_ideal_ms"] = idealMs;
        state.counters["of_ideal"] = idealMs / ms;
        // Two of the adapter's latencies no window hides: the flow control
        // after the first frame reaches us late, and so does the end (the last
        // frame's confirmation and the answer, or the last frame received).
        const double reachableMs = idealMs + 2 * double(state.range(0)) / 1000.0;
        state.counters["of_reachable"] = reachableMs / ms;
        // The application blocked in its calls: what the worker costs.
        state.counters["cpu_percent_of_one_core"] = 100 * run.cpuSeconds / (ms * double(run.ms.size()) / 1000);
    }
}

void BM_Transfer4095Classic500k(benchmark::State& state) { transfer(state, 0, true); }
void BM_Read4095Classic500k(benchmark::State& state) { transfer(state, 0, false); }
void BM_Transfer4095Fd500k2M(benchmark::State& state) { transfer(state, 2000000, true); }
void BM_Read4095Fd500k2M(benchmark::State& state) { transfer(state, 2000000, false); }
void BM_Transfer4095Fd500k5M(benchmark::State& state) { transfer(state, 5000000, true); }
void BM_Read4095Fd500k5M(benchmark::State& state) { transfer(state, 5000000, false); }
BENCHMARK(BM_Transfer4095Classic500k)->Apply(latencies)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read4095Classic500k)->Apply(latencies)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Transfer4095Fd500k2M)->Apply(latencies)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read4095Fd500k2M)->Apply(latencies)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Transfer4095Fd500k5M)->Apply(latencies)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read4095Fd500k5M)->Apply(latencies)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// A flash download: 1 MiB as 256 TransferData requests of 4095 bytes, each
// waiting for its answer, against the wire time of all frames (requests,
// answers and flow controls). Every exchange also waits out the adapter's
// latency twice (the ECU's flow control, its answer), which no window hides.
void BM_Download1MiBClassic500k(benchmark::State& state) {
    resetBench(true, uint32_t(state.range(0)));
    const auto options = optionsFor(false);
    const auto request = transferData();
    Run run;
    for (auto _ : state) {
        if (!exchange(state, options, request, 256, run)) break;
        double total = 0;
        for (const double ms : run.ms) total += ms;
        state.SetIterationTime(total / 1000.0);
    }
    if (!run.ms.empty()) {
        double total = 0;
        for (const double ms : run.ms) total += ms;
        const double idealMs = 256 * client::isoTpExchangeWireMs(kMessage, run.answerBytes, 8, busOf(options));
        state.counters["wire_ideal_ms"] = idealMs;
        state.counters["of_ideal"] = idealMs / total;
        state.counters["of_reachable"] = (idealMs + 256 * 2 * double(state.range(0)) / 1000.0) / total;
        state.counters["cpu_percent_of_one_core"] = 100 * run.cpuSeconds / (total / 1000);
    }
}
BENCHMARK(BM_Download1MiBClassic500k)
    ->Arg(0)
    ->Arg(125)
    ->Arg(1000)
    ->ArgName("latency_us")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The ECU asks for STmin between our consecutive frames: the transfer may take
// STmin for every consecutive frame plus the wire time, and no longer. With a
// block size, each block also waits for the ECU's flow control, which reaches
// the application the adapter's latency after it left the wire: the bound
// counts that once per block. Arguments: latency in microseconds, STmin byte,
// block size.
void BM_Transfer4095Classic500kEcuStmin(benchmark::State& state) {
    const auto latencyUs = uint32_t(state.range(0));
    resetBench(true, latencyUs);
    const auto stMin = uint32_t(state.range(1));
    const auto blockSize = uint32_t(state.range(2));
    const QvsimIsoTpSettings ecu{blockSize, stMin, 0, 8};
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
        const uint32_t consecutive = uint32_t(frames.size() - 1);
        const uint32_t blocks = blockSize == 0 ? 1 : (consecutive + blockSize - 1) / blockSize;
        const double stMinMs = stMin <= 0x7F ? stMin : (stMin - 0xF0) / 10.0;
        const client::BusShape bus = busOf(options);
        const double flowControlMs = double(client::framesWireNs({8}, bus)) / 1e6;
        const double wireMs =
            client::isoTpExchangeWireMs(kMessage, run.answerBytes, 8, bus) + (blocks - 1) * flowControlMs;
        const double boundMs = consecutive * stMinMs + wireMs + (blocks - 1) * latencyUs / 1000.0;
        state.counters["bound_ms"] = boundMs;
        state.counters["of_bound"] = boundMs / median(run.ms);
    }
}
BENCHMARK(BM_Transfer4095Classic500kEcuStmin)
    ->ArgsProduct({{0, 125, 250, 1000}, {0xF5, 0x01}, {0}})
    ->Args({1000, 0xF5, 8})
    ->ArgNames({"latency_us", "stmin", "bs"})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// TesterPresent and its answer, two single frames: the median round trip.
// On the wire-timed bus against the two frames' wire time and the adapter's
// latency for each (the request's confirmation, the answer); on the instant
// bus the provider's own reaction alone. On the wire the turn is also taken
// apart by the adapter's clock: from the write call to the request on the
// wire, the ECU's own turn, and from the answer's end to the read returning it.
void roundTrip(benchmark::State& state, bool wire) {
    const auto latencyUs = uint32_t(state.range(0));
    resetBench(wire, latencyUs);
    const auto options = optionsFor(false);
    Simulator& sim = simulator();
    client::DiagnosticClient tester(provider());
    std::string error;
    if (!tester.start(options, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    // Host time on the adapter clock: both count from the machine's steady clock.
    const auto adapterUsNow = [&sim] {
        const auto before = std::chrono::steady_clock::now();
        const uint64_t adapter = sim.Now();
        return std::pair{before, adapter};
    };
    const auto [hostOrigin, adapterOrigin] = adapterUsNow();
    const auto toAdapterUs = [&, hostOrigin = hostOrigin, adapterOrigin = adapterOrigin](
                                 std::chrono::steady_clock::time_point t) {
        return double(adapterOrigin) + std::chrono::duration<double, std::micro>(t - hostOrigin).count();
    };
    const double frameUs = double(client::framesWireNs({8}, busOf(options))) / 1000;
    std::vector<double> total, toWire, ecu, fromWire;
    for (auto _ : state) {
        for (uint32_t i = 0; i < 500; ++i) {
            const auto called = std::chrono::steady_clock::now();
            client::DiagnosticAnswer answer;
            if (!tester.exchange(kTesterPresent, 5000, answer, error) || answer.payload.empty() ||
                answer.payload[0] != 0x7E) {
                state.SkipWithError(error.empty() ? "the ECU refused the request" : error.c_str());
                return;
            }
            const auto done = std::chrono::steady_clock::now();
            total.push_back(answer.completeMs);
            QvCanRecord request{};
            const uint32_t sent = sim.TransmittedCount(0, 1);
            if (!wire || sent == 0 || sim.GetTransmitted(0, 1, sent - 1, &request) != 0) continue;
            // Both stamps mark a frame's end; the answer's is the adapter's 32-bit clock.
            const double requestEnd = double(request.timestamp);
            const double answerEnd = double(answer.timestamp);
            toWire.push_back(requestEnd - frameUs - toAdapterUs(called));
            ecu.push_back(answerEnd - frameUs - requestEnd);
            fromWire.push_back(toAdapterUs(done) - answerEnd);
        }
        state.SetIterationTime(median(total) / 1000.0);
    }
    if (!total.empty()) {
        const double ms = median(total);
        state.counters["median_us"] = ms * 1000;
        if (wire) {
            const double idealMs = client::isoTpExchangeWireMs(2, 2, 8, busOf(options)) + 2 * latencyUs / 1000.0;
            state.counters["ideal_us"] = idealMs * 1000;
            state.counters["over_ideal_us"] = (ms - idealMs) * 1000;
            state.counters["times_ideal"] = ms / idealMs;
            state.counters["to_wire_us"] = median(toWire);
            state.counters["ecu_us"] = median(ecu);
            state.counters["from_wire_us"] = median(fromWire);
        }
    }
}
void BM_TesterPresentWire500k(benchmark::State& state) { roundTrip(state, true); }
void BM_TesterPresentInstant(benchmark::State& state) { roundTrip(state, false); }
BENCHMARK(BM_TesterPresentWire500k)->Apply(latencies)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TesterPresentInstant)->Arg(0)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return qvj::bench::runBenchmarks(argc, argv); }
