// Answers OBD-II and UDS requests, independent of how they were carried. Its
// one piece of state, the session, is kept by the node in the bench's memory.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "node_config.h"

namespace qvsim {

class DiagnosticServer {
  public:
    explicit DiagnosticServer(const NodeConfig& config) : config_(config) {}
    // The session a node starts in.
    static constexpr uint8_t kDefaultSession = 1;

    // The response to send, or nothing (suppressed, or an OBD request for
    // nothing this server has). `maxResponse` is what the link can carry;
    // `session` is read, and changed by a session control.
    std::optional<std::vector<uint8_t>> handle(std::span<const uint8_t> request, std::size_t maxResponse,
                                               uint8_t& session) const;

  private:
    std::optional<std::vector<uint8_t>> obdCurrentData(std::span<const uint8_t> request) const;
    std::vector<uint8_t> sessionControl(std::span<const uint8_t> request, uint8_t& session) const;
    std::optional<std::vector<uint8_t>> testerPresent(std::span<const uint8_t> request) const;
    std::vector<uint8_t> readDataByIdentifier(std::span<const uint8_t> request, std::size_t maxResponse,
                                              uint8_t session) const;

    const NodeConfig& config_;
};

}  // namespace qvsim
