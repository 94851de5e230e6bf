/*
 * Gives the benchmarks one provider and one simulated adapter per process, both loaded on first
 * use and then shared by all callers. Because loading is that late, runBenchmarks can redirect the
 * environment first; code that calls provider() or simulator() before it would load them under the
 * user's own settings. Simulator state outlives a single benchmark, so each one that depends on
 * bus timing or latency calls resetBench before it opens ports, and reads wireGaps after its
 * traffic.
 */
#include "bench_support.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <vector>

#include "channel_info.h"

namespace qvj::bench {

client::J2534Library& provider() {
    static client::J2534Library lib = [] {
        client::J2534Library l;
        std::string error;
        // A failed load ends the process, so callers get a loaded library and need no check of
        // their own.
        if (!l.load(client::defaultProviderPath(), error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::exit(1);
        }
        return l;
    }();
    return lib;
}

Simulator& simulator() {
    static Simulator sim = [] {
        Simulator s;
        const auto path = platform::directoryOf(platform::modulePath(nullptr)) + platform::toNative(kQvapiFileName);
        if (!platform::Module::load(path, s.module)) std::exit(1);
        s.Reset = reinterpret_cast<decltype(s.Reset)>(s.module.symbol("QVSIM_Reset"));
        s.SetBusTiming = reinterpret_cast<decltype(s.SetBusTiming)>(s.module.symbol("QVSIM_SetBusTiming"));
        s.SetNodeIsoTp = reinterpret_cast<decltype(s.SetNodeIsoTp)>(s.module.symbol("QVSIM_SetNodeIsoTp"));
        s.SetAdapterLatency =
            reinterpret_cast<decltype(s.SetAdapterLatency)>(s.module.symbol("QVSIM_SetAdapterLatency"));
        s.TransmittedCount =
            reinterpret_cast<decltype(s.TransmittedCount)>(s.module.symbol("QVSIM_TransmittedCount"));
        s.GetTransmitted = reinterpret_cast<decltype(s.GetTransmitted)>(s.module.symbol("QVSIM_GetTransmitted"));
        s.Now = reinterpret_cast<decltype(s.Now)>(s.module.symbol("QVSIM_Now"));
// The member name doubles as the export name, so a member of the table must be spelled exactly
// like the function it points to.
#define QVJ_QV(name) s.api.name = reinterpret_cast<decltype(s.api.name)>(s.module.symbol(#name));
        QVJ_QV(QV_Init) QVJ_QV(QV_UnInit) QVJ_QV(QV_Enumerate) QVJ_QV(QV_OpenEx) QVJ_QV(QV_Close) QVJ_QV(QV_Read)
            QVJ_QV(QV_Write) QVJ_QV(QV_SetCanMode)
#undef QVJ_QV
        return s;
    }();
    return sim;
}

void resetBench(bool wireTimed, uint32_t latencyUs) {
    Simulator& sim = simulator();
    (void)sim.Reset();
    (void)sim.SetBusTiming("bus0", wireTimed ? 1 : 0);
    (void)sim.SetAdapterLatency(0, latencyUs, 0);
}

WireGaps wireGaps(uint32_t port, double frameUs) {
    Simulator& sim = simulator();
    const uint32_t total = sim.TransmittedCount(0, port);
    // With 5000 frames sent, the loop covers indexes 904 to 4999.
    const uint32_t first = total > 4096 ? total - 4096 : 0;
    WireGaps gaps;
    QvCanRecord previous{};
    for (uint32_t i = first; i < total; ++i) {
        QvCanRecord r{};
        if (sim.GetTransmitted(0, port, i, &r) != 0) continue;
        if (i > first) {
            // Subtracting one frame time leaves the idle time only if all frames are equally long:
            // stamps 1000 and 1250 with a 230 us frame give a gap of 20 us.
            const double gap = double(r.timestamp - previous.timestamp) - frameUs;
            // Differences of up to 1 us are left out of the sum, or they would add up over
            // thousands of back-to-back frames.
            if (gap > 1) gaps.idleMs += gap / 1000;
            gaps.longestUs = std::max(gaps.longestUs, gap);
        }
        previous = r;
    }
    return gaps;
}

int runBenchmarks(int argc, char** argv) {
    isolateEnvironment();  // never the user's own store or log folder
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

void isolateEnvironment() {
    // The process ID keeps benchmark programs running at the same time out of each other's
    // folders.
    const auto base = std::filesystem::temp_directory_path() / ("qvj-bench-" + std::to_string(platform::processId()));
    const std::pair<const char*, const char*> folders[] = {
        {"QVJ2534_SETTINGS_DIR", "settings"}, {"QVJ2534_LOCK_DIR", "locks"}, {"LOCALAPPDATA", "localappdata"}};
    for (const auto& [variable, folder] : folders) {
        std::filesystem::create_directories(base / folder);
        platform::setEnvironment(variable, (base / folder).string().c_str());
    }
    // A simulator configuration already set by the caller wins over the default bench.
    if (!platform::environment("QVAPI_SIM_CONFIG")) platform::setEnvironment("QVAPI_SIM_CONFIG", QVJ_DUO_BENCH);
}

std::string portName(int index) {
    Simulator& sim = simulator();
    (void)sim.api.QV_Init();
    std::vector<ChannelInfo> ports;
    (void)enumerateChannels(sim.api, ports);
    (void)sim.api.QV_UnInit();
    // The index counts from 0; one past the end gives an empty string, as does a negative one,
    // which turns into a huge size_t.
    return ports.size() > size_t(index) ? channelUidText(ports[size_t(index)]) : std::string();
}

}  // namespace qvj::bench
