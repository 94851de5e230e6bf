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
    int64_t lastDue = 0;  // when the message last made into a job was due
};

// When a periodic message is due next, after the one due at `dueNs` went out
// at `sentNs`. Periodic messages keep an ECU's session alive (TesterPresent) or
// stand in for a node's cyclic frame: the receiver watches the gap since the
// last one, and a message right behind a late one tells it nothing. So the
// phase is kept while messages go out within a tenth of the interval of their
// time (jitter does not accumulate into drift); one later than that restarts
// the schedule from when it went out, and the next follows a whole interval
// after it, never in a burst.
int64_t nextPeriodicDue(int64_t dueNs, int64_t sentNs, int64_t intervalNs);

// Ends the periodic message `id` (0: all of them). Channel lock held.
uint32_t cancelPeriodic(Channel& channel, Device& device, uint32_t id);

}  // namespace qvj
