#include "pace.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "can/wire_time.h"
#include "channel.h"
#include "platform.h"
#include "worker.h"

namespace qvj {

namespace {

constexpr int64_t kShortestSliceNs = 20000;
constexpr int64_t kLongestSliceNs = 250000;
constexpr int64_t kMillisecondNs = 1000000;
// Between looks while spinning: short against any frame, long against a read
// of the adapter.
constexpr int64_t kSpinSliceNs = 5000;

bool schedulingPeriodic(const Channel& channel, int64_t now) {
    return channel.busEnabled && !channel.busOffPersistent && now >= channel.recoveryHoldOff;
}

}  // namespace

int64_t pollSliceNs(uint32_t nominalBitRate) {
    const int64_t frame = static_cast<int64_t>(can::frameWireNs(can::FrameShape{}, nominalBitRate, 0));
    return std::clamp(frame / 4, kShortestSliceNs, kLongestSliceNs);
}

// How late a wait may end: Windows rounds it up to the next millisecond and
// ends it on the next tick of its 1 ms timer, up to two milliseconds late.
int64_t waitLatenessNs() { return 2 * platform::sleepGranularityNs(); }

int64_t windowLatenessCoveredNs() { return std::max(TransmitWindow::kLatenessCoveredNs, waitLatenessNs()); }

PassPlan planNextPass(const Channel& channel, int64_t now) {
    using Kind = PassPlan::Kind;
    PassPlan plan{Kind::Idle, now + kIdleWaitNs};
    const auto take = [&](Kind kind, int64_t at) {
        at = std::max(at, now);
        if (at < plan.deadlineNs) plan = {kind, at};
    };
    // What the worker waits for wins over an idle wait even when as far: an
    // idle wait may end late (Windows: by two milliseconds) and unmeasured.
    const auto waitFor = [&](Kind kind, int64_t at) {
        if (plan.kind != Kind::Idle) take(kind, at);
        else plan = {kind, kind == Kind::Deadline ? at : std::min(at, plan.deadlineNs)};
    };
    const int64_t granularity = platform::sleepGranularityNs();
    const int64_t margin = waitLatenessNs();
    if (schedulingPeriodic(channel, now))
        for (const auto& entry : channel.periodic) take(Kind::Deadline, entry.second->nextDue);
    // A transmission waiting out its separation time goes on by itself; until
    // then the peer has nothing to answer, so nothing is polled for.
    bool separating = false;
    if (channel.isIsoTp()) {
        const uint32_t nowUs = static_cast<uint32_t>(now / 1000);
        uint32_t dueUs = 0;
        for (const IsoTpEngine* engine : {&channel.mainEngine, &channel.periodicEngine}) {
            if (!engine->separationDue(dueUs)) continue;
            take(Kind::Deadline, now + int64_t{static_cast<int32_t>(dueUs - nowUs)} * 1000);
            separating = true;
        }
    }
    // With frames at the adapter the next thing to come is confirmations: the
    // worker comes back when they make room while the wire is still busy, or
    // when the oldest is due. One later than that is looked for at the bus's
    // pace for a while. With the window empty, a peer's answer soon after our
    // traffic is looked for at short intervals.
    const int64_t slice = pollSliceNs(channel.nominalBitRate);
    if (!channel.window.empty()) {
        const int64_t expected = channel.window.wakeNs();
        int64_t drained = 0;
        const bool ends = channel.window.drainedNs(drained) && drained > now;
        // The end of what the window holds is waited for exactly, and no wait
        // that may end late overshoots it. The window is sized by how late the
        // waits for its confirmations come.
        if (ends && drained - now <= margin) {
            waitFor(Kind::Deadline, drained);
        } else if (expected > now) {
            waitFor(Kind::Expect, ends ? std::min(expected, drained - margin) : expected);
        } else if (now - expected < kTrafficWindowNs) {
            take(Kind::Poll, now + slice);
        }
    } else if (!separating && now - channel.lastTrafficNs < kTrafficWindowNs) {
        // The answer turn: a peer that answers at once has its frame complete
        // about a frame time after ours was confirmed. A timed wait would see
        // it tens of microseconds late (the wake-up), so while the application
        // waits for it, until a padded frame could have come, the worker stays
        // awake. Not once it came: the reader, woken, needs the channel lock,
        // which a spinning worker would take again before the reader runs.
        const int64_t turn = 8 * slice;  // two 8-byte frames at the nominal rate
        const bool answered = channel.lastReceivedNs >= channel.lastTrafficNs;
        if (channel.readersWaiting > 0 && !answered && now - channel.lastTrafficNs < turn)
            take(Kind::Spin, now + kSpinSliceNs);
        else take(Kind::Poll, now + slice);
    } else if (!separating && now - channel.lastReceivedNs < kTrafficWindowNs) {
        // A stream coming in: its frames are a frame time apart and are read
        // two at a time; what answers them (a flow control) goes out a pass
        // later at most. The frame that completes an ISO 15765 message or ends
        // its block is waited for exactly, and no poll may overshoot it where
        // waits end late (Windows).
        int64_t interval = std::clamp(2 * channel.lastReceivedWireNs, slice, 8 * slice);
        bool pollOvershoots = false;
        uint32_t frames = 0;
        if (channel.isIsoTp() && channel.mainEngine.framesBeforeReceptionTurn(frames)) {
            // The last frame was read up to a frame time after its end: one
            // frame fewer keeps the wake-up from coming after the turn.
            const int64_t turnNs = channel.lastReceivedNs + int64_t{frames - 1} * channel.lastReceivedWireNs;
            if (turnNs <= now) {
                interval = slice;  // due: looked for at the bus's pace
            } else {
                waitFor(Kind::Deadline, turnNs);
                pollOvershoots = now + std::max(interval, granularity) + margin >= turnNs;
            }
        }
        if (!pollOvershoots) take(Kind::Poll, now + interval);
    }
    if (channel.nextStatusPoll < plan.deadlineNs) plan.deadlineNs = std::max(channel.nextStatusPoll, now);
    return plan;
}

// Condition variable waits end at the deadline plus up to about the platform's
// granularity (with PreciseWaits held by the worker): Linux some tens of
// microseconds; Windows whole milliseconds, the wait rounded up to the next
// one and ending up to one more millisecond late, so nothing there may rely on
// a wait shorter than 1 ms. Hence:
//   - a known deadline is slept to until one granularity before it, and the
//     rest is spun away (on Windows every deadline within 2 ms is spun to);
//   - polling sleeps the slice where the platform can sleep about that short
//     (Linux) and spins it where it cannot (Windows: the traffic window then
//     costs a busy processor, the price of answering within a frame time);
//   - a wait for a confirmation may end late (the window covers it) and
//     never spins, nor does an idle wait.
// Spins run without the channel lock, so application threads go on meanwhile.
void waitForNextPass(Channel& channel, std::unique_lock<std::mutex>& held, const PassPlan& plan, int64_t now) {
    using Kind = PassPlan::Kind;
    const int64_t granularity = platform::sleepGranularityNs();
    int64_t sleep = 0;
    int64_t spinUntil = plan.deadlineNs;
    switch (plan.kind) {
    case Kind::Deadline: {
        const int64_t remaining = plan.deadlineNs - channelNowNs();
        if (remaining >= 2 * granularity) {
            sleep = remaining - granularity;
            if (granularity >= kMillisecondNs) sleep -= sleep % kMillisecondNs;  // counted in whole ones
        }
        break;
    }
    case Kind::Poll: {
        const int64_t slice = plan.deadlineNs - now;
        if (granularity <= 4 * slice) sleep = std::max(slice, granularity);
        spinUntil = channelNowNs() + slice;
        break;
    }
    case Kind::Expect: {
        // Late by the platform's granularity or more on a busy processor; the
        // window is sized by how late these wake-ups turn out. Never spun.
        sleep = std::max<int64_t>(plan.deadlineNs - channelNowNs(), 1);
        if (channel.signal.wait_for(held, std::chrono::nanoseconds(sleep)) == std::cv_status::timeout)
            channel.window.wokeLate(plan.deadlineNs, channelNowNs());
        return;
    }
    case Kind::Spin: break;
    case Kind::Idle:
        sleep = std::max<int64_t>((plan.deadlineNs - now + granularity - 1) / granularity * granularity, granularity);
        break;
    }
    if (sleep > 0) {
        channel.signal.wait_for(held, std::chrono::nanoseconds(sleep));
        return;
    }
    held.unlock();
    platform::pauseUntil(static_cast<uint64_t>(spinUntil));
    held.lock();
}

void yieldPass(std::unique_lock<std::mutex>& held) {
    held.unlock();
    std::this_thread::yield();
    held.lock();
}

}  // namespace qvj
