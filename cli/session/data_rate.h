// The CAN FD data-phase rate the client uses: --data-rate, else the rate
// saved for the port with "config set FD_CAN_DATA_PHASE_RATE=N", else 2 Mbit/s.
// The saved rate is the client's own preference (value "ClientDataPhaseRate_"
// + channel UID beside the port's termination); applications set their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "options.h"

namespace qvj::client {

inline constexpr uint32_t kDefaultDataPhaseRate = 2000000;

// The rate for the port `portUid` (empty: none saved applies).
uint32_t dataPhaseRateFor(const Options& o, const std::string& portUid);
std::optional<uint32_t> savedDataPhaseRate(const std::string& portUid);
[[nodiscard]] bool saveDataPhaseRate(const std::string& portUid, uint32_t rate);

}  // namespace qvj::client
