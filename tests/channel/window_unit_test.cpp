// The transmit window's own arithmetic, driven by hand: how it sizes itself
// from the lag it measures, moves predictions by what the wire reports, backs
// off from a full adapter and decides when the worker looks again.
#include <gtest/gtest.h>

#include <algorithm>

#include "window.h"

namespace qvj {
namespace {

constexpr int64_t kFrameNs = 230000;
constexpr int64_t kUs = 1000;

TransmitWindow::Entry frame(uint8_t sequence) {
    TransmitWindow::Entry e;
    e.sequence = sequence;
    e.wireNs = kFrameNs;
    return e;
}

// Keeps `w` full from t = 0 and confirms each frame `lagNs` after its end,
// reading at `readEveryNs`; returns the time the last of `frames` was handed.
int64_t stream(TransmitWindow& w, int64_t lagNs, int64_t readEveryNs, int frames) {
    uint8_t sequence = 0;
    int handed = 0;
    int64_t lastHanded = 0;
    for (int64_t now = 0; handed < frames || !w.empty(); now += readEveryNs) {
        while (!w.empty() && w.front().endNs + lagNs <= now) {
            int64_t end = 0;
            (void)w.confirmFront(static_cast<uint32_t>(w.front().endNs / kUs), end);
        }
        w.afterRead(now);
        while (handed < frames && w.hasRoom(now)) {
            (void)w.add(frame(sequence++), now);
            lastHanded = now;
            ++handed;
        }
    }
    return lastHanded;
}

TEST(TransmitWindow, CoversTheMeasuredLagAndNoMore) {
    for (const int64_t lagUs : {0, 125, 1000}) {
        TransmitWindow w;
        const int64_t lastHanded = stream(w, lagUs * kUs, 20 * kUs, 400);
        // Read every 20 us the wire never waited: 400 frames took their wire time.
        EXPECT_LE(lastHanded, 400 * kFrameNs) << lagUs;
        EXPECT_GE(w.lagNs(), lagUs * kUs) << lagUs;
        EXPECT_LE(w.lagNs(), lagUs * kUs + kFrameNs) << lagUs;
        const auto needed = static_cast<size_t>((lagUs * kUs + kFrameNs) / kFrameNs);
        EXPECT_GE(w.limit(), needed + 1) << lagUs;
        EXPECT_LE(w.limit(), needed + 4) << lagUs;
    }
}

TEST(TransmitWindow, WireSpacingLongerThanPredictedMovesTheFramesBehind) {
    TransmitWindow w;
    for (uint8_t i = 0; i < 3; ++i) (void)w.add(frame(i), 0);
    EXPECT_EQ(w.at(2).endNs, 3 * kFrameNs);
    int64_t end = 0;
    (void)w.confirmFront(230, end);
    // The second ended 100 us later than the wire time after the first says.
    (void)w.confirmFront(230 + 230 + 100, end);
    EXPECT_EQ(end, 2 * kFrameNs + 100 * kUs);
    EXPECT_EQ(w.front().endNs, 3 * kFrameNs + 100 * kUs);
    // Shorter than predicted moves nothing: the prediction stays on the safe side.
    (void)w.confirmFront(230 + 230 + 100 + 200, end);
    EXPECT_EQ(end, 3 * kFrameNs + 100 * kUs);
    EXPECT_EQ(w.find(2), w.size());
}

TEST(TransmitWindow, FullAdapterCapsTheWindowUntilConfirmationsMakeRoom) {
    TransmitWindow w;
    for (uint8_t i = 0; i < 2; ++i) (void)w.add(frame(i), 0);
    w.adapterFull(0, kFrameNs);
    EXPECT_EQ(w.limit(), 2u);
    EXPECT_FALSE(w.hasRoom(0));
    int64_t end = 0;
    (void)w.confirmFront(230, end);
    EXPECT_TRUE(w.hasRoom(kFrameNs));
    // Refused with nothing of ours in flight: wait a while all the same.
    TransmitWindow empty;
    empty.adapterFull(0, 0);
    EXPECT_FALSE(empty.hasRoom(50 * kUs));
    EXPECT_TRUE(empty.hasRoom(kFrameNs));
}

TEST(TransmitWindow, WakesWhenTheWireIsAboutToRunDryOrTheOldestIsDue) {
    TransmitWindow w;
    for (uint8_t i = 0; i < 6; ++i) (void)w.add(frame(i), 0);
    w.holdBack(false);
    EXPECT_EQ(w.wakeNs(), kFrameNs);  // the oldest confirmation, no lag measured yet
    w.holdBack(true);
    EXPECT_EQ(w.wakeNs(), 6 * kFrameNs - kFrameNs);  // a frame before the wire runs dry
    w.wokeLate(0, 300 * kUs);
    EXPECT_EQ(w.wakeNs(), 6 * kFrameNs - kFrameNs - 300 * kUs);
}

TEST(TransmitWindow, DrainsAtTheLastConfirmationOnlyWhenNothingWaitsForRoom) {
    TransmitWindow w;
    for (uint8_t i = 0; i < 3; ++i) (void)w.add(frame(i), 0);
    int64_t drained = 0;
    w.holdBack(true);
    EXPECT_FALSE(w.drainedNs(drained));
    w.holdBack(false);
    ASSERT_TRUE(w.drainedNs(drained));
    EXPECT_EQ(drained, 3 * kFrameNs);
}

// Windows wake-ups come up to two milliseconds late; a window covering only one
// lets the wire idle after every one of them.
TEST(TransmitWindow, CoversLateWakeUpsUpToItsPlatformsBound) {
    for (const int64_t coveredUs : {1000, 2000}) {
        TransmitWindow w(coveredUs * kUs);
        (void)w.add(frame(0), 0);
        w.wokeLate(0, 1800 * kUs);
        const int64_t covered = std::min<int64_t>(1800, coveredUs) * kUs;
        EXPECT_EQ(w.limit(), static_cast<size_t>((covered + kFrameNs) / kFrameNs) + 3) << coveredUs;
    }
}

TEST(RecentMaximum, ForgetsASpikeOnlyAfterManyLooseSamples) {
    RecentMaximum m;
    m.add(100);
    m.add(5000);
    EXPECT_EQ(m.value(), 5000);
    for (int i = 0; i < 15; ++i) m.unconfirmed();
    EXPECT_EQ(m.value(), 5000);
    m.unconfirmed();
    EXPECT_LT(m.value(), 5000);
    for (int i = 0; i < 16; ++i) m.add(100);
    EXPECT_EQ(m.value(), 100);
}

}  // namespace
}  // namespace qvj
