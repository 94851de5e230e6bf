/*
 * Exercises a bounded queue of log events that refuses a new event when its slots are full or when
 * the current 1000 ms window has spent its allowance. Events enter through push, which pairs
 * reserve with commit, and leave through drain, which repeats take until nothing is left. Ticks
 * are passed in as plain numbers, so the tests move time without waiting. Several tests drain or
 * advance the tick first, so that one of the two limits alone can explain a refusal.
 */
#include "event_ring.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace qvj::diagnostic {
namespace {

constexpr uint32_t kStart = 10000;

// Puts an event numbered `a` at tick `now`; false when refused.
bool push(EventRing& ring, uint32_t now, uint32_t a) {
    // A null slot means refusal, and then commit must not run. Otherwise the entry is filled in
    // place before commit makes it count.
    LogEntry* slot = ring.reserve(now);
    if (slot == nullptr) return false;
    slot->a = a;
    ring.commit();
    return true;
}

std::vector<uint32_t> drain(EventRing& ring, uint32_t batch) {
    std::vector<uint32_t> out;
    std::vector<LogEntry> buffer(batch);
    while (const uint32_t n = ring.take(buffer.data(), batch)) {
        for (uint32_t i = 0; i < n; ++i) out.push_back(buffer[i].a);
    }
    return out;
}

class EventRingTest : public ::testing::Test {
  protected:
    std::unique_ptr<EventRing> ring = std::make_unique<EventRing>();
};

TEST_F(EventRingTest, AcceptsUpToCapacityThenRefuses) {
    for (uint32_t i = 0; i < EventRing::kCapacity; ++i) ASSERT_TRUE(push(*ring, kStart, i)) << i;
    EXPECT_FALSE(push(*ring, kStart, 999));
    EXPECT_EQ(ring->count(), EventRing::kCapacity);
}

TEST_F(EventRingTest, FullRingRefusesEvenInANewWindow) {
    for (uint32_t i = 0; i < EventRing::kCapacity; ++i) ASSERT_TRUE(push(*ring, kStart, i));
    // The later tick rules out a spent window, so lack of room is what refuses this event.
    EXPECT_FALSE(push(*ring, kStart + 5000, 999));
}

TEST_F(EventRingTest, WindowAllowanceHoldsWhileTheRingEmpties) {
    for (uint32_t i = 0; i < EventRing::kWindowLimit; ++i) ASSERT_TRUE(push(*ring, kStart + i, i));
    // Emptying the ring leaves the window's allowance as the one possible cause of the next
    // refusal.
    EXPECT_EQ(drain(*ring, 32).size(), EventRing::kWindowLimit);
    EXPECT_FALSE(push(*ring, kStart + 999, 1));
    EXPECT_EQ(ring->count(), 0u);
}

TEST_F(EventRingTest, WindowOpensAgainAfter1000Ms) {
    for (uint32_t i = 0; i < EventRing::kWindowLimit; ++i) ASSERT_TRUE(push(*ring, kStart, i));
    (void)drain(*ring, 32);
    EXPECT_FALSE(push(*ring, kStart + 999, 1));
    EXPECT_TRUE(push(*ring, kStart + 1000, 2));
    EXPECT_EQ(ring->windowCount(), 1u);
}

TEST_F(EventRingTest, RefusedEventsDoNotUseTheAllowance) {
    for (uint32_t i = 0; i < EventRing::kCapacity; ++i) ASSERT_TRUE(push(*ring, kStart, i));
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(push(*ring, kStart + 2000, 0));
    // The refused attempts opened a window but spent none of it.
    EXPECT_EQ(ring->windowCount(), 0u);
}

TEST_F(EventRingTest, WindowSurvivesTheTickCountWrapping) {
    const uint32_t nearWrap = 0xFFFFFF00u;
    for (uint32_t i = 0; i < EventRing::kWindowLimit; ++i) ASSERT_TRUE(push(*ring, nearWrap, i));
    (void)drain(*ring, 32);
    // Unsigned subtraction gives the true age across the wrap: 0xF4 - 0xFFFFFF00 is 500 modulo
    // 2^32.
    EXPECT_FALSE(push(*ring, nearWrap + 500, 1));  // wrapped to 0xF4, 500 ms later
    EXPECT_TRUE(push(*ring, nearWrap + 1000, 2));  // wrapped, 1000 ms later
}

TEST_F(EventRingTest, TakesOldestFirstInBatchesAcrossTheWrap) {
    // Move the head away from slot 0 so the contents wrap around the end.
    for (uint32_t i = 0; i < 100; ++i) ASSERT_TRUE(push(*ring, kStart, i));
    EXPECT_EQ(drain(*ring, 32).size(), 100u);
    std::vector<uint32_t> expected;
    // These 28 share the window of the 100 drained above, which makes 128 accepted at kStart. The
    // next 100 therefore need a later tick.
    for (uint32_t i = 0; i < 28; ++i) {
        ASSERT_TRUE(push(*ring, kStart, 1000 + i));
        expected.push_back(1000 + i);
    }
    for (uint32_t i = 0; i < 100; ++i) {
        ASSERT_TRUE(push(*ring, kStart + 1000, 2000 + i));  // a fresh window
        expected.push_back(2000 + i);
    }
    EXPECT_FALSE(push(*ring, kStart + 1000, 0));
    LogEntry batch[32];
    // The first batch holds 1000 to 1027 and then 2000 to 2003, which leaves 128 - 32 = 96.
    EXPECT_EQ(ring->take(batch, 32), 32u);
    EXPECT_EQ(batch[0].a, 1000u);
    EXPECT_EQ(ring->count(), 96u);
    std::vector<uint32_t> taken;
    for (const LogEntry& e : batch) taken.push_back(e.a);
    for (uint32_t a : drain(*ring, 32)) taken.push_back(a);
    EXPECT_EQ(taken, expected);
    EXPECT_EQ(ring->take(batch, 32), 0u);
}

}  // namespace
}  // namespace qvj::diagnostic
