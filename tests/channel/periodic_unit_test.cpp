// When a periodic message is due next, on a clock the test moves by hand: the
// phase is kept while messages go out about on time, the spacing once one went
// out late, so a late message is never followed by a burst.
#include <gtest/gtest.h>

#include <memory>

#include "channel.h"
#include "worker.h"

namespace qvj {
namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kStart = 1000 * kMs;

class PeriodicSchedule : public testing::Test {
protected:
    PeriodicEntry& start(uint32_t id, uint32_t intervalMs) {
        auto entry = std::make_shared<PeriodicEntry>();
        entry->id = id;
        entry->intervalMs = intervalMs;
        entry->nextDue = kStart;
        channel_.periodic.emplace(id, entry);
        return *entry;
    }
    // The worker's pass at `now` schedules; the job it made leaves the queue.
    size_t pass(int64_t now) {
        schedulePeriodic(channel_, now);
        size_t made = 0;
        while (!channel_.transmitQueue.empty()) {
            channel_.transmitQueue.pop();
            ++made;
        }
        return made;
    }

    Channel channel_{j2534::CAN, 0};
};

TEST_F(PeriodicSchedule, OnTimeKeepsThePhase) {
    PeriodicEntry& e = start(1, 5);
    int64_t due = kStart;
    for (int i = 0; i < 100; ++i) {
        const int64_t jitter = (i % 7) * 30000;  // up to 180 us late: no drift
        ASSERT_EQ(pass(due + jitter), 1u);
        due += 5 * kMs;
        EXPECT_EQ(e.nextDue, due) << "message " << i;
    }
}

// The review's case: a 5 ms message made 4.5 ms late was followed 0.5 ms later.
TEST_F(PeriodicSchedule, ALateMessageIsFollowedAFullIntervalLater) {
    const struct {
        uint32_t intervalMs;
        int64_t lateNs;
    } cases[] = {{5, 4500000}, {5, 1 * kMs}, {9, 7 * kMs}, {100, 60 * kMs}, {5, 12 * kMs}};
    uint32_t id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.intervalMs) + " ms, late by " + std::to_string(c.lateNs) + " ns");
        channel_.periodic.clear();
        PeriodicEntry& e = start(id++, c.intervalMs);
        const int64_t made = kStart + c.lateNs;
        ASSERT_EQ(pass(made), 1u);
        EXPECT_EQ(e.nextDue, made + c.intervalMs * kMs);
    }
}

// A job made on time that waited behind the frames with the adapter: the next
// one counts from when it was handed over.
TEST_F(PeriodicSchedule, AMessageHandedOverLateMovesTheNextOne) {
    PeriodicEntry& e = start(7, 5);
    ASSERT_EQ(pass(kStart), 1u);
    EXPECT_EQ(e.nextDue, kStart + 5 * kMs);
    periodicHandedOver(channel_, 7, kStart + 3 * kMs);
    EXPECT_EQ(e.nextDue, kStart + 8 * kMs);
    // Handed over about on time: the phase stays.
    ASSERT_EQ(pass(kStart + 8 * kMs), 1u);
    periodicHandedOver(channel_, 7, kStart + 8 * kMs + 100000);
    EXPECT_EQ(e.nextDue, kStart + 13 * kMs);
    // A message that is not ours, or no longer there, changes nothing.
    periodicHandedOver(channel_, 8, kStart + 20 * kMs);
    EXPECT_EQ(e.nextDue, kStart + 13 * kMs);
}

}  // namespace
}  // namespace qvj
