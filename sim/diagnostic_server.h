// Answers OBD-II and UDS requests, independent of how they were carried.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bench_config.h"

namespace qvsim {

class DiagnosticServer {
  public:
    explicit DiagnosticServer(const NodeConfig& config) : config_(config) {}

    // The response to send, or nothing (suppressed, or an OBD request for
    // nothing this server has). `maxResponse` is what the link can carry.
    std::optional<std::vector<uint8_t>> handle(std::span<const uint8_t> request,
                                               std::size_t maxResponse);

    uint8_t session() const { return session_; }

  private:
    std::optional<std::vector<uint8_t>> obdCurrentData(std::span<const uint8_t> request) const;
    std::vector<uint8_t> sessionControl(std::span<const uint8_t> request);
    std::optional<std::vector<uint8_t>> testerPresent(std::span<const uint8_t> request) const;
    std::vector<uint8_t> readDataByIdentifier(std::span<const uint8_t> request,
                                              std::size_t maxResponse) const;

    NodeConfig config_;
    uint8_t session_ = 1;
};

}  // namespace qvsim
