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
    NativeApi api;  // QV_ functions called directly, for the simulator's own loop
};

client::J2534Library& provider();
Simulator& simulator();
// Points the settings store, lock files and log folder at a private temp folder.
void isolateEnvironment();

// Channel UIDs of the default bench's two ports.
std::string portName(int index);

}  // namespace qvj::bench
