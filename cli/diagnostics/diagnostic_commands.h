// The client's ISO 15765 commands: one UDS request, transfer throughput, and
// the diagnostic part of the demo.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "diagnostic_client.h"

namespace qvj::client {

class FrameTrace;
// `trace`, when given, prints the exchange's frames after the answer.
int runUds(J2534Library& lib, const DiagnosticOptions& options, const std::vector<uint8_t>& request,
           uint32_t timeoutMs, FrameTrace* trace = nullptr);
struct BenchOptions {
    uint32_t rounds = 5;
    uint32_t size = 4095;  // sent to the ECU; the answer read back is its 4095-byte record
    bool wire = false;     // the simulated bus timed as the wire would be
    std::optional<uint32_t> latencyUs;  // the simulated adapter confirming and delivering late
};
// `rounds` transfers each way; exit code.
int runIsoTpBench(J2534Library& lib, const DiagnosticOptions& options, const BenchOptions& bench);
// Reads the VIN and makes one 4095-byte transfer; false when either failed.
bool demoDiagnostics(J2534Library& lib, const std::string& device);

}  // namespace qvj::client
