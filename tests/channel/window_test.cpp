// Several frames with the adapter at once, as a USB adapter that confirms late
// needs them: what the application sees stays what it saw with one. The
// adapter's clock is frozen where a test needs frames to stay unconfirmed;
// time then moves only when the test moves it.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "channel_fixture.h"

namespace qvj::test {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kLoopback = 0x03;
constexpr uint32_t kFrameUs = 230;  // an 8-byte 11-bit frame at 500 kbit/s

// Waits (generously) until `done` holds.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class Window : public ChannelTest {
protected:
    // Sender on port 1 with loopback, receiver on port 2; a wire-timed bus and
    // an adapter confirming `latencyUs` after the wire.
    void start(uint32_t latencyUs, bool frozen) {
        ASSERT_EQ(simulator().SetBusTiming("bus0", 1), 0);
        ASSERT_EQ(simulator().SetAdapterLatency(0, latencyUs, 0), 0);
        openBoth();
        tx_ = connect(device_, CAN);
        rx_ = connect(peerDevice_, CAN);
        passAll(rx_);
        ASSERT_EQ(setConfig(tx_, {{kLoopback, 1}}), STATUS_NOERROR) << lastError();
        if (frozen) {
            ASSERT_EQ(simulator().FreezeClock(1), 0);
        }
    }
    void TearDown() override {
        (void)simulator().FreezeClock(0);
        ChannelTest::TearDown();
    }

    // 8-byte frames: kFrameUs each on the wire.
    static PASSTHRU_MSG frame(uint32_t id) { return canMessage(CAN, id, {uint8_t(id), 1, 2, 3, 4, 5, 6, 7}); }
    void queue(uint32_t first, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i)
            ASSERT_EQ(write(tx_, frame(first + i), 0), STATUS_NOERROR) << lastError();
    }
    int64_t handed() const { return simulator().CallCount("QV_Write"); }
    // Several frames were handed over and none has left the frozen wire.
    void waitForSeveralInFlight() {
        ASSERT_TRUE(eventually([&] { return handed() >= 3; })) << "the worker kept one frame in flight";
        EXPECT_EQ(simulator().TransmittedCount(0, 1), 0u);
    }
    void runClock() { ASSERT_EQ(simulator().FreezeClock(0), 0); }

    std::vector<uint32_t> identifiers(const std::vector<PASSTHRU_MSG>& messages) {
        std::vector<uint32_t> ids;
        for (const auto& m : messages) ids.push_back(readBigEndian32(m.Data));
        return ids;
    }

    uint32_t tx_ = 0;
    uint32_t rx_ = 0;
};

TEST_F(Window, FramesInFlightAreConfirmedAndLoopedBackInWriteOrder) {
    start(1000, true);
    queue(0x100, 8);
    waitForSeveralInFlight();
    runClock();
    const auto looped = read(tx_, 8);
    const auto received = read(rx_, 8);
    std::vector<uint32_t> expected;
    for (uint32_t i = 0; i < 8; ++i) expected.push_back(0x100 + i);
    EXPECT_EQ(identifiers(looped), expected);
    EXPECT_EQ(identifiers(received), expected);
    for (size_t i = 0; i < looped.size(); ++i) {
        EXPECT_EQ(looped[i].RxStatus, TX_MSG_TYPE);
        if (i > 0) {
            EXPECT_GE(looped[i].Timestamp - looped[i - 1].Timestamp, kFrameUs) << i;  // one frame time apart on the wire
        }
        if (i < received.size()) {
            EXPECT_EQ(looped[i].Timestamp, received[i].Timestamp) << i;
        }
    }
}

TEST_F(Window, WriteWithTimeOutWaitsForItsOwnConfirmationBehindOthers) {
    start(1000, true);
    queue(0x100, 5);
    waitForSeveralInFlight();
    uint32_t n = 1;
    const PASSTHRU_MSG last = frame(0x1FF);
    EXPECT_EQ(provider().PassThruWriteMsgs(tx_, &last, &n, 200), ERR_TIMEOUT);
    EXPECT_EQ(lastError(), "Message has not completed on the bus; it remains queued");
    EXPECT_EQ(n, 0u);

    std::atomic<uint32_t> status{0xFFFF};
    std::thread writer([&] { status = write(tx_, frame(0x200), 10000); });
    // Moving the wire on frame by frame: the writer returns only once its own
    // frame, the seventh, was confirmed.
    for (int step = 0; step < 100 && status == 0xFFFF; ++step) {
        ASSERT_EQ(simulator().AdvanceClock(kFrameUs), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_GE(simulator().TransmittedCount(0, 1), 7u) << "returned before its frame left the wire";
    runClock();
    writer.join();
    EXPECT_EQ(status.load(), STATUS_NOERROR) << lastError();
    EXPECT_EQ(identifiers(read(rx_, 7)), (std::vector<uint32_t>{0x100, 0x101, 0x102, 0x103, 0x104, 0x1FF, 0x200}));
}

// What ends the frames the adapter holds, and what a writer waiting behind them
// is told: the channel's state when it looks first, else its job's end.
constexpr const char* kJobEnded = "Message transmission failed or was cancelled";

struct EndCase {
    const char* name;
    std::function<void(Window&, uint32_t tx, uint32_t device)> end;
    uint32_t status;
    const char* text;
};

class WindowEnd : public Window, public testing::WithParamInterface<EndCase> {};

TEST_P(WindowEnd, EveryFrameInFlightEndsAndTheWaitingWriterReturns) {
    const EndCase& c = GetParam();
    start(1000, true);
    queue(0x100, 2);
    std::atomic<uint32_t> status{0xFFFF};
    std::string text;
    std::thread writer([&] {
        status = write(tx_, frame(0x200), 20000);
        text = lastError();
    });
    // The window takes three frames at least: once the writer's, the third, is
    // with the adapter, the writer is inside its call waiting for it.
    EXPECT_TRUE(eventually([&] { return handed() >= 3; })) << "the writer's frame was not handed over";
    EXPECT_EQ(simulator().TransmittedCount(0, 1), 0u);
    EXPECT_EQ(status.load(), 0xFFFFu) << "the writer returned before the end";
    const auto start = Clock::now();
    c.end(*this, tx_, device_);
    writer.join();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << "waited for its deadline";
    EXPECT_EQ(status.load(), c.status);
    EXPECT_TRUE(text == c.text || text == kJobEnded) << text;
    runClock();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // No frame ended as sent: nothing is looped back.
    if (c.status != ERR_INVALID_CHANNEL_ID && c.status != ERR_DEVICE_NOT_CONNECTED) {
        EXPECT_TRUE(read(tx_, 1, 100).empty());
        // Transmission goes on with a fresh frame, whatever the cleared ones left behind.
        (void)simulator().SetPortStatus(0, 1, std::array<uint8_t, 8>{}.data());
        uint32_t s = ERR_TIMEOUT;
        for (int i = 0; i < 50 && s != STATUS_NOERROR; ++i) s = write(tx_, frame(0x300), 1000);
        EXPECT_EQ(s, STATUS_NOERROR) << lastError();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, WindowEnd,
    testing::Values(
        EndCase{"ClearTxBuffer",
                [](Window&, uint32_t tx, uint32_t) {
                    EXPECT_EQ(provider().PassThruIoctl(tx, CLEAR_TX_BUFFER, nullptr, nullptr), STATUS_NOERROR);
                },
                ERR_TIMEOUT, kJobEnded},
        EndCase{"Disconnect",
                [](Window&, uint32_t tx, uint32_t) { EXPECT_EQ(provider().PassThruDisconnect(tx), STATUS_NOERROR); },
                ERR_INVALID_CHANNEL_ID, "Channel is disconnected"},
        EndCase{"Close",
                [](Window&, uint32_t, uint32_t device) { EXPECT_EQ(provider().PassThruClose(device), STATUS_NOERROR); },
                ERR_INVALID_CHANNEL_ID, "Channel is disconnected"},
        EndCase{"Unplug", [](Window&, uint32_t, uint32_t) { EXPECT_EQ(simulator().SetPlugged(0, 0), 0); },
                ERR_DEVICE_NOT_CONNECTED, "Device connection was lost; close and reopen"},
        EndCase{"BusOff",
                [](Window&, uint32_t, uint32_t) {
                    const uint8_t errorState[8] = {1};
                    EXPECT_EQ(simulator().SetPortStatus(0, 1, errorState), 0);
                },
                ERR_TIMEOUT, kJobEnded}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Window, FullAdapterBufferHoldsFramesBackWithoutAnError) {
    ASSERT_EQ(simulator().LoadBench(R"({"adapters":[{"uid":"00112233445566778899AABB","model":"m","serial":"s",
        "vid":1,"pid":2,"latency_us":1000,"tx_buffer":2,
        "ports":[{"number":1,"capabilities":6},{"number":2,"capabilities":6}]}],
        "buses":[{"name":"bus0","timing":"wire","nodes":[]}]})"),
              0);
    ports_ = simulator().ports();
    start(1000, false);
    ASSERT_EQ(simulator().FailNext("QV_Write", 0x81, 3), 0);
    constexpr uint32_t kFrames = 150;
    for (uint32_t i = 0; i < kFrames;) {
        const uint32_t s = write(tx_, canMessage(CAN, 0x100 + (i & 0xFF), {uint8_t(i)}), 0);
        if (s == STATUS_NOERROR) {
            ++i;
        } else {
            ASSERT_EQ(s, ERR_BUFFER_FULL) << lastError();  // the transmit queue, never the adapter's buffer
        }
    }
    const auto received = read(rx_, kFrames, 10000);
    ASSERT_EQ(received.size(), kFrames) << lastError();
    for (uint32_t i = 0; i < kFrames; ++i) EXPECT_EQ(received[i].Data[4], uint8_t(i)) << i;
    EXPECT_GT(handed(), int64_t{kFrames} + 3) << "the full buffer was never met";
}

// The adapter confirmed a later frame: the earlier one left the wire before it
// though its own confirmation got lost. One whose confirmation never comes,
// with nothing after it, is given up after the bound; the others are sent.
TEST_F(Window, LostConfirmationAmongSeveral) {
    start(500, true);
    queue(0x100, 3);
    waitForSeveralInFlight();
    ASSERT_EQ(simulator().SetConfirmationDelay(0, 1, -1), 0);  // the first frame's is lost
    ASSERT_EQ(simulator().AdvanceClock(kFrameUs), 0);
    ASSERT_EQ(simulator().SetConfirmationDelay(0, 1, 0), 0);
    runClock();
    const auto looped = read(tx_, 3, 500);  // well before the bound
    EXPECT_EQ(identifiers(looped), (std::vector<uint32_t>{0x100, 0x101, 0x102}));

    ASSERT_EQ(simulator().FreezeClock(1), 0);
    queue(0x200, 2);
    std::atomic<uint32_t> status{0xFFFF};
    std::string text;
    std::thread writer([&] {
        status = write(tx_, frame(0x202), 20000);
        text = lastError();
    });
    ASSERT_TRUE(eventually([&] { return handed() >= 6; }));
    ASSERT_EQ(simulator().AdvanceClock(2 * kFrameUs), 0);      // two left the wire, their confirmations coming
    ASSERT_EQ(simulator().SetConfirmationDelay(0, 1, -1), 0);  // the third's never comes
    runClock();
    const auto start = Clock::now();
    writer.join();
    EXPECT_EQ(status.load(), ERR_TIMEOUT);
    EXPECT_EQ(text, kJobEnded);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(identifiers(read(tx_, 2)), (std::vector<uint32_t>{0x200, 0x201}));
    EXPECT_GE(simulator().CallCount("QV_ClearBufferEx"), 1);
    ASSERT_EQ(simulator().SetConfirmationDelay(0, 1, 0), 0);
    EXPECT_EQ(write(tx_, frame(0x300), 5000), STATUS_NOERROR) << lastError();
}

// The ECU's STmin read off the wire: every consecutive frame starts no sooner
// than STmin after the end of the one before, whatever the adapter's latency.
class WindowStmin : public ChannelTest, public testing::WithParamInterface<std::tuple<uint32_t, uint32_t>> {};

TEST_P(WindowStmin, ConsecutiveFramesKeepTheEcusSeparationOnTheWire) {
    const auto [latencyUs, stMin] = GetParam();
    const uint32_t stMinUs = stMin <= 0x7F ? stMin * 1000 : (stMin - 0xF0) * 100;
    ASSERT_EQ(simulator().SetBusTiming("bus0", 1), 0);
    ASSERT_EQ(simulator().SetAdapterLatency(0, latencyUs, 0), 0);
    const NodeIsoTpSettings ecu{0, stMin, 0, 8};
    ASSERT_EQ(simulator().SetNodeIsoTp("bus0", 0, &ecu), 0);
    const uint32_t device = open(uid(0).c_str());
    const uint32_t channel = connect(device, ISO15765);
    flowControlFilter(channel, ISO15765, 0x7E8, 0x7E0, ISO15765_FRAME_PAD);
    Bytes request(300, 0xA5);
    request[0] = 0x36;
    request[1] = 0x01;
    ASSERT_EQ(write(channel, canMessage(ISO15765, 0x7E0, request, ISO15765_FRAME_PAD), 10000), STATUS_NOERROR)
        << lastError();

    const uint32_t sent = simulator().TransmittedCount(0, 1);
    ASSERT_GE(sent, 43u);  // first frame and 42 consecutive frames
    uint32_t previousEnd = 0;
    uint32_t consecutive = 0;
    for (uint32_t i = 0; i < sent; ++i) {
        NativeCanRecord r{};
        ASSERT_EQ(simulator().GetTransmitted(0, 1, i, &r), 0);
        if ((r.data[0] & 0xF0) == 0x20) {
            if (consecutive++ > 0) {
                EXPECT_GE(r.timestamp - kFrameUs - previousEnd, stMinUs) << "consecutive frame " << consecutive;
            }
        }
        previousEnd = r.timestamp;
    }
    EXPECT_EQ(consecutive, 42u);
}

// A periodic message beside a segmented transfer: its frame may go out while
// the ECU's flow control is still on the wire and so start later than the
// worker could tell, and a consecutive frame queued behind it ends later too.
// STmin between a block's consecutive frames holds all the same. Asserted is
// the protocol's minimum gap read off the simulated wire, a correctness
// property, not a speed; the transfers may take as long as they take.
TEST_F(ChannelTest, StminHoldsWithAPeriodicMessageBesideTheBlocks) {
    constexpr uint32_t kStmin = 0xF1;  // 100 us
    constexpr uint32_t kStminUs = 100;
    constexpr uint32_t kTransfers = 1000;
    constexpr uint32_t kSlowFrameUs = 4 * kFrameUs;
    ASSERT_EQ(simulator().SetBusTiming("bus0", 1), 0);
    ASSERT_EQ(simulator().SetAdapterLatency(0, 0, 0), 0);
    const NodeIsoTpSettings ecu{2, kStmin, 0, 8};  // a flow control every two frames
    ASSERT_EQ(simulator().SetNodeIsoTp("bus0", 0, &ecu), 0);
    const uint32_t device = open(uid(0).c_str());
    // 125 kbit/s: a frame lasts 920 us, so a periodic frame that waits behind
    // the ECU's flow control still occupies the wire when the block's first
    // frame is handed over, whatever the worker's own delays.
    const uint32_t channel = connect(device, ISO15765, 0, 125000);
    flowControlFilter(channel, ISO15765, 0x7E8, 0x7E0, ISO15765_FRAME_PAD);
    const PASSTHRU_MSG testerPresent = canMessage(ISO15765, 0x7DF, {0x3E, 0x80}, ISO15765_FRAME_PAD);
    uint32_t periodicId = 0;
    ASSERT_EQ(provider().PassThruStartPeriodicMsg(channel, &testerPresent, &periodicId, 5), STATUS_NOERROR)
        << lastError();
    Bytes request(40, 0x5A);  // a first frame and five consecutive frames: three blocks
    request[0] = 0x36;
    request[1] = 0x01;
    const PASSTHRU_MSG message = canMessage(ISO15765, 0x7E0, request, ISO15765_FRAME_PAD);

    uint32_t next = simulator().TransmittedCount(0, 1);
    uint32_t checked = 0, short_ = 0, periodicBetween = 0, firstBehindPeriodic = 0;
    uint32_t periodicEnd = 0;
    for (uint32_t t = 0; t < kTransfers; ++t) {
        ASSERT_EQ(write(channel, message, 10000), STATUS_NOERROR) << "transfer " << t << ": " << lastError();
        (void)read(channel, 16, 0);  // the answers and indications, kept from piling up
        const uint32_t sent = simulator().TransmittedCount(0, 1);
        uint32_t consecutive = 0;
        uint32_t previousCfEnd = 0;
        bool previousWasPeriodic = false;
        bool periodicSinceCf = false;
        for (; next < sent; ++next) {
            NativeCanRecord r{};
            ASSERT_EQ(simulator().GetTransmitted(0, 1, next, &r), 0);
            if (r.identifier == 0x7DF) {
                periodicSinceCf = true;
                previousWasPeriodic = true;
                periodicEnd = r.timestamp;
                continue;
            }
            // The case that matters: a block's first frame right behind a periodic frame.
            if ((r.data[0] & 0xF0) == 0x20 && consecutive % 2 == 0 && previousWasPeriodic &&
                r.timestamp - kSlowFrameUs == periodicEnd)
                ++firstBehindPeriodic;
            if ((r.data[0] & 0xF0) != 0x20) {
                consecutive = 0;
                continue;
            }
            ++consecutive;
            // The second frame of each block of two follows the first within the block.
            if (consecutive % 2 == 0) {
                const uint32_t gap = r.timestamp - kSlowFrameUs - previousCfEnd;
                ++checked;
                if (gap < kStminUs) {
                    ++short_;
                    ADD_FAILURE() << "transfer " << t << ", consecutive frame " << consecutive << ": " << gap
                                  << " us after the one before" << (previousWasPeriodic ? " (periodic between)" : "");
                }
                if (periodicSinceCf) ++periodicBetween;
            }
            previousCfEnd = r.timestamp;
            periodicSinceCf = false;
            previousWasPeriodic = false;
        }
    }
    EXPECT_EQ(short_, 0u) << "of " << checked << " gaps";
    EXPECT_EQ(checked, 2 * kTransfers);
    EXPECT_EQ(provider().PassThruStopPeriodicMsg(channel, periodicId), STATUS_NOERROR);
    RecordProperty("gaps_checked", static_cast<int>(checked));
    RecordProperty("periodic_between", static_cast<int>(periodicBetween));
    RecordProperty("first_behind_periodic", static_cast<int>(firstBehindPeriodic));
}

INSTANTIATE_TEST_SUITE_P(Latencies, WindowStmin,
                         testing::Combine(testing::Values(0u, 250u, 1000u), testing::Values(0xF5u, 0x01u)),
                         [](const auto& info) {
                             return "Latency" + std::to_string(std::get<0>(info.param)) + "us_Stmin" +
                                    std::to_string(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace qvj::test
