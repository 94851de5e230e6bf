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

// On the simulated adapter, its clock now in microseconds (what its time
// stamps count), read from the instance the provider loaded; nullopt otherwise.
std::optional<uint64_t> simulatedAdapterNowUs(const Options& o);

}  // namespace qvj::client
