// When the worker looks again while frames are with the adapter.
#include <gtest/gtest.h>

#include "channel.h"
#include "pace.h"
#include "platform.h"
#include "worker.h"

namespace qvj {
namespace {

using Kind = PassPlan::Kind;

constexpr int64_t kNow = 1000000000;
constexpr int64_t kFrameNs = 230000;

void hand(Channel& channel, int frames, bool moreWaiting) {
    for (int i = 0; i < frames; ++i) {
        TransmitWindow::Entry e;
        e.sequence = static_cast<uint8_t>(i);
        e.wireNs = kFrameNs;
        (void)channel.window.add(e, kNow);
    }
    channel.window.holdBack(moreWaiting);
    channel.nextStatusPoll = kNow + 1000000000;
}

// An idle wait measures no lateness, so a window sized without it would stay
// too small to cover the next late wake-up, and so on.
TEST(PlanNextPass, AWaitForConfirmationsIsNeverIdleEvenWhenAsLong) {
    Channel channel(j2534::CAN, 0);
    hand(channel, 10, true);
    ASSERT_GT(channel.window.wakeNs(), kNow + kIdleWaitNs);
    const PassPlan plan = planNextPass(channel, kNow);
    EXPECT_EQ(plan.kind, Kind::Expect);
    EXPECT_EQ(plan.deadlineNs, kNow + kIdleWaitNs);
}

TEST(PlanNextPass, TheEndOfWhatTheWindowHoldsIsWaitedForExactly) {
    Channel channel(j2534::CAN, 0);
    const int64_t margin = 2 * platform::sleepGranularityNs();
    const int frames = static_cast<int>((margin + 2 * kIdleWaitNs) / kFrameNs) + 1;
    hand(channel, frames, false);
    const int64_t drained = kNow + frames * kFrameNs;
    // Far from it: the oldest confirmation, by an ordinary wait.
    PassPlan plan = planNextPass(channel, kNow);
    EXPECT_EQ(plan.kind, Kind::Expect);
    EXPECT_EQ(plan.deadlineNs, kNow + kFrameNs);
    // Nearer than a wait may end late: exactly then.
    plan = planNextPass(channel, drained - margin / 2);
    EXPECT_EQ(plan.kind, Kind::Deadline);
    EXPECT_EQ(plan.deadlineNs, drained);
}

}  // namespace
}  // namespace qvj
