// One 4095-byte UDS transfer through the provider on the wire-timed bus, to the
// simulated ECU (TransferData) and from it (its 4095-byte record), against the
// wire's own time for the same frames.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "diagnostic_client.h"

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

// `idealMs`: the frames alone on the wire (first frame, consecutive frames,
// the ECU's flow control and answer) at the simulator's bit counts.
void transfer(benchmark::State& state, bool fd, bool toEcu, double idealMs) {
    (void)simulator().Reset();
    (void)simulator().SetBusTiming("bus0", 1);
    client::DiagnosticOptions options;
    options.device = portName(0);
    options.fd = fd;
    options.blockSize = 0;
    options.stMin = 0;
    if (fd) options.txDataLength = 64;
    double ms = 0;
    {
        client::DiagnosticClient tester(provider());
        std::string error;
        if (!tester.start(options, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        const auto request = toEcu ? transferData() : kReadLongRecord;
        for (auto _ : state) {
            client::DiagnosticAnswer answer;
            if (!tester.exchange(request, 5000, answer, error) || answer.payload.empty() ||
                answer.payload[0] != request[0] + 0x40) {
                state.SkipWithError(error.empty() ? "the ECU refused the transfer" : error.c_str());
                break;
            }
            ms = answer.completeMs;
            state.SetIterationTime(ms / 1000.0);
        }
    }
    state.counters["wire_ideal_ms"] = idealMs;
    state.counters["of_ideal"] = ms > 0 ? idealMs / ms : 0;
    (void)simulator().SetBusTiming("bus0", 0);
}

// Classic: FF + 585 CFs of 8 bytes at 115 bits, 230 us each at 500 kbit/s.
void BM_Transfer4095Classic500k(benchmark::State& state) { transfer(state, false, true, 588 * 0.230); }
void BM_Read4095Classic500k(benchmark::State& state) { transfer(state, false, false, 588 * 0.230); }
// FD, TX_DL 64 at 500 kbit/s / 2 Mbit/s: FF and 64 full CFs at 344 us, then a
// last CF, the flow control and the answer of 8 bytes at 110 us.
void BM_Transfer4095Fd500k2M(benchmark::State& state) { transfer(state, true, true, 65 * 0.344 + 3 * 0.110); }
void BM_Read4095Fd500k2M(benchmark::State& state) { transfer(state, true, false, 65 * 0.344 + 3 * 0.110); }
BENCHMARK(BM_Transfer4095Classic500k)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read4095Classic500k)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Transfer4095Fd500k2M)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read4095Fd500k2M)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    qvj::bench::isolateEnvironment();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
