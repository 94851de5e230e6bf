// The one-line JSON texts of --enumerate-json: the channel list and the error objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "native_api.h"

namespace qvj::tool {

inline constexpr const char* kTextCannotParse = "Cannot parse command line";
inline constexpr const char* kTextEnumerateAlone = "Use --enumerate-json without other arguments";
inline constexpr const char* kTextBadChannelName =
    "QVAPI returned an empty or invalid UTF-8 channel name";
inline constexpr const char* kTextDiscoveryFailed = "Channel discovery failed";

// Quotes bytes as a JSON string, stopping at the first NUL or after `maxLength`
// bytes. Control bytes become \u00XX; everything from 0x7F up passes unchanged.
std::string jsonString(const char* bytes, size_t maxLength);

// {"status":"error","message":...} and {"status":"error","code":N}, each with its line feed.
std::string errorMessageObject(std::string_view message);
std::string errorCodeObject(uint32_t code);

// The model name field up to its first NUL (all 64 bytes when there is none).
std::string_view modelName(const ChannelInfo& info);

// One channel object; the name must already have passed the UTF-8 check.
std::string channelObject(const ChannelInfo& info);

// The whole channel-list line. False, with `document` empty, when a channel
// name is empty or not strict UTF-8.
[[nodiscard]] bool buildChannelDocument(const std::vector<ChannelInfo>& channels,
                                        std::string& document);

}  // namespace qvj::tool
