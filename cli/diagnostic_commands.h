// The client's ISO 15765 commands: one UDS request, transfer throughput, and
// the diagnostic part of the demo.
#pragma once

#include <cstdint>
#include <vector>

#include "diagnostic_client.h"

namespace qvj::client {

int runUds(J2534Library& lib, const DiagnosticOptions& options, const std::vector<uint8_t>& request,
           uint32_t timeoutMs);
// `rounds` transfers each way of a `size`-byte message; `wire` times the
// simulated bus as the wire would.
int runIsoTpBench(J2534Library& lib, const DiagnosticOptions& options, uint32_t rounds, uint32_t size, bool wire);
// Reads the VIN and makes one 4095-byte transfer; false when either failed.
bool demoDiagnostics(J2534Library& lib, const std::string& device);

}  // namespace qvj::client
