// When the worker's next pass starts: at the pace of the bus while the adapter
// owes the channel something (a confirmation, a peer's flow control or next
// frame, an answer) or a timer of its own runs out, within 1 ms otherwise.
#pragma once

#include <cstdint>
#include <mutex>

namespace qvj {

class Channel;

// After a frame, a peer usually goes on within a few milliseconds (the next
// consecutive frame, a flow control, an answer); the worker polls at the
// bus's pace for that long.
inline constexpr int64_t kTrafficWindowNs = 5000000;  // 5 ms

struct PassPlan {
    enum class Kind {
        Idle,      // nothing expected: wait up to the deadline, late is harmless
        Poll,      // something may come any moment: look again after a slice
        Expect,    // a confirmation is due: the window covers a late wake-up
        Deadline,  // something is due at the deadline: waking late costs bus time
        Spin,      // an answer may complete any moment: look again at once, awake
    };
    Kind kind = Kind::Idle;
    int64_t deadlineNs = 0;
};

// How late the worker's wake-ups may come before the transmit window runs dry.
int64_t windowLatenessCoveredNs();

// How often to look while something may arrive any moment: a quarter of an
// 8-byte frame at the channel's nominal rate.
int64_t pollSliceNs(uint32_t nominalBitRate);

// The next pass after one that handed nothing to the adapter. Channel lock held.
PassPlan planNextPass(const Channel& channel, int64_t now);

// Waits on the channel signal until the plan's deadline, releasing the lock;
// a notification ends the wait early. `now`: the time the plan was made.
void waitForNextPass(Channel& channel, std::unique_lock<std::mutex>& held, const PassPlan& plan, int64_t now);

// Releases the lock and lets other threads run before the next pass.
void yieldPass(std::unique_lock<std::mutex>& held);

}  // namespace qvj
