// Periodic messages: limits, scheduling without bursts, stop and clear.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "config_fixture.h"

namespace qvj::test {
namespace {

using Periodic = ConfigTest;

// Starts a periodic message and returns the status; the new ID arrives through the last argument.
// Note that the interval comes before the ID here, the reverse of the export's order.
uint32_t startPeriodic(uint32_t channel, const PASSTHRU_MSG& m, uint32_t interval, uint32_t& id) {
    return provider().PassThruStartPeriodicMsg(channel, &m, &id, interval);
}

// Walks through the interval bounds, the limit of ten messages and the freeing of a slot by a
// stop.
TEST_F(Periodic, IntervalsAndLimits) {
    const uint32_t device = open(uid(0).c_str());
    const uint32_t channel = connect(device, CAN);
    const PASSTHRU_MSG m = canMessage(CAN, 0x100, {1});
    uint32_t id = 0;
    // One below and one above the accepted range; both edges, 5 and 65535, are used in the loop
    // that follows.
    for (uint32_t bad : {4u, 65536u}) {
        EXPECT_EQ(startPeriodic(channel, m, bad, id), ERR_INVALID_TIME_INTERVAL);
        EXPECT_EQ(lastError(), "Periodic interval must be 5..65535 ms");
    }
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < 10; ++i) {
        // Only the first message runs at the shortest interval. The others use the longest, about
        // 65 seconds, which keeps repeats off the bus during the test.
        ASSERT_EQ(startPeriodic(channel, m, i == 0 ? 5 : 65535, id), STATUS_NOERROR) << lastError();
        ids.push_back(id);
    }
    EXPECT_EQ(startPeriodic(channel, m, 100, id), ERR_EXCEEDED_LIMIT);
    EXPECT_EQ(lastError(), "Periodic message limit reached");
    // The variable still held the tenth message's ID, so 0 shows that a failed start clears it.
    EXPECT_EQ(id, 0u);
    ASSERT_EQ(provider().PassThruStopPeriodicMsg(channel, ids[3]), STATUS_NOERROR);
    // The ID is gone after the first stop, and the slot it held lets the next start succeed.
    EXPECT_EQ(provider().PassThruStopPeriodicMsg(channel, ids[3]), ERR_INVALID_MSG_ID);
    EXPECT_EQ(lastError(), "Unknown periodic message");
    ASSERT_EQ(startPeriodic(channel, m, 100, id), STATUS_NOERROR);
    // The new message fills the freed slot but gets a fresh, higher ID, so an old ID cannot reach
    // it.
    EXPECT_GT(id, ids.back());
    EXPECT_EQ(provider().PassThruStartPeriodicMsg(channel, nullptr, &id, 100), ERR_NULL_PARAMETER);
    EXPECT_EQ(lastError(), "Missing periodic message/output");
}

// Tries the payload sizes on either side of the single-frame limit.
TEST_F(Periodic, IsoTpMessagesMustFitOneFrame) {
    const uint32_t device = open(uid(0).c_str());
    const uint32_t channel = connect(device, ISO15765);
    uint32_t id = 0;
    // A flow-control filter addresses 0x7E0, so only the single-frame rule can refuse.
    PASSTHRU_MSG mask = canMessage(ISO15765, 0xFFFFFFFF, {});
    // The full mask makes this match 0x7E8 exactly, the ID of the answering side, paired with
    // 0x7E0 for sending.
    PASSTHRU_MSG pattern = canMessage(ISO15765, 0x7E8, {});
    PASSTHRU_MSG flowControl = canMessage(ISO15765, 0x7E0, {});
    ASSERT_EQ(provider().PassThruStartMsgFilter(channel, FLOW_CONTROL_FILTER, &mask, &pattern, &flowControl, &id),
              STATUS_NOERROR)
        << lastError();
    // A classic frame has 8 bytes and ISO-TP spends one on the length, so 7 data bytes fit and 8
    // would need several frames.
    const PASSTHRU_MSG seven = canMessage(ISO15765, 0x7E0, {1, 2, 3, 4, 5, 6, 7});
    const PASSTHRU_MSG eight = canMessage(ISO15765, 0x7E0, {1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(startPeriodic(channel, seven, 100, id), STATUS_NOERROR) << lastError();
    EXPECT_EQ(startPeriodic(channel, eight, 100, id), ERR_INVALID_MSG);
    EXPECT_EQ(lastError(), "Periodic ISO-TP messages must fit in a single frame");
}

// Reads the repeated message on the second adapter port to show that it really reaches the bus.
TEST_F(Periodic, SentAtOnceThenEveryIntervalOnThePeer) {
    openBoth();
    const uint32_t tx = connect(device_, CAN);
    const uint32_t rx = connect(peerDevice_, CAN);
    passAll(rx);
    uint32_t id = 0;
    ASSERT_EQ(startPeriodic(tx, canMessage(CAN, 0x321, {9}), 20, id), STATUS_NOERROR);
    // At 20 ms apart with the first sent at once, the fifth is due after about 80 ms; the 3000 ms
    // leave room for a slow machine.
    const auto got = read(rx, 5, 3000);
    ASSERT_EQ(got.size(), 5u) << lastError();
    for (const auto& m : got) EXPECT_EQ(readBigEndian32(m.Data), 0x321u);
    ASSERT_EQ(provider().PassThruStopPeriodicMsg(tx, id), STATUS_NOERROR);
}

// A message whose last frame is still unconfirmed must not queue another one when its interval
// comes round.
TEST_F(Periodic, NeverTwoJobsOfOneMessage) {
    const uint32_t device = open(uid(0).c_str());
    const uint32_t channel = connect(device, CAN);
    ASSERT_EQ(simulator().SetConfirmationDelay(0, 1, -1), 0);
    uint32_t id = 0;
    const uint32_t before = simulator().TransmittedCount(0, 1);
    ASSERT_EQ(startPeriodic(channel, canMessage(CAN, 0x321, {9}), 5, id), STATUS_NOERROR);
    // 200 ms cover some 40 intervals of 5 ms, so frames piling up would be plain in the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(simulator().TransmittedCount(0, 1), before + 1);  // the unconfirmed one only
    ASSERT_EQ(provider().PassThruIoctl(channel, CLEAR_PERIODIC_MSGS, nullptr, nullptr), STATUS_NOERROR) << lastError();
    EXPECT_EQ(provider().PassThruStopPeriodicMsg(channel, id), ERR_INVALID_MSG_ID);
    // The cleared periodic job no longer blocks application writes.
    ASSERT_EQ(simulator().SetConfirmationDelay(0, 1, 0), 0);
    // With confirmations back on, this write succeeds only if the job left by the periodic message
    // is out of the way.
    EXPECT_EQ(write(channel, canMessage(CAN, 0x100, {1})), STATUS_NOERROR) << lastError();
}

// A periodic message may be started before the channel has pins; sending begins once they are set.
TEST_F(Periodic, WaitsForPinsOnPinSelectableChannels) {
    const uint32_t device = open(uid(0).c_str());
    const uint32_t channel = connect(device, CAN_PS);
    uint32_t id = 0;
    const uint32_t before = simulator().TransmittedCount(0, 1);
    ASSERT_EQ(startPeriodic(channel, canMessage(CAN_PS, 0x321, {9}), 10, id), STATUS_NOERROR) << lastError();
    // Five intervals pass without pins, and the transmit count must not move.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(simulator().TransmittedCount(0, 1), before);
    ASSERT_EQ(setConfig(channel, {{J1962_PINS, 0x060E}}), STATUS_NOERROR) << lastError();
    // Polls for up to 2 seconds (200 times 10 ms) and stops at the first frame, which copes with
    // slow scheduling without a long fixed wait.
    for (int i = 0; i < 200 && simulator().TransmittedCount(0, 1) == before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(simulator().TransmittedCount(0, 1), before);
}

}  // namespace
}  // namespace qvj::test
