// The one place where a channel's bit rates, sample points, termination and
// controller state reach the adapter: programmed, read back, rolled back.
#pragma once

#include <cstdint>

namespace qvj {

class Channel;
struct Device;

inline constexpr uint32_t kTerminationOn = 120;
inline constexpr uint32_t kTerminationOff = 0xFFFF;
inline constexpr uint32_t kCanModeRun = 0;
inline constexpr uint32_t kCanModeOffBus = 1;
// The native status that stands for a read-back that differs from what was set.
inline constexpr uint32_t kReadBackMismatch = 0x1000000;

// Caller holds the channel lock. On failure the detail text is set.
uint32_t applyCanConfiguration(Channel& channel, Device& device, uint32_t nominalBitRate, uint32_t dataBitRate,
                               bool termination, bool busEnabled, uint32_t nominalSamplePoint);

}  // namespace qvj
