// Frames on the bus: writing, confirmations, reading, filters, the simulated
// node's answers, bus-off, a lost adapter and disconnects racing callers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "channel_fixture.h"

namespace qvj::test {
namespace {

using Traffic = ChannelTest;

TEST_F(Traffic, FramesReachThePeerWithIdentifiersAndPayload) {
    openBoth();
    const uint32_t tx = connect(device_, CAN, CAN_ID_BOTH);
    const uint32_t rx = connect(peerDevice_, CAN, CAN_ID_BOTH);
    // A pass filter matches one identifier format only, so a channel open to both needs one filter
    // for 11-bit frames and one for 29-bit frames.
    passAll(rx, CAN, false);
    passAll(rx, CAN, true);

    ASSERT_EQ(write(tx, canMessage(CAN, 0x123, {1, 2, 3})), STATUS_NOERROR) << lastError();
    ASSERT_EQ(write(tx, canMessage(CAN, 0x18DAF110, {0xAA}, CAN_29BIT_ID)), STATUS_NOERROR) << lastError();
    const auto got = read(rx, 2);
    ASSERT_EQ(got.size(), 2u) << lastError();
    EXPECT_EQ(readBigEndian32(got[0].Data), 0x123u);
    // Four identifier bytes come before the payload, so three bytes of data make 7, and the last
    // one sits at Data[6].
    EXPECT_EQ(got[0].DataSize, 7u);
    EXPECT_EQ(got[0].ExtraDataIndex, 7u);
    EXPECT_EQ(got[0].Data[6], 3);
    EXPECT_EQ(got[0].RxStatus, 0u);
    EXPECT_EQ(got[0].ProtocolID, CAN);
    EXPECT_EQ(readBigEndian32(got[1].Data), 0x18DAF110u);
    EXPECT_EQ(got[1].RxStatus, CAN_29BIT_ID);
    EXPECT_GE(got[1].Timestamp, got[0].Timestamp);

    // On the wire: the 29-bit identifier split, and one sequence number per job.
    const uint32_t sent = simulator().TransmittedCount(0, 1);
    // The newest record is at index sent - 1. The check also keeps the unsigned sent - 2 below
    // from wrapping.
    ASSERT_GE(sent, 2u);
    NativeCanRecord record{};
    ASSERT_EQ(simulator().GetTransmitted(0, 1, sent - 1, &record), 0);
    EXPECT_EQ(record.identifier, 0x17888636u);
    EXPECT_EQ(record.control & 0x1F, 1u | kControlIde);
    NativeCanRecord first{};
    ASSERT_EQ(simulator().GetTransmitted(0, 1, sent - 2, &first), 0);
    // Sequence numbers are 8 bits wide, so the sum is cast back before comparing: after 255 comes
    // 0, not 256.
    EXPECT_EQ(uint8_t(recordSequence(first) + 1), recordSequence(record));
}

TEST_F(Traffic, SimulatedNodeAnswersAnObdRequest) {
    const uint32_t device = open(uid(0).c_str());
    const uint32_t channel = connect(device, CAN);
    PASSTHRU_MSG mask = canMessage(CAN, 0x7FF, {});
    PASSTHRU_MSG pattern = canMessage(CAN, 0x7E8, {});
    uint32_t filter = 0;
    ASSERT_EQ(provider().PassThruStartMsgFilter(channel, PASS_FILTER, &mask, &pattern, nullptr, &filter),
              STATUS_NOERROR);
    // This is raw CAN, so the transport's length byte is written out by hand: 0x02 announces two
    // bytes, service 0x01 and PID 0x0C, and zeros fill the frame to eight.
    ASSERT_EQ(write(channel, canMessage(CAN, 0x7DF, {0x02, 0x01, 0x0C, 0, 0, 0, 0, 0})), STATUS_NOERROR)
        << lastError();
    const auto got = read(channel, 1);
    ASSERT_EQ(got.size(), 1u) << lastError();
    EXPECT_EQ(readBigEndian32(got[0].Data), 0x7E8u);
    // Data[4] is again the length byte. A positive answer carries the service plus 0x40, so 0x01
    // comes back as 0x41, followed by the PID it answers.
    EXPECT_EQ(got[0].Data[5], 0x41);
    EXPECT_EQ(got[0].Data[6], 0x0C);
}

TEST_F(Traffic, FiltersDecideWhatIsDelivered) {
    openBoth();
    const uint32_t tx = connect(device_, CAN);
    const uint32_t rx = connect(peerDevice_, CAN);
    auto sendBoth = [&] {
        ASSERT_EQ(write(tx, canMessage(CAN, 0x7E8, {1})), STATUS_NOERROR);
        ASSERT_EQ(write(tx, canMessage(CAN, 0x7E9, {2})), STATUS_NOERROR);
        ASSERT_EQ(write(tx, canMessage(CAN, 0x7E8, {3})), STATUS_NOERROR);  // a marker to wait for
    };
    sendBoth();
    EXPECT_TRUE(read(rx, 1, 200).empty());  // no filter: nothing
    EXPECT_EQ(lastReadStatus_, ERR_BUFFER_EMPTY);

    PASSTHRU_MSG mask = canMessage(CAN, 0x7FF, {});
    PASSTHRU_MSG pattern = canMessage(CAN, 0x7E8, {});
    uint32_t pass = 0;
    ASSERT_EQ(provider().PassThruStartMsgFilter(rx, PASS_FILTER, &mask, &pattern, nullptr, &pass), STATUS_NOERROR);
    sendBoth();
    // Message 2 has the other identifier. Seeing 3 directly after 1 proves that it was dropped and
    // is not merely late.
    auto got = read(rx, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].Data[4], 1);
    EXPECT_EQ(got[1].Data[4], 3);

    uint32_t block = 0;
    ASSERT_EQ(provider().PassThruStartMsgFilter(rx, BLOCK_FILTER, &mask, &pattern, nullptr, &block), STATUS_NOERROR);
    sendBoth();
    EXPECT_TRUE(read(rx, 1, 200).empty());  // the block filter wins

    ASSERT_EQ(provider().PassThruStopMsgFilter(rx, block), STATUS_NOERROR);
    EXPECT_EQ(provider().PassThruStopMsgFilter(tx, pass), ERR_INVALID_FILTER_ID);  // another channel's filter
    EXPECT_EQ(lastError(), "Unknown filter");
}

TEST_F(Traffic, FilterChecksAndLimits) {
    const uint32_t device = open(uid(0).c_str());
    const uint32_t channel = connect(device, CAN);
    PASSTHRU_MSG mask = canMessage(CAN, 0, {});
    PASSTHRU_MSG pattern = mask;
    // Starts at a nonzero value so that the first refused call can be seen to reset it to 0.
    uint32_t id = 9;
    struct Case {
        uint32_t type;
        PASSTHRU_MSG mask, pattern;
        bool flowControl;
        uint32_t status;
        const char* text;
    };
    PASSTHRU_MSG otherProtocol = mask;
    otherProtocol.ProtocolID = ISO15765;
    PASSTHRU_MSG tooLong = canMessage(CAN, 0, std::vector<uint8_t>(9));
    PASSTHRU_MSG extended = canMessage(CAN, 0, {}, CAN_29BIT_ID);
    PASSTHRU_MSG padFlag = canMessage(CAN, 0, {}, ISO15765_FRAME_PAD);
    // The text tells which check refused a row, since several of them share ERR_INVALID_MSG. The
    // row with only an oversized pattern shows that a good mask does not excuse it.
    const Case cases[] = {
        {FLOW_CONTROL_FILTER, mask, pattern, false, ERR_INVALID_FILTER_ID, "Filter type is unsupported for raw CAN"},
        {PASS_FILTER, mask, pattern, true, ERR_INVALID_MSG, "Raw CAN filters must not specify flow control"},
        {PASS_FILTER, otherProtocol, pattern, false, ERR_MSG_PROTOCOL_ID, "Filter protocol mismatch"},
        {PASS_FILTER, tooLong, tooLong, false, ERR_INVALID_MSG, "Invalid filter size or flags"},
        {PASS_FILTER, mask, tooLong, false, ERR_INVALID_MSG, "Invalid filter size or flags"},
        {PASS_FILTER, padFlag, padFlag, false, ERR_INVALID_MSG, "Invalid filter size or flags"},
        {PASS_FILTER, extended, extended, false, ERR_INVALID_MSG, "Filter identifier format differs from the channel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(provider().PassThruStartMsgFilter(channel, c.type, &c.mask, &c.pattern,
                                                    c.flowControl ? &pattern : nullptr, &id),
                  c.status);
        EXPECT_EQ(lastError(), c.text);
        EXPECT_EQ(id, 0u);
    }
    EXPECT_EQ(provider().PassThruStartMsgFilter(channel, PASS_FILTER, nullptr, &pattern, nullptr, &id),
              ERR_NULL_PARAMETER);
    EXPECT_EQ(lastError(), "Missing filter parameters");

    // Identical filters are not merged: each call takes a slot of its own, and the refused calls
    // above took none, so ten still fit.
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(provider().PassThruStartMsgFilter(channel, PASS_FILTER, &mask, &pattern, nullptr, &id), STATUS_NOERROR);
    EXPECT_EQ(provider().PassThruStartMsgFilter(channel, PASS_FILTER, &mask, &pattern, nullptr, &id), ERR_EXCEEDED_LIMIT);
    EXPECT_EQ(lastError(), "Filter type limit reached");
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(provider().PassThruStartMsgFilter(channel, BLOCK_FILTER, &mask, &pattern, nullptr, &id), STATUS_NOERROR);
    // Now both limits are reached, 20 filters in total and 10 of this type. The message names the
    // total, so that check comes before the one per type; with 10 in total above, only the type
    // limit applied.
    EXPECT_EQ(provider().PassThruStartMsgFilter(channel, BLOCK_FILTER, &mask, &pattern, nullptr, &id), ERR_EXCEEDED_LIMIT);
    EXPECT_EQ(lastError(), "Filter limit reached");
}

TEST_F(Traffic, ReadTimeoutsAndCounts) {
    openBoth();
    const uint32_t tx = connect(device_, CAN);
    const uint32_t rx = connect(peerDevice_, CAN);
    passAll(rx);
    uint32_t n = 0;
    PASSTHRU_MSG buffer[3];
    EXPECT_EQ(provider().PassThruReadMsgs(rx, buffer, &n, 0), STATUS_NOERROR);  // N = 0
    n = 1;
    EXPECT_EQ(provider().PassThruReadMsgs(rx, buffer, &n, 0), ERR_BUFFER_EMPTY);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(lastError(), "Requested receive count was not available");

    ASSERT_EQ(write(tx, canMessage(CAN, 0x100, {1})), STATUS_NOERROR);
    // A loaded machine may deliver the frame late; nothing at all is a retry, not the case under test.
    uint32_t status = ERR_BUFFER_EMPTY;
    // Three messages are wanted but only one was sent. One frame within the wait gives ERR_TIMEOUT
    // with n = 1, whereas none gives ERR_BUFFER_EMPTY, the only status that repeats the loop. The
    // count is overwritten by the call, so it is set again on each attempt.
    for (int attempt = 0; attempt < 50 && status == ERR_BUFFER_EMPTY; ++attempt) {
        n = 3;
        const auto start = std::chrono::steady_clock::now();
        status = provider().PassThruReadMsgs(rx, buffer, &n, 100);
        if (status == ERR_TIMEOUT) {
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
        }
    }
    EXPECT_EQ(status, ERR_TIMEOUT);
    EXPECT_EQ(n, 1u);

    EXPECT_EQ(provider().PassThruReadMsgs(rx, nullptr, &n, 0), ERR_NULL_PARAMETER);
    EXPECT_EQ(lastError(), "Missing read buffer");
    uint32_t* unmapped = reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(0x10));
    EXPECT_EQ(provider().PassThruReadMsgs(rx, buffer, unmapped, 0), ERR_NULL_PARAMETER);
    EXPECT_EQ(lastError(), "Inaccessible read count");
    n = 2;
    // Only 4001 bytes are left from here to the top of the address space. A message is larger than
    // that, so the end of an array of two wraps past zero and would look like a low address.
    auto* wrapping = reinterpret_cast<PASSTHRU_MSG*>(~uintptr_t(0) - 4000);
    EXPECT_EQ(provider().PassThruReadMsgs(rx, wrapping, &n, 0), ERR_NULL_PARAMETER);
    EXPECT_EQ(lastError(), "Read message extent overflows address space");

    // A frame has to be on its way, otherwise the read could end with an empty-queue status and
    // never get to the unwritable buffer.
    ASSERT_EQ(write(tx, canMessage(CAN, 0x101, {1})), STATUS_NOERROR);
    n = 1;
    auto* unwritable = reinterpret_cast<PASSTHRU_MSG*>(static_cast<uintptr_t>(0x1000));
    EXPECT_EQ(provider().PassThruReadMsgs(rx, unwritable, &n, 1000), ERR_NULL_PARAMETER);
    EXPECT_EQ(lastError(), "Inaccessible read message buffer");
    EXPECT_EQ(n, 0u);
}

TEST_F(Traffic, OverflowIsReportedOnceAndKeepsTheFirst256) {
    const uint32_t device = open(uid(0).c_str());
    const uint32_t channel = connect(device, CAN);
    passAll(channel);
    for (uint32_t i = 0; i < 257; ++i) {
        // The index is spread over two payload bytes because 256 does not fit in one: record 256
        // carries 0 and 1.
        NativeCanRecord r = frameRecord(0x200, {uint8_t(i), uint8_t(i >> 8)});
        ASSERT_EQ(simulator().InjectRecord(0, 1, &r), 0);
    }
    // Let the worker take every record before the application reads any.
    for (int i = 0; i < 500 && simulator().ReceiveQueueLength(0, 1) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<PASSTHRU_MSG> got(300);
    uint32_t total = 0;
    uint32_t overflowReports = 0;
    for (int attempt = 0; attempt < 50 && total < 256; ++attempt) {
        // Each read may fill only the rest of the vector. With room for 300, a surplus message
        // beyond the 256 could be delivered too and would show up in the total.
        uint32_t n = 300 - total;
        const uint32_t s = provider().PassThruReadMsgs(channel, got.data() + total, &n, 100);
        if (s == ERR_BUFFER_OVERFLOW) ++overflowReports;
        // The count is added whatever the status, as a call that reports the overflow or a timeout
        // may still have delivered messages.
        total += n;
    }
    EXPECT_EQ(total, 256u);
    EXPECT_EQ(overflowReports, 1u);
    // The shift binds tighter than the or, so this is low byte | (high byte << 8). Had the oldest
    // record been dropped to make room, the first index would be 1.
    for (uint32_t i = 0; i < total; ++i) ASSERT_EQ(got[i].Data[4] | got[i].Data[5] << 8, int(i));
    uint32_t n = 1;
    EXPECT_EQ(provider().PassThruReadMsgs(channel, got.data(), &n, 0), ERR_BUFFER_EMPTY);
}

TEST_F(Traffic, MalformedRecordsAreIgnoredOrFlagged) {
    const uint32_t device = open(uid(0).c_str());
    const uint32_t channel = connect(device, CAN);
    passAll(channel);
    // The first four records are dropped without a report: another record type, a length too
    // small, the ignored bit, and an FD frame on a classic CAN channel. They use identifier 0x300
    // and the good frame 0x301, so a wrongly accepted one would be visible.
    NativeCanRecord wrongType = frameRecord(0x300, {1});
    wrongType.header = 3;
    NativeCanRecord tooShort = frameRecord(0x300, {1});
    tooShort.length = 7;
    NativeCanRecord ignoredBit = frameRecord(0x300, {1});
    ignoredBit.control |= kControlIgnored;
    NativeCanRecord fd = frameRecord(0x300, {1});
    fd.control |= kControlFdf;
    for (const auto* r : {&wrongType, &tooShort, &ignoredBit, &fd}) ASSERT_EQ(simulator().InjectRecord(0, 1, r), 0);
    NativeCanRecord shortForDlc = frameRecord(0x300, std::vector<uint8_t>(12));
    // The DLC announces 12 payload bytes, but the record is too short to hold them. Unlike the
    // four above, it counts as lost data and is reported.
    shortForDlc.length = 19;
    ASSERT_EQ(simulator().InjectRecord(0, 1, &shortForDlc), 0);
    NativeCanRecord good = frameRecord(0x301, std::vector<uint8_t>(8, 7));
    ASSERT_EQ(simulator().InjectRecord(0, 1, &good), 0);

    auto got = read(channel, 2, 300);
    EXPECT_EQ(lastReadStatus_, ERR_BUFFER_OVERFLOW);  // the frame too short for its DLC
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(readBigEndian32(got[0].Data), 0x301u);
}

TEST_F(Traffic, WriteChecksEachMessage) {
    const uint32_t device = open(uid(0).c_str());
    const uint32_t channel = connect(device, CAN);
    struct Case {
        PASSTHRU_MSG m;
        uint32_t status;
        const char* text;
    };
    PASSTHRU_MSG tooSmall = canMessage(CAN, 0x100, {});
    tooSmall.DataSize = 3;
    // The two long payloads meet different checks: 65 bytes exceed the largest CAN frame and fail
    // the size check, while 9 bytes pass it and fail because a classic frame has no such length.
    // Identifier 0x800 is the first value past the 11-bit range.
    const Case cases[] = {
        {canMessage(ISO15765, 0x100, {1}), ERR_MSG_PROTOCOL_ID, "Message protocol differs from the channel"},
        {tooSmall, ERR_INVALID_MSG, "Invalid CAN message size"},
        {canMessage(CAN, 0x100, std::vector<uint8_t>(65)), ERR_INVALID_MSG, "Invalid CAN message size"},
        {canMessage(CAN, 0x100, {1}, ISO15765_FRAME_PAD), ERR_INVALID_MSG, "Unsupported CAN transmit flags"},
        {canMessage(CAN, 0x100, {1}, CAN_29BIT_ID), ERR_INVALID_MSG,
         "Message identifier format differs from the channel"},
        {canMessage(CAN, 0x800, {1}), ERR_INVALID_MSG, "CAN identifier out of range"},
        {canMessage(CAN, 0x100, std::vector<uint8_t>(9)), ERR_INVALID_MSG, "Invalid frame payload length"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Set to 1 for each case so that the 0 afterwards shows the refused message was not
        // counted as accepted.
        uint32_t n = 1;
        EXPECT_EQ(provider().PassThruWriteMsgs(channel, &c.m, &n, 0), c.status);
        EXPECT_EQ(lastError(), c.text);
        EXPECT_EQ(n, 0u);
    }
    uint32_t n = 0;
    const PASSTHRU_MSG ok = canMessage(CAN, 0x100, {1});
    EXPECT_EQ(provider().PassThruWriteMsgs(channel, &ok, &n, 0), STATUS_NOERROR);
    EXPECT_EQ(provider().PassThruWriteMsgs(channel, nullptr, &n, 0), ERR_NULL_PARAMETER);
    EXPECT_EQ(lastError(), "Missing write buffer");
    n = 1;
    EXPECT_EQ(provider().PassThruWriteMsgs(channel, reinterpret_cast<const PASSTHRU_MSG*>(uintptr_t(0x10)), &n, 0),
              ERR_NULL_PARAMETER);
    EXPECT_EQ(lastError(), "Inaccessible write message buffer");

    // The old channel is disconnected before the new one is connected. With CAN_ID_BOTH a 29-bit
    // message, refused above, is accepted.
    const uint32_t both = [&] {
        EXPECT_EQ(provider().PassThruDisconnect(channel), STATUS_NOERROR);
        return connect(device, CAN, CAN_ID_BOTH);
    }();
    EXPECT_EQ(write(both, canMessage(CAN, 0x18DAF110, {1}, CAN_29BIT_ID)), STATUS_NOERROR) << lastError();
}

TEST_F(Traffic, UnconfirmedFramesStayQueuedAndFillTheQueue) {
    const uint32_t device = open(uid(0).c_str());
    const uint32_t channel = connect(device, CAN);
    ASSERT_EQ(simulator().SetConfirmationDelay(0, 1, -1), 0);  // confirmations never come
    const PASSTHRU_MSG m = canMessage(CAN, 0x100, {1});
    EXPECT_EQ(write(channel, m, 200), ERR_TIMEOUT);
    EXPECT_EQ(lastError(), "Message has not completed on the bus; it remains queued");

    std::vector<PASSTHRU_MSG> burst(70, m);
    uint32_t n = 70;
    // With a timeout of 0 a full queue is refused at once, and n tells how many messages were
    // taken: 64 places less the one in use leaves 63 of the 70.
    EXPECT_EQ(provider().PassThruWriteMsgs(channel, burst.data(), &n, 0), ERR_BUFFER_FULL);
    EXPECT_EQ(lastError(), "Transmit queue is full");
    EXPECT_EQ(n, 63u);  // 64 with the one already waiting
    n = 1;
    // Given 100 ms, the call waits for a place. As nothing is ever confirmed none comes free, so
    // the same full queue now ends in ERR_TIMEOUT.
    EXPECT_EQ(provider().PassThruWriteMsgs(channel, burst.data(), &n, 100), ERR_TIMEOUT);
    EXPECT_EQ(lastError(), "Transmit queue did not accept all messages");
}

// A confirmation the adapter lost (its receive buffer overflowed) ends the job
// after the in-flight bound instead of wedging transmission for good.
TEST_F(Traffic, LostConfirmationEndsTheJobAndTransmissionGoesOn) {
    openBoth();
    const uint32_t tx = connect(device_, CAN);
    const uint32_t rx = connect(peerDevice_, CAN);
    passAll(rx);
    ASSERT_EQ(simulator().SetConfirmationDelay(0, 1, -1), 0);
    EXPECT_EQ(write(tx, canMessage(CAN, 0x100, {1}), 20000), ERR_TIMEOUT);
    EXPECT_EQ(lastError(), "Message transmission failed or was cancelled");  // the bound, not the write's deadline
    EXPECT_GE(simulator().CallCount("QV_ClearBufferEx"), 1);

    ASSERT_EQ(simulator().SetConfirmationDelay(0, 1, 0), 0);
    EXPECT_EQ(write(tx, canMessage(CAN, 0x101, {2}), 5000), STATUS_NOERROR) << lastError();
    // Only the confirmation of 0x100 was lost; the frame itself reached the peer. It is therefore
    // read first, and the new one is got[1].
    const auto got = read(rx, 2);
    ASSERT_EQ(got.size(), 2u) << lastError();
    EXPECT_EQ(readBigEndian32(got[1].Data), 0x101u);
}

TEST_F(Traffic, BusOffRecoversOnceThenPersists) {
    const uint32_t device = open(uid(0).c_str());
    const uint32_t channel = connect(device, CAN);
    ASSERT_EQ(simulator().SetConfirmationDelay(0, 1, -1), 0);
    const PASSTHRU_MSG m = canMessage(CAN, 0x100, {1});
    std::atomic<uint32_t> writeStatus{0};
    // The writer blocks on a frame that is never confirmed, so it needs its own thread. The 50 ms
    // below let the frame reach the adapter before the error state is set.
    std::thread writer([&] { writeStatus = write(channel, m, 5000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const uint8_t errorState[8] = {1};
    ASSERT_EQ(simulator().SetPortStatus(0, 1, errorState), 0);
    writer.join();
    EXPECT_EQ(writeStatus.load(), ERR_TIMEOUT);  // failed by the recovery

    // In error state again after the hold-off with nothing confirmed: persistent.
    ASSERT_EQ(simulator().SetPortStatus(0, 1, errorState), 0);
    for (int i = 0; i < 100; ++i) {
        // Until the failure is final, a write with timeout 0 only queues the message and returns,
        // so ERR_TIMEOUT without any waiting marks the persistent state. The 100 tries, 20 ms
        // apart, allow about 2 s for the hold-off to pass.
        if (write(channel, m, 0) == ERR_TIMEOUT) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(write(channel, m, 0), ERR_TIMEOUT);
    EXPECT_EQ(lastError(), "Bus-off recovery failed; reinitialize or reconnect the channel");
    // The second error state must not start another recovery: without a confirmed frame in
    // between, the channel gets one attempt.
    EXPECT_EQ(simulator().CallCount("QV_RecoverBusOff"), 1);
}

TEST_F(Traffic, FailedRecoveryPersistsAtOnce) {
    const uint32_t device = open(uid(0).c_str());
    const uint32_t channel = connect(device, CAN);
    ASSERT_EQ(simulator().FailNext("QV_RecoverBusOff", 0x1400, 1), 0);
    const uint8_t errorState[8] = {1};
    ASSERT_EQ(simulator().SetPortStatus(0, 1, errorState), 0);
    const PASSTHRU_MSG m = canMessage(CAN, 0x100, {1});
    uint32_t s = STATUS_NOERROR;
    // The worker notices the error state in its own time, and until then writes are just queued.
    // The loop polls for about 2 s and stops at the first write that is refused.
    for (int i = 0; i < 200 && s == STATUS_NOERROR; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        s = write(channel, m, 0);
    }
    EXPECT_EQ(s, ERR_DEVICE_NOT_CONNECTED);  // the failed recovery reported the adapter gone
    EXPECT_EQ(lastError(), "Device connection was lost; close and reopen");
}

TEST_F(Traffic, UnpluggedAdapterEndsWaitingCallers) {
    const uint32_t device = open(uid(0).c_str());
    const uint32_t channel = connect(device, CAN);
    passAll(channel);
    ASSERT_EQ(simulator().SetConfirmationDelay(0, 1, -1), 0);
    const PASSTHRU_MSG m = canMessage(CAN, 0x100, {1});
    std::atomic<uint32_t> writeStatus{0}, readStatus{0};
    std::thread writer([&] { writeStatus = write(channel, m, 10000); });
    std::thread reader([&] {
        PASSTHRU_MSG buffer;
        uint32_t n = 1;
        readStatus = provider().PassThruReadMsgs(channel, &buffer, &n, 10000);
    });
    // Gives both threads time to block, the writer on a confirmation that never comes and the
    // reader on an empty queue, so that unplugging ends real waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(simulator().SetPlugged(0, 0), 0);
    writer.join();
    reader.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));  // not their deadlines
    EXPECT_EQ(writeStatus.load(), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(readStatus.load(), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(write(channel, m, 0), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(lastError(), "Device connection was lost; close and reopen");
}

TEST_F(Traffic, DisconnectAndCloseRaceReadersAndWriters) {
    // The statuses of the racing calls are not asserted. What counts is that every round ends,
    // without a crash or a caller stuck on a channel that is gone; repeating it varies the timing.
    for (int round = 0; round < 5; ++round) {
        openBoth();
        const uint32_t tx = connect(device_, CAN);
        const uint32_t rx = connect(peerDevice_, CAN);
        passAll(rx);
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t) {
            threads.emplace_back([&] {
                const PASSTHRU_MSG m = canMessage(CAN, 0x100, {1});
                while (!stop) {
                    const uint32_t s = write(tx, m, 50);
                    // These two statuses mean the handle is gone. Others, such as a timeout, are
                    // normal here and keep the loop going.
                    if (s == ERR_INVALID_CHANNEL_ID || s == ERR_INVALID_DEVICE_ID) break;
                }
            });
            threads.emplace_back([&] {
                PASSTHRU_MSG buffer[4];
                while (!stop) {
                    uint32_t n = 4;
                    const uint32_t s = provider().PassThruReadMsgs(rx, buffer, &n, 20);
                    if (s == ERR_INVALID_CHANNEL_ID || s == ERR_INVALID_DEVICE_ID) break;
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // One side loses just its channel, the other its whole device, at the same time and while
        // callers may be inside writes and reads.
        std::thread disconnecter([&] { (void)provider().PassThruDisconnect(tx); });
        std::thread closer([&] { (void)provider().PassThruClose(peerDevice_); });
        disconnecter.join();
        closer.join();
        // Ends any thread that has not already left by status. The short timeouts of 50 and 20 ms
        // bring the loops back to this flag.
        stop = true;
        for (auto& t : threads) t.join();
        // The peer device was closed above, so closing it again may fail and the result is
        // ignored. Emptying opened_ keeps these used handles out of the next round.
        for (uint32_t id : opened_) (void)provider().PassThruClose(id);
        opened_.clear();
    }
}

}  // namespace
}  // namespace qvj::test
