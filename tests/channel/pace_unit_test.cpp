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
    hand(channel, 4, false);
    const int64_t margin = 2 * platform::sleepGranularityNs();
    const int64_t drained = kNow + 4 * kFrameNs;
    // Far from it: an ordinary wait, ending no later than a late one still meets it.
    PassPlan plan = planNextPass(channel, kNow);
    EXPECT_EQ(plan.kind, drained - kNow <= margin ? Kind::Deadline : Kind::Expect);
    EXPECT_LE(plan.deadlineNs, std::max(kNow + kFrameNs, drained - margin));
    // Near it: exactly then.
    plan = planNextPass(channel, drained - margin / 2);
    EXPECT_EQ(plan.kind, Kind::Deadline);
    EXPECT_EQ(plan.deadlineNs, drained);
}

}  // namespace
}  // namespace qvj
