// Raw CAN through the provider: a burst on the wire-timed bus against the wire
// limit, with the adapter confirming 0 to 1000 us late as USB adapters do;
// the software path on the instant bus against the simulator's own loop;
// periodic messages on their own and beside a burst; the CPU an idle channel
// costs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "can/wire_time.h"
#include "native_record.h"

using namespace qvj;
using namespace qvj::bench;
using namespace j2534;

namespace {

constexpr uint32_t kDataPhaseRate = 0x805C;
constexpr uint32_t kJ1962Pins = 0x8001;

// Two ports on one bus, a channel on each; the second passes every frame.
// CAN_FD_PS gets its data phase rate and its pins, as it needs both before traffic.
struct Pair {
    uint32_t protocol;
    uint32_t devices[2] = {};
    uint32_t channels[2] = {};
    explicit Pair(uint32_t protocolId = CAN) : protocol(protocolId) {
        auto& p = provider();
        const std::string names[2] = {portName(0), portName(1)};  // before anything is open
        for (int i = 0; i < 2; ++i) {
            const std::string& name = names[i];
            (void)p.PassThruOpen(name.c_str(), &devices[i]);
            (void)p.PassThruConnect(devices[i], protocol, 0, 500000, &channels[i]);
            if (protocol == CAN_FD_PS) {
                SCONFIG params[2] = {{kDataPhaseRate, 2000000}, {kJ1962Pins, 0x060E}};
                SCONFIG_LIST list{2, params};
                (void)p.PassThruIoctl(channels[i], SET_CONFIG, &list, nullptr);
            }
        }
        PASSTHRU_MSG mask{};
        mask.ProtocolID = protocol;
        mask.DataSize = 4;
        uint32_t filter = 0;
        (void)p.PassThruStartMsgFilter(channels[1], PASS_FILTER, &mask, &mask, nullptr, &filter);
    }
    ~Pair() {
        for (uint32_t d : devices) (void)provider().PassThruClose(d);
    }
};

PASSTHRU_MSG frame8(uint32_t id) {
    PASSTHRU_MSG m{};
    m.ProtocolID = CAN;
    m.DataSize = 12;
    m.Data[2] = uint8_t(id >> 8);
    m.Data[3] = uint8_t(id);
    for (int i = 4; i < 12; ++i) m.Data[i] = uint8_t(0x55 + i);
    return m;
}

PASSTHRU_MSG fdFrame64(uint32_t id) {
    PASSTHRU_MSG m{};
    m.ProtocolID = CAN_FD_PS;
    m.TxFlags = FD_FRAME | FD_BRS;
    m.DataSize = 4 + 64;
    m.Data[2] = uint8_t(id >> 8);
    m.Data[3] = uint8_t(id);
    for (uint32_t i = 4; i < m.DataSize; ++i) m.Data[i] = uint8_t(0x55 + i);
    return m;
}

double wireNs(const can::FrameShape& shape) { return double(can::frameWireNs(shape, 500000, 2000000)); }

// Process CPU seconds since some start.
double cpuSeconds() { return double(std::clock()) / CLOCKS_PER_SEC; }

// Sends `count` frames with time-out 0 (retrying on a full queue) while the peer
// reads them; returns the seconds until the last frame arrived (or the reader
// gave up after a quiet second: frames lost to an overflow never arrive).
double sendAndReceive(Pair& pair, const PASSTHRU_MSG& m, uint32_t count, uint32_t* receivedOut = nullptr) {
    auto& p = provider();
    std::atomic<uint32_t> received{0};
    std::atomic<bool> sendingDone{false};
    std::chrono::steady_clock::time_point lastArrival;
    std::thread reader([&] {
        std::vector<PASSTHRU_MSG> buffer(256);
        int quiet = 0;
        while (received < count && quiet < 10) {
            // No more than are still to come, so the last read returns with the last frame.
            uint32_t n = std::min<uint32_t>(256, count - received);
            (void)p.PassThruReadMsgs(pair.channels[1], buffer.data(), &n, 100);
            if (n > 0) {
                received += n;
                lastArrival = std::chrono::steady_clock::now();
                quiet = 0;
            } else if (sendingDone) {
                ++quiet;
            }
        }
    });
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t sent = 0; sent < count;) {
        uint32_t n = 1;
        const uint32_t status = p.PassThruWriteMsgs(pair.channels[0], &m, &n, 0);
        if (status == STATUS_NOERROR) {
            ++sent;
        } else if (status == ERR_BUFFER_FULL) {
            std::this_thread::yield();
        } else {
            std::fprintf(stderr, "write failed: 0x%X %s\n", status, p.lastError().c_str());
            break;
        }
    }
    sendingDone = true;
    reader.join();
    if (receivedOut != nullptr) *receivedOut = received;
    return std::chrono::duration<double>(lastArrival - start).count();
}

// A burst on the wire-timed bus: frames per second against the wire's own
// rate for the same frame. Argument: the adapter's latency in microseconds.
void rawBurst(benchmark::State& state, uint32_t protocol, const PASSTHRU_MSG& m, const can::FrameShape& shape) {
    resetBench(true, uint32_t(state.range(0)));
    Pair pair(protocol);
    const uint32_t count = 5000;
    double seconds = 0, cpu = 0;
    uint32_t received = 0;
    for (auto _ : state) {
        const double cpuStart = cpuSeconds();
        seconds = sendAndReceive(pair, m, count, &received);
        cpu = cpuSeconds() - cpuStart;
        state.SetIterationTime(seconds);
    }
    const double wireRate = 1e9 / wireNs(shape);
    state.counters["received"] = received;
    state.counters["frames_per_s"] = received / seconds;
    state.counters["wire_frames_per_s"] = wireRate;
    state.counters["of_wire"] = received / seconds / wireRate;
    state.counters["cpu_percent_of_one_core"] = 100 * cpu / seconds;
    const WireGaps gaps = wireGaps(1, wireNs(shape) / 1000);
    state.counters["wire_idle_ms"] = gaps.idleMs;
    state.counters["longest_gap_us"] = gaps.longestUs;
}

void BM_RawBurstWireTimed500k(benchmark::State& state) {
    rawBurst(state, CAN, frame8(0x123), can::FrameShape{8, false, false, false});
}
void BM_RawBurstWireTimedFd500k2M64(benchmark::State& state) {
    rawBurst(state, CAN_FD_PS, fdFrame64(0x123), can::FrameShape{64, false, true, true});
}
void latencies(benchmark::internal::Benchmark* b) {
    for (const int64_t us : kLatenciesUs) b->Arg(us);
    b->ArgName("latency_us");
}
BENCHMARK(BM_RawBurstWireTimed500k)->Apply(latencies)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawBurstWireTimedFd500k2M64)
    ->Apply(latencies)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_SoftwarePathInstant(benchmark::State& state) {
    resetBench(false);
    Pair pair;
    const uint32_t count = 20000;
    double seconds = 0;
    uint32_t received = 0;
    for (auto _ : state) {
        seconds = sendAndReceive(pair, frame8(0x123), count, &received);
        state.SetIterationTime(seconds);
    }
    state.counters["received"] = received;
    state.counters["messages_per_s"] = received / seconds;
}
BENCHMARK(BM_SoftwarePathInstant)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The simulator alone: write on one port, read the confirmation and the frame on the other.
void BM_SimulatorRawLoop(benchmark::State& state) {
    (void)simulator().Reset();
    NativeApi& api = simulator().api;
    (void)api.QV_Init();
    std::vector<ChannelInfo> ports(32);
    int32_t n = 32;
    (void)api.QV_Enumerate(ports.data(), &n);
    QvHandle h[2] = {};
    const NativeBitTiming timing{500, 500, 75, 80, {}};
    for (int i = 0; i < 2; ++i) {
        (void)api.QV_OpenEx(&h[i], &ports[size_t(i)], 1, 0xFFFF, &timing, nullptr, 0);
        (void)api.QV_SetCanMode(h[i], 0);
    }
    const uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint64_t frames = 0;
    for (auto _ : state) {
        const NativeCanRecord r = buildTransmitRecord(0x123, false, payload, 8, false, false, uint8_t(frames));
        (void)api.QV_Write(h[0], &r, 0, 0);
        NativeCanRecord in{};
        while (api.QV_Read(h[0], &in) == 0) {
        }
        while (api.QV_Read(h[1], &in) == 0) {
        }
        ++frames;
    }
    state.counters["messages_per_s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
    for (QvHandle handle : h) (void)api.QV_Close(handle);
    (void)api.QV_UnInit();
}
BENCHMARK(BM_SimulatorRawLoop)->Unit(benchmark::kMicrosecond);

// Periodic messages every 5 ms: how far each transmission lands from its
// period, read off the wire (the simulator's log of what the port sent, with
// the adapter's time stamps). Ten on their own; three beside a burst of
// application frames on the wire-timed bus, where a periodic message waits
// behind the window and the other two at most: its lateness is stated
// against that wire time (the window at its largest: the frames that cover the
// adapter's latency and 1 ms of late wake-ups, plus four; and two more).
// Arguments: the adapter's latency in microseconds, and 1 for the burst.
void BM_PeriodicEvery5ms(benchmark::State& state) {
    const auto latencyUs = uint32_t(state.range(0));
    const bool burst = state.range(1) != 0;
    const uint32_t messages = burst ? 3 : 10;
    resetBench(burst, latencyUs);
    Pair pair;
    auto& p = provider();
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        const PASSTHRU_MSG m = frame8(0x123);
        while (burst && !stop) {
            uint32_t n = 1;
            if (p.PassThruWriteMsgs(pair.channels[0], &m, &n, 0) != STATUS_NOERROR) std::this_thread::yield();
        }
    });
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < messages; ++i) {
        const PASSTHRU_MSG m = frame8(0x600 + i);
        uint32_t id = 0;
        (void)p.PassThruStartPeriodicMsg(pair.channels[0], &m, &id, 5);
        ids.push_back(id);
    }
    for (auto _ : state) {
        // The simulator keeps the newest 4096 frames a port sent: less than a second of a burst.
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
    }
    for (uint32_t id : ids) (void)p.PassThruStopPeriodicMsg(pair.channels[0], id);
    stop = true;
    sender.join();
    std::vector<std::vector<uint32_t>> stamps(messages);
    Simulator& sim = simulator();
    const uint32_t sent = sim.TransmittedCount(0, 1);
    for (uint32_t i = sent > 4096 ? sent - 4096 : 0; i < sent; ++i) {
        QvCanRecord r{};
        if (sim.GetTransmitted(0, 1, i, &r) != 0) continue;
        const uint32_t id = r.identifier & 0x7FF;
        if (id >= 0x600 && id < 0x600 + messages) stamps[id - 0x600].push_back(r.timestamp);
    }
    // Lateness against each message's first transmission and its period:
    // drift shows as lateness growing, a skip as a late period.
    double sumAbs = 0, worst = 0, latest = 0;
    uint64_t intervals = 0, skipped = 0, bursts = 0;
    for (const auto& s : stamps) {
        for (size_t i = 1; i < s.size(); ++i) {
            const double deviation = double(s[i] - s[i - 1]) - 5000.0;
            if (deviation > 4000) ++skipped;  // a period skipped, not a late one
            if (deviation < -2500) ++bursts;  // two sends of one message within half a period
            sumAbs += deviation < 0 ? -deviation : deviation;
            worst = std::max(worst, deviation < 0 ? -deviation : deviation);
            latest = std::max(latest, double(uint32_t(s[i] - s[0])) - 5000.0 * double(i));
            ++intervals;
        }
    }
    if (burst) {
        const double frameUs = wireNs(can::FrameShape{8, false, false, false}) / 1000;
        // The window at its largest: the latency, the 1 ms of late wake-ups it covers, a frame, three more.
        const double windowFrames = std::floor((double(latencyUs) + 1000 + frameUs) / frameUs) + 3 + (messages - 1);
        state.counters["window_wire_us"] = windowFrames * frameUs;
        state.counters["latest_us"] = latest;
    }
    state.counters["frames"] = double(intervals + messages);
    state.counters["mean_abs_jitter_us"] = intervals ? sumAbs / double(intervals) : 0;
    state.counters["max_abs_jitter_us"] = worst;
    state.counters["skipped_periods"] = double(skipped);
    state.counters["bursts"] = double(bursts);
}
BENCHMARK(BM_PeriodicEvery5ms)
    ->ArgsProduct({{0, 1000}, {0, 1}})
    ->ArgNames({"latency_us", "burst"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A failing export (unknown device) with a device open, with the diagnostic log
// on and off: the price of the "ERROR" record on every failure path.
void failingExport(benchmark::State& state, bool logging) {
    resetBench(false);
    {
        platform::SettingsKey key;
        if (platform::SettingsKey::createForWrite("Software\\QUARVIS\\J2534", key) == platform::StoreResult::Ok) {
            const uint8_t value[4] = {uint8_t(logging ? 1 : 0), 0, 0, 0};
            (void)key.setValue("FileLogEnabled", platform::kTypeDword, value, 4);
        }
    }
    auto& p = provider();
    uint32_t device = 0;
    const std::string name = portName(0);
    (void)p.PassThruOpen(name.c_str(), &device);
    for (auto _ : state) benchmark::DoNotOptimize(p.PassThruSetProgrammingVoltage(device + 1000, 0, 0));
    (void)p.PassThruClose(device);
}
void BM_FailingExportLogOn(benchmark::State& state) { failingExport(state, true); }
void BM_FailingExportLogOff(benchmark::State& state) { failingExport(state, false); }
BENCHMARK(BM_FailingExportLogOn);
BENCHMARK(BM_FailingExportLogOff);

// Process CPU over two seconds with one connected, idle channel.
void BM_IdleChannelCpu(benchmark::State& state) {
    resetBench(false);
    auto& p = provider();
    uint32_t device = 0, channel = 0;
    const std::string name = portName(0);
    (void)p.PassThruOpen(name.c_str(), &device);
    (void)p.PassThruConnect(device, CAN, 0, 500000, &channel);
    double cpuShare = 0;
    for (auto _ : state) {
        const std::clock_t cpuStart = std::clock();
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpuShare = double(std::clock() - cpuStart) / CLOCKS_PER_SEC / wall;
        state.SetIterationTime(wall);
    }
    state.counters["cpu_percent_of_one_core"] = cpuShare * 100;
    (void)p.PassThruClose(device);
}
BENCHMARK(BM_IdleChannelCpu)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return qvj::bench::runBenchmarks(argc, argv); }
