// What the client asks the simulated adapter library (QVAPI beside the
// provider) when it is the one in use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "native_api.h"
#include "options.h"

namespace qvj::client {

// Whether the adapter library beside the provider is the simulated one.
bool isSimulatedAdapter(const Options& o);

// On the simulated adapter, why it refused its bench (QVSIM_GetLastError);
// empty when it did not or the library is another.
std::string simulatorReason(const Options& o);

// On the simulated adapter, whether its bench is one shared by several programs.
bool onSharedBench(const Options& o);

// A port of the simulated bench, for the client's hints.
struct BenchPort {
    size_t index = 0;  // as "j2534 ports" numbers it
    ChannelInfo info{};
    std::string uid;   // channel UID
    std::string bus;
    bool adapterFree = false;  // no program has a port of its adapter open
};
// The bench's ports now, read from the simulated adapter library beside the
// provider, also while this process has a device of it open; empty when the
// library is another or the ports cannot be read.
std::vector<BenchPort> benchPorts(const Options& o);
// The first port of `ports` another program could open now, on `bus` unless
// that is empty; nullptr when there is none.
const BenchPort* freePort(const std::vector<BenchPort>& ports, const std::string& bus);

// On the simulated adapter: a reading of its clock in microseconds (what its
// time stamps count), from the instance the provider loaded, and `wallUs()`
// at the same moment; nullopt otherwise.
struct ClockPair {
    int64_t wallUs;
    uint64_t adapterUs;
};
std::optional<ClockPair> simulatedAdapterClock(const Options& o, int64_t (*wallUs)());

}  // namespace qvj::client
