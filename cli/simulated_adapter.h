// What the client asks the simulated adapter library (QVAPI beside the
// provider) when it is the one in use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "options.h"

namespace qvj::client {

// Whether the adapter library beside the provider is the simulated one.
bool isSimulatedAdapter(const Options& o);

// On the simulated adapter, why it refused its bench (QVSIM_GetLastError);
// empty when it did not or the library is another.
std::string simulatorReason(const Options& o);

// On the simulated adapter, whether its bench is one shared by several programs.
bool onSharedBench(const Options& o);

// On the simulated adapter: a reading of its clock in microseconds (what its
// time stamps count), from the instance the provider loaded, and `wallUs()`
// at the same moment; nullopt otherwise.
struct ClockPair {
    int64_t wallUs;
    uint64_t adapterUs;
};
std::optional<ClockPair> simulatedAdapterClock(const Options& o, int64_t (*wallUs)());

}  // namespace qvj::client
