// Ports and their names: the channel UID text and the enumeration of the
// CAN / CAN FD ports that QVAPI reports.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "native_api.h"

namespace qvj {

// 24 upper-case hex digits of the adapter UID, ":" and the port number.
std::string channelUidText(const ChannelInfo& info);
bool isValidChannelUid(std::string_view text);

// Length of the adapter part of a channel UID (the device key).
inline constexpr size_t kDeviceKeyLength = 24;

// Fills `out` with the usable ports in the order QVAPI gives them. Returns 0,
// a QV_Enumerate status, kQvLimit (no room or no memory) or kQvBadCount.
[[nodiscard]] QvStatus enumerateChannels(const NativeApi& api, std::vector<ChannelInfo>& out);

// The room enumerateChannels starts with and the largest it grows to: the most
// records whose buffer stays below 2^31 bytes.
inline constexpr int32_t kEnumerateFirstRoom = 32;
inline constexpr int32_t kEnumerateMaxRoom = 19884107;

}  // namespace qvj
