/*
 * Checks when frames leave and arrive on a bus that charges each one its time on the wire. Most
 * tests freeze the clock, queue frames, advance by a chosen number of microseconds and compare
 * timestamps exactly. The recurring 230 is the duration of a classic 8-byte frame with an 11-bit
 * identifier at 500 kbit/s, the default nominal rate of bitrate(). The last test leaves the clock
 * running, so it polls and accepts longer gaps.
 */
#include <chrono>
#include <thread>

#include "sim_fixture.h"

namespace qvsim_test {
namespace {

// Wire-timed bus with the adapter clock frozen: time moves only when the test
// moves it, so frame lengths come out exact.
class WireTimedTest : public SimTest {
  protected:
    // The base SetUp resets the bench, so the clock and bus settings must come after it.
    void SetUp() override {
        SimTest::SetUp();
        ASSERT_EQ(QVSIM_FreezeClock(1), 0);
        ASSERT_EQ(QVSIM_SetBusTiming("bus0", 1), 0);
    }
};

// One frame format with its rates and the expected distance between the ends of two such frames
// sent back to back.
struct LengthCase {
    const char* name;
    QvBitrate rates;
    uint32_t control;
    uint32_t identifier;
    uint32_t microseconds;  // from the frame's bits, stuff bits estimated
};

class FrameLength : public WireTimedTest, public testing::WithParamInterface<LengthCase> {};

TEST_P(FrameLength, BackToBackFramesAreSpacedByTheirLengthOnTheWire) {
    const LengthCase& c = GetParam();
    const QV_HANDLE sender = open(1, true, c.rates);
    const QV_HANDLE receiver = open(2, true, c.rates);
    // All three frames are queued while the clock stands still, so no idle time separates them.
    // The DLC in c.control, not the 64 bytes given, decides the frame's length.
    for (uint8_t i = 0; i < 3; ++i)
        ASSERT_EQ(write(sender, txRecord(c.identifier, c.control | sequence(i),
                                         std::vector<uint8_t>(64, 0x55))),
                  0u);
    // Enough for the longest case: 3 frames of 1196 us take 3588 us.
    ASSERT_EQ(QVSIM_AdvanceClock(10'000), 0);
    const auto confirmations = readAll(sender);
    const auto received = readAll(receiver);
    ASSERT_EQ(confirmations.size(), 3u);
    ASSERT_EQ(received.size(), 3u);
    // Differences between neighbours leave the start time out of the result. Sender and receiver
    // must carry the same timestamp for a frame.
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(confirmations[i].timestamp - confirmations[i - 1].timestamp, c.microseconds);
        EXPECT_EQ(received[i].timestamp, confirmations[i].timestamp);
        EXPECT_EQ(confirmations[i].control & kSequenceMask, sequence(static_cast<uint8_t>(i)));
    }
}

// Bits times bit time gives each figure: 115 bits at 2 us are 230 us, and at 1 us 115 us. With
// kBrs, 30 bits at 2 us plus 568 at 0.5 us make 60 + 284 = 344 us; without it, all 598 bits at 2
// us make 1196 us.
INSTANTIATE_TEST_SUITE_P(
    Frames, FrameLength,
    testing::Values(
        // 111 bits + 4 stuff bits: 5000 frames take 1.15 s at 500 kbit/s.
        LengthCase{"Classic11Bit8Bytes500k", bitrate(500, 2000), 8, 0x123, 230},
        LengthCase{"Classic11Bit8Bytes1M", bitrate(1000, 2000), 8, 0x123, 115},
        LengthCase{"Classic29Bit8Bytes500k", bitrate(500, 2000), kIde | 8, 0x17888636, 270},
        LengthCase{"Classic11BitEmpty500k", bitrate(500, 2000), 0, 0x123, 98},
        // 30 bits at 500 kbit/s, 568 bits at 2 Mbit/s.
        LengthCase{"Fd64BytesBrs", bitrate(500, 2000), kFdf | kBrs | 15, 0x123, 344},
        LengthCase{"Fd64BytesNoBrs", bitrate(500, 2000), kFdf | 15, 0x123, 1196}),
    [](const auto& info) { return std::string(info.param.name); });

// Built on SimTest, not WireTimedTest, because it needs the bus in its initial, instant state. An
// unknown bus yields an error code through the same return value as the setting.
TEST_F(SimTest, BusTimingReadsBackAsSet) {
    EXPECT_EQ(QVSIM_GetBusTiming("bus0"), 0);  // the test bench's bus is instant
    ASSERT_EQ(QVSIM_SetBusTiming("bus0", 1), 0);
    EXPECT_EQ(QVSIM_GetBusTiming("bus0"), 1);
    ASSERT_EQ(QVSIM_SetBusTiming("bus0", 0), 0);
    EXPECT_EQ(QVSIM_GetBusTiming("bus0"), 0);
    EXPECT_EQ(QVSIM_GetBusTiming("no-such-bus"), QVSIM_E_UNKNOWN);
}

TEST_F(WireTimedTest, NothingArrivesBeforeTheFrameHasLeftTheWire) {
    const QV_HANDLE sender = open(1);
    const QV_HANDLE receiver = open(2);
    const uint64_t start = QVSIM_Now();
    ASSERT_EQ(write(sender, txRecord(0x123, 8, std::vector<uint8_t>(8))), 0u);
    // One microsecond short of the frame's 230, so neither the confirmation nor the received frame
    // may be there yet.
    ASSERT_EQ(QVSIM_AdvanceClock(229), 0);
    EXPECT_TRUE(readAll(sender).empty());
    EXPECT_TRUE(readAll(receiver).empty());
    ASSERT_EQ(QVSIM_AdvanceClock(1), 0);
    const auto confirmation = readAll(sender);
    ASSERT_EQ(confirmation.size(), 1u);
    // The record's timestamp is compared in 32 bits, so the 64-bit clock value is narrowed to
    // match.
    EXPECT_EQ(confirmation[0].timestamp, static_cast<uint32_t>(start + 230));
    EXPECT_EQ(readAll(receiver).size(), 1u);
}

// Port a writes the even frames and b the odd ones, all at one frozen instant, so only the order
// of writing can decide the order on the bus.
TEST_F(WireTimedTest, FramesOfBothPortsQueueInTheOrderTheyWereWritten) {
    const QV_HANDLE a = open(1);
    const QV_HANDLE b = open(2);
    for (uint8_t i = 0; i < 6; ++i)
        ASSERT_EQ(write(i % 2 ? b : a, txRecord(0x100 + i, 1 | sequence(i), {i})), 0u);
    ASSERT_EQ(QVSIM_AdvanceClock(100'000), 0);
    // Each port reads its confirmations and the other's frames in bus order.
    for (const QV_HANDLE h : {a, b}) {
        const auto records = readAll(h);
        ASSERT_EQ(records.size(), 6u);
        for (uint8_t i = 0; i < 6; ++i) {
            EXPECT_EQ(records[i].identifier, 0x100u + i);
            // A port sees its own frames as confirmations and the other's as received. For a,
            // frame 0 compares false with false and gives a confirmation; frame 1 compares true
            // with false and gives a received frame.
            EXPECT_EQ(records[i].header, (i % 2 == 1) == (h == b) ? kConfirmation : kReceived);
            if (i > 0) {
                EXPECT_GT(records[i].timestamp, records[i - 1].timestamp);
            }
        }
    }
}

TEST_F(WireTimedTest, TransmitBufferFillsAndDrainsAsFramesLeave) {
    const QV_HANDLE h = open(1);
    open(2);
    uint32_t accepted = 0;
    // The limit of 1000 ends the loop should the buffer never report full.
    while (write(h, txRecord(0x123, 8, std::vector<uint8_t>(8))) == 0 && accepted < 1000)
        ++accepted;
    EXPECT_EQ(accepted, 128u);
    EXPECT_EQ(write(h, txRecord(0x123, 8, std::vector<uint8_t>(8))), QVSIM_ST_BUFFER_FULL);
    // One frame's time frees exactly one place: the next write fits and the one after is refused.
    // The frame being sent therefore counts among the 128.
    ASSERT_EQ(QVSIM_AdvanceClock(230), 0);  // the first frame is out
    EXPECT_EQ(write(h, txRecord(0x123, 8, std::vector<uint8_t>(8))), 0u);
    EXPECT_EQ(write(h, txRecord(0x123, 8, std::vector<uint8_t>(8))), QVSIM_ST_BUFFER_FULL);
}

TEST_F(WireTimedTest, ClearingTheTransmitBufferDropsUnsentFramesAndOthersMoveUp) {
    const QV_HANDLE a = open(1);
    const QV_HANDLE b = open(2);
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(write(a, txRecord(0x100, 8, std::vector<uint8_t>(8))), 0u);
    ASSERT_EQ(write(b, txRecord(0x200, 8, std::vector<uint8_t>(8))), 0u);
    // 100 us is less than the frame's 230, so the first frame is under way and survives the clear,
    // while the other three from a still wait.
    ASSERT_EQ(QVSIM_AdvanceClock(100), 0);  // the first frame is on the wire
    EXPECT_EQ(QV_ClearBufferEx(a, 0x2222), 0u);
    EXPECT_EQ(QV_ClearBufferEx(a, 0x2222), QVSIM_ST_NOT_SUPPORTED);
    ASSERT_EQ(QVSIM_AdvanceClock(10'000), 0);
    const auto seenByA = readAll(a);
    ASSERT_EQ(seenByA.size(), 2u);
    EXPECT_EQ(seenByA[0].header, kConfirmation);
    EXPECT_EQ(seenByA[1].identifier, 0x200u);
    // The frame from b moves up directly behind the first. Had the three dropped frames stayed,
    // the gap would be 4 x 230 = 920 us.
    EXPECT_EQ(seenByA[1].timestamp - seenByA[0].timestamp, 230u);
}

TEST_F(SimTest, WireTimedBusOnTheRunningClockDeliversEverythingInOrder) {
    ASSERT_EQ(QVSIM_SetBusTiming("bus0", 1), 0);
    EXPECT_EQ(QVSIM_SetBusTiming("nowhere", 1), QVSIM_E_UNKNOWN);
    const QV_HANDLE sender = open(1);
    const QV_HANDLE receiver = open(2);
    // Stays below the 128 places of the transmit buffer, so no write is refused however slowly the
    // bus drains, and the numbers fit the 8-bit sequence field.
    constexpr std::size_t kFrames = 100;
    for (std::size_t i = 0; i < kFrames; ++i)
        ASSERT_EQ(write(sender, txRecord(0x123, 8 | sequence(static_cast<uint8_t>(i)),
                                         std::vector<uint8_t>(8))),
                  0u)
            << i;
    std::vector<QvCanRecord> confirmations;
    // The frames need about 23 ms on the wire; the deadline merely keeps a stalled bus from
    // hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (confirmations.size() < kFrames && std::chrono::steady_clock::now() < deadline) {
        for (const auto& r : readAll(sender)) confirmations.push_back(r);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(confirmations.size(), kFrames);
    for (std::size_t i = 1; i < kFrames; ++i) {
        EXPECT_EQ(confirmations[i].control & kSequenceMask, sequence(static_cast<uint8_t>(i)));
        // At least 230, not exactly: on a running clock the bus may fall idle between two writes.
        EXPECT_GE(confirmations[i].timestamp - confirmations[i - 1].timestamp, 230u);
    }
    EXPECT_EQ(readAll(receiver).size(), kFrames);
}

}  // namespace
}  // namespace qvsim_test
