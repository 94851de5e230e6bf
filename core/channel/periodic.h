// Periodic messages: entries in the channel's table, turned into jobs by the
// worker's scheduler.
#pragma once

#include <cstddef>
#include <cstdint>

#include "j2534/j2534.h"

namespace qvj {

class Channel;
struct Device;

inline constexpr size_t kPeriodicLimit = 10;
inline constexpr uint32_t kPeriodicMinMs = 5;
inline constexpr uint32_t kPeriodicMaxMs = 65535;

struct PeriodicEntry {
    uint32_t id = 0;
    j2534::PASSTHRU_MSG message{};
    uint32_t intervalMs = 0;
    int64_t nextDue = 0;  // monotonic ns
};

// Ends the periodic message `id` (0: all of them). Channel lock held.
uint32_t cancelPeriodic(Channel& channel, Device& device, uint32_t id);

}  // namespace qvj
