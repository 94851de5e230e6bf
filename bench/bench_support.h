// The provider and the simulated adapter, loaded as an application loads them.
#pragma once

#include <string>

#include "j2534_library.h"
#include "native_api.h"
#include "qvsim.h"

namespace qvj::bench {

struct Simulator {
    platform::Module module;
    int32_t(QVAPI_CALL* Reset)() = nullptr;
    int32_t(QVAPI_CALL* SetBusTiming)(const char* bus, int32_t wireTimed) = nullptr;
    int32_t(QVAPI_CALL* SetNodeIsoTp)(const char* bus, uint32_t node, const QvsimIsoTpSettings* settings) = nullptr;
    int32_t(QVAPI_CALL* SetAdapterLatency)(int32_t adapter, uint32_t latencyUs, uint32_t usbIntervalUs) = nullptr;
    uint32_t(QVAPI_CALL* TransmittedCount)(int32_t adapter, uint32_t port) = nullptr;
    int32_t(QVAPI_CALL* GetTransmitted)(int32_t adapter, uint32_t port, uint32_t index, QvCanRecord* record) = nullptr;
    uint64_t(QVAPI_CALL* Now)() = nullptr;  // the adapter clock, microseconds
    NativeApi api;  // QV_ functions called directly, for the simulator's own loop
};

client::J2534Library& provider();
Simulator& simulator();
// A fresh default bench: wire-timed or instant, its adapter confirming and
// delivering `latencyUs` after the wire, as a USB adapter does.
void resetBench(bool wireTimed, uint32_t latencyUs = 0);
// Where the wire stood idle between the last frames a port sent (the newest
// 4096): the sum and the longest gap beyond the frame's own wire time.
struct WireGaps {
    double idleMs = 0;
    double longestUs = 0;
};
WireGaps wireGaps(uint32_t port, double frameUs);

// The latencies every figure is measured at: none, high-speed USB, twice
// that, full-speed USB.
inline constexpr int64_t kLatenciesUs[] = {0, 125, 250, 1000};

// A benchmark program's main: a private environment, then Google Benchmark.
int runBenchmarks(int argc, char** argv);

// Points the settings store, lock files and log folder at a private temp folder.
void isolateEnvironment();

// Channel UIDs of the default bench's two ports.
std::string portName(int index);

}  // namespace qvj::bench
