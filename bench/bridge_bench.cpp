// The provider through the bitness bridge against the same run without it:
// ISO 15765 transfers of 4095 bytes to and from the ECU, a raw burst, the
// TesterPresent round trip, the CPU of both processes during a transfer, and
// how soon a dead host or a dead client is noticed. One shared simulated
// bench, wire-timed at 500 kbit/s, which the provider in this process and the
// one in the bridge host both drive.
//   bridge_bench [--rounds N] [--latency US]
// A plain program (no Google Benchmark), so the Windows builds have it too.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "diagnostic_client.h"
#include "forwarder.h"
#include "j2534_library.h"
#include "native_api.h"
#include "process_end.h"
#include "process_times.h"
#include "qvsim.h"
#include "wire_ideal.h"

using namespace qvj;
using namespace j2534;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kAdapter = "51560A1C00000000000B1D6E";
const std::string kPorts[2] = {kAdapter + ":1", kAdapter + ":2"};
constexpr uint32_t kMessage = 4095;
constexpr uint32_t kBurstFrames = 5000;

double msSince(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

[[noreturn]] void fail(const std::string& text) {
    std::fprintf(stderr, "bridge_bench: %s\n", text.c_str());
    std::exit(1);
}

struct Simulator {
    platform::Module module;
    int32_t(QVAPI_CALL* SetAdapterLatency)(int32_t, uint32_t, uint32_t) = nullptr;

    void load() {
        const auto path = platform::directoryOf(platform::modulePath(nullptr)) + platform::toNative(kQvapiFileName);
        if (!platform::Module::load(path, module)) fail("cannot load the simulated adapter beside the program");
        SetAdapterLatency = reinterpret_cast<decltype(SetAdapterLatency)>(module.symbol("QVSIM_SetAdapterLatency"));
        if (SetAdapterLatency == nullptr) fail("the adapter library beside the program is not the simulator");
    }
};

// The two ways to the provider: loaded here, or in the bridge host.
struct Route {
    const char* name;
    client::J2534Library* lib;
    bool bridged;
};

// CPU of this process and of the host, in seconds.
double cpuNow(const Route& r) {
    double cpu = platform::processCpuSeconds();
    if (r.bridged) {
        const auto host = bridge::Forwarder::instance().host();
        if (host) cpu += host->hostCpuSeconds();
    }
    return cpu;
}

client::DiagnosticOptions tester() {
    client::DiagnosticOptions o;
    o.device = kPorts[0];
    o.blockSize = 0;
    o.stMin = 0;
    return o;
}

// One round of each ISO 15765 figure on one route: the exchange's time as
// the tester saw it, and the CPU both processes spent on the transfers.
struct Round {
    double toMs = 0, fromMs = 0;
    double cpuSeconds = 0, busySeconds = 0;  // over both transfers
    std::vector<double> presentUs;
};

Round isoTpRound(const Route& r, uint32_t testerPresents) {
    std::vector<uint8_t> transferData(kMessage, 0x5A);
    transferData[0] = 0x36;
    transferData[1] = 0x01;
    const std::vector<uint8_t> readRecord = {0x22, 0x02, 0x01};
    client::DiagnosticClient ecu(*r.lib);
    std::string error;
    if (!ecu.start(tester(), error)) fail(std::string(r.name) + ": " + error);
    Round round;
    client::DiagnosticAnswer answer;
    // The first exchange after the open is not counted.
    if (!ecu.exchange({0x3E, 0x00}, 5000, answer, error)) fail(std::string(r.name) + ": " + error);
    for (const bool toEcu : {true, false}) {
        const double cpuStart = cpuNow(r);
        const auto start = Clock::now();
        if (!ecu.exchange(toEcu ? transferData : readRecord, 5000, answer, error) || answer.payload.empty())
            fail(std::string(r.name) + ": " + error);
        round.busySeconds += msSince(start) / 1000;
        round.cpuSeconds += cpuNow(r) - cpuStart;
        (toEcu ? round.toMs : round.fromMs) = answer.completeMs;
    }
    for (uint32_t i = 0; i < testerPresents; ++i) {
        if (!ecu.exchange({0x3E, 0x00}, 5000, answer, error)) fail(std::string(r.name) + ": " + error);
        round.presentUs.push_back(answer.completeMs * 1000);
    }
    return round;
}

// Two channels, the second passing all; closed again at the end.
struct Pair {
    client::J2534Library& lib;
    uint32_t devices[2] = {};
    uint32_t channels[2] = {};
    explicit Pair(client::J2534Library& l) : lib(l) {
        for (int i = 0; i < 2; ++i) {
            if (lib.PassThruOpen(kPorts[i].c_str(), &devices[i]) != 0 ||
                lib.PassThruConnect(devices[i], CAN, 0, 500000, &channels[i]) != 0)
                fail("open " + kPorts[i] + ": " + lib.lastError());
        }
        PASSTHRU_MSG mask{};
        mask.ProtocolID = CAN;
        mask.DataSize = 4;
        uint32_t filter = 0;
        (void)lib.PassThruStartMsgFilter(channels[1], PASS_FILTER, &mask, &mask, nullptr, &filter);
    }
    ~Pair() {
        for (uint32_t d : devices) (void)lib.PassThruClose(d);
    }
};

// 5000 8-byte frames written one a call with time-out 0 while the other port
// reads them: frames per second from the first write to the last arrival.
double burstFramesPerSecond(const Route& r) {
    Pair pair(*r.lib);
    PASSTHRU_MSG m{};
    m.ProtocolID = CAN;
    m.DataSize = 12;
    m.Data[2] = 0x01;
    m.Data[3] = 0x23;
    std::atomic<uint32_t> received{0};
    Clock::time_point last;
    std::thread reader([&] {
        std::vector<PASSTHRU_MSG> buffer(64);
        for (int quiet = 0; received < kBurstFrames && quiet < 20;) {
            uint32_t n = std::min<uint32_t>(64, kBurstFrames - received);
            (void)r.lib->PassThruReadMsgs(pair.channels[1], buffer.data(), &n, 100);
            if (n > 0) {
                received += n;
                last = Clock::now();
                quiet = 0;
            } else {
                ++quiet;
            }
        }
    });
    const auto start = Clock::now();
    for (uint32_t sent = 0; sent < kBurstFrames;) {
        uint32_t n = 1;
        const uint32_t status = r.lib->PassThruWriteMsgs(pair.channels[0], &m, &n, 0);
        if (status == STATUS_NOERROR) ++sent;
        else if (status == ERR_BUFFER_FULL) std::this_thread::yield();
        else fail(std::string(r.name) + " burst: " + r.lib->lastError());
    }
    reader.join();
    return received / std::chrono::duration<double>(last - start).count();
}

// The cost of an exchange itself: a read with time-out 0 of an empty queue,
// answered at once by the provider; the median of `calls`.
double emptyReadUs(const Route& r, uint32_t calls) {
    Pair pair(*r.lib);
    std::vector<double> us;
    PASSTHRU_MSG m{};
    for (uint32_t i = 0; i < calls; ++i) {
        uint32_t n = 1;
        const auto start = Clock::now();
        (void)r.lib->PassThruReadMsgs(pair.channels[1], &m, &n, 0);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return median(us);
}

// The host killed under a waiting read: how soon the read answers, and how
// soon a new open works after it.
void hostDeath(client::J2534Library& lib) {
    Pair pair(lib);
    std::atomic<bool> reading{false};
    Clock::time_point killed, answered;
    uint32_t status = 0;
    std::string text;
    std::thread reader([&] {
        PASSTHRU_MSG m{};
        uint32_t n = 1;
        reading = true;
        status = lib.PassThruReadMsgs(pair.channels[1], &m, &n, 60000);
        answered = Clock::now();
        text = lib.lastError();  // the thread's own
    });
    while (!reading) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // inside the call by now
    const uint32_t pid = bridge::Forwarder::instance().host()->hostProcessId();
    killed = Clock::now();
    if (!test::killProcess(pid)) fail("cannot kill the host");
    reader.join();
    const double answerMs = std::chrono::duration<double, std::milli>(answered - killed).count();
    const auto reopen = Clock::now();
    uint32_t device = 0;
    const uint32_t opened = lib.PassThruOpen(kPorts[0].c_str(), &device);
    const double reopenMs = msSince(reopen);
    (void)lib.PassThruClose(device);
    std::printf("host killed under a waiting read: it answered after %.1f ms with 0x%02X \"%s\"; a new open "
                "(a new host) %s after %.0f ms\n",
                answerMs, status, text.c_str(), opened == 0 ? "succeeded" : "FAILED", reopenMs);
}

// This program again, as a client of its own that is killed with the port
// open: how soon its host ends and the port opens here.
void clientDeath(client::J2534Library& lib) {
    const std::string self = platform::toUtf8(platform::modulePath(nullptr)).value();
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("qvj-bridge-bench-probe-" + std::to_string(platform::processId()));
    std::thread child([&] { (void)platform::runChild(self, {"--probe", file.string()}); });
    // The probe writes its host's and its own process IDs, then waits for its end.
    const auto deadline = Clock::now() + std::chrono::minutes(3);
    uint32_t host = 0, probe = 0;
    while (Clock::now() < deadline && !(host && probe)) {
        std::ifstream in(file);
        in >> host >> probe;
        if (!(host && probe)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!(host && probe)) fail("the probe did not start");
    std::filesystem::remove(file);
    const auto killed = Clock::now();
    (void)test::killProcess(probe);
    child.join();
    const bool ended = test::waitForProcessEnd(host, std::chrono::seconds(30));
    const double endMs = msSince(killed);
    uint32_t device = 0;
    uint32_t status = 0;
    for (int i = 0; i < 1000 && (status = lib.PassThruOpen(kPorts[0].c_str(), &device)) == ERR_DEVICE_IN_USE; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double freeMs = msSince(killed);
    (void)lib.PassThruClose(device);
    std::printf("client killed with the port open: its host %s after %.0f ms; the port opened here after %.0f ms "
                "(0x%02X)\n",
                ended ? "ended" : "did NOT end", endMs, freeMs, status);
}

int probe(const std::filesystem::path& file) {
    client::J2534Library lib;
    std::string error;
    if (!lib.load(client::defaultProviderPath(), error, bridge::Mode::Always)) fail(error);
    Pair pair(lib);
    const std::filesystem::path written = file.string() + ".tmp";
    std::ofstream(written) << bridge::Forwarder::instance().host()->hostProcessId() << " " << platform::processId()
                           << "\n";
    std::filesystem::rename(written, file);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void isolate() {
    const auto base = std::filesystem::temp_directory_path() / ("qvj-bridge-bench-" + std::to_string(platform::processId()));
    for (const char* folder : {"settings", "locks", "localappdata"}) std::filesystem::create_directories(base / folder);
    platform::setEnvironment("QVJ2534_SETTINGS_DIR", (base / "settings").string().c_str());
    platform::setEnvironment("QVJ2534_LOCK_DIR", (base / "locks").string().c_str());
    platform::setEnvironment("LOCALAPPDATA", (base / "localappdata").string().c_str());
    // One bench for this process and its hosts, of their own (the name).
    const auto bench = base / "bench.json";
    std::ofstream(bench) << R"j({"shared":true,"name":"bridge bench )j" << platform::processId()
                         << R"j(","adapters":[{"uid":")j" << kAdapter
                         << R"j(","model":"QUARVIS CAN FD Duo (simulated)","serial":"QS24BRIDGE01","vid":"0x5156",)j"
                         << R"j("pid":"0x0002","ports":[{"number":1,"capabilities":"0x0006"},)j"
                         << R"j({"number":2,"capabilities":"0x0006"}]}],)j"
                         << R"j("buses":[{"name":"bus0","timing":"wire","nodes":[{"type":"diagnostic"}]}]})j";
    platform::setEnvironment("QVAPI_SIM_CONFIG", bench.string().c_str());
#if defined(_WIN32)
    // The C runtime's copy of the environment is what the simulator reads.
    _putenv_s("QVAPI_SIM_CONFIG", bench.string().c_str());
#endif
}

}  // namespace

int main(int argc, char** argv) {
    uint32_t rounds = 10, latencyUs = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--probe" && i + 1 < argc) return probe(argv[i + 1]);
        if ((a == "--rounds" || a == "--latency") && i + 1 < argc) (a == "--rounds" ? rounds : latencyUs) = std::stoul(argv[++i]);
        else if (a == "--help") {
            std::puts("usage: bridge_bench [--rounds N] [--latency US]");
            return 0;
        } else {
            std::fprintf(stderr, "bridge_bench: unknown argument %s (--help)\n", a.c_str());
            return 2;
        }
    }
    isolate();
    Simulator sim;
    sim.load();
    client::J2534Library direct, bridged;
    std::string error;
    if (!direct.load(client::defaultProviderPath(), error, bridge::Mode::Never)) fail(error);
    if (!bridged.load(client::defaultProviderPath(), error, bridge::Mode::Always)) fail(error);
    (void)sim.SetAdapterLatency(0, latencyUs, 0);
    const Route routes[2] = {{"direct", &direct, false}, {"bridge", &bridged, true}};

    const client::BusShape bus{};
    const double wireMs = client::isoTpExchangeWireMs(kMessage, 2, 8, bus);
    const double readWireMs = client::isoTpExchangeWireMs(3, kMessage, 8, bus);
    std::printf("wire-timed bus, 500 kbit/s, adapter latency %u us, median of %u rounds\n", latencyUs, rounds);
    std::printf("%-44s %12s %12s %8s\n", "figure", "direct", "bridge", "ratio");
    // The routes take turns, round by round, so both meet the same load.
    std::vector<double> toMs[2], fromMs[2], presentUs[2], burst[2];
    double cpu[2] = {}, busy[2] = {};
    for (uint32_t round = 0; round < rounds; ++round) {
        for (int i = 0; i < 2; ++i) {
            const Round one = isoTpRound(routes[i], 20);
            toMs[i].push_back(one.toMs);
            fromMs[i].push_back(one.fromMs);
            presentUs[i].insert(presentUs[i].end(), one.presentUs.begin(), one.presentUs.end());
            cpu[i] += one.cpuSeconds;
            busy[i] += one.busySeconds;
        }
        if (round < 3)
            for (int i = 0; i < 2; ++i) burst[i].push_back(burstFramesPerSecond(routes[i]));
    }
    const double to[2] = {median(toMs[0]), median(toMs[1])};
    const double from[2] = {median(fromMs[0]), median(fromMs[1])};
    const double frames[2] = {median(burst[0]), median(burst[1])};
    const double present[2] = {median(presentUs[0]), median(presentUs[1])};
    const double share[2] = {100 * cpu[0] / busy[0], 100 * cpu[1] / busy[1]};
    std::printf("%-44s %9.1f ms %9.1f ms %8.3f   (wire %.1f ms)\n", "ISO 15765, 4095 bytes to the ECU", to[0], to[1],
                to[0] / to[1], wireMs);
    std::printf("%-44s %9.1f ms %9.1f ms %8.3f   (wire %.1f ms)\n", "ISO 15765, 4095 bytes from the ECU", from[0],
                from[1], from[0] / from[1], readWireMs);
    std::printf("%-44s %7.0f fr/s %7.0f fr/s %8.3f   (median of 3)\n", "raw burst, 5000 8-byte frames", frames[0],
                frames[1], frames[1] / frames[0]);
    std::printf("%-44s %9.0f us %9.0f us %+8.0f us added\n", "TesterPresent round trip, median", present[0],
                present[1], present[1] - present[0]);
    std::printf("%-44s %10.1f %% %10.1f %% %8.2f x\n", "CPU during the transfers, both processes", share[0],
                share[1], share[1] / share[0]);
    const double callUs[2] = {emptyReadUs(routes[0], 2000), emptyReadUs(routes[1], 2000)};
    std::printf("%-44s %9.1f us %9.1f us %+8.1f us added\n", "a call answered at once (empty read), median",
                callUs[0], callUs[1], callUs[1] - callUs[0]);
    hostDeath(bridged);
    clientDeath(direct);
    return 0;
}
