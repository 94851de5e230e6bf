// The exports that do more than forward.
#pragma once

#include <cstdint>

namespace qvj::endpoint {

inline constexpr const char* kTextMissingDeviceId = "Missing device ID output";
inline constexpr const char* kTextOpenFailed = "Endpoint entry open failed";
inline constexpr const char* kTextUnreadableHeader = "Unreadable INCA list header";
inline constexpr const char* kTextInaccessibleArray = "Inaccessible INCA list array";

[[nodiscard]] uint32_t forwardOpen(const void* pName, uint32_t* pDeviceID) noexcept;
// `caller` is the export's return address, which lies in the calling module.
[[nodiscard]] uint32_t forwardIoctl(uint32_t channelId, uint32_t ioctlId, const void* pInput,
                                    void* pOutput, const void* caller) noexcept;

}  // namespace qvj::endpoint
