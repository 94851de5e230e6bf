/*
 * Checks the ISO-TP link on its own, without engine or adapter, by feeding it hand-written frames
 * and times in microseconds. A message starts with linkSend or a received first frame, linkPoll
 * moves it on and runs its timers, and frames the link hands over are read from the harness's sent
 * list. On the sending side linkSend emits only the first N_PDU; consecutive frames need a flow
 * control and then polls. Tests also set and read link fields directly, so renaming a field or
 * changing its meaning breaks them. The last test connects two links and lets them exchange whole
 * messages.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "isotp_test_util.h"

namespace qvj::isotp::test {
namespace {

// ---- length and STmin helpers ----------------------------------------------

TEST(LinkHelpers, FdFrameLengthRoundsUpToCanFdLengths) {
    // Lengths up to 8 stay as they are, and longer ones go up to the next CAN FD length, so 33
    // becomes 48. Input above 64 is held at 64.
    const std::vector<std::pair<uint32_t, uint32_t>> cases = {
        {0, 0}, {1, 1}, {8, 8}, {9, 12}, {12, 12}, {13, 16}, {17, 20}, {21, 24}, {25, 32}, {33, 48}, {49, 64}, {64, 64}, {70, 64}};
    for (auto [n, expected] : cases) EXPECT_EQ(fdFrameLength(n), expected) << n;
}

TEST(LinkHelpers, CanFrameLengthsAndEffectiveTxDl) {
    for (uint32_t n : {0u, 5u, 8u, 12u, 16u, 20u, 24u, 32u, 48u, 64u}) EXPECT_TRUE(isCanFrameLength(n)) << n;
    for (uint32_t n : {9u, 10u, 13u, 33u, 63u, 65u}) EXPECT_FALSE(isCanFrameLength(n)) << n;
    // A value counts only if it is a CAN frame length of at least 8. 7 is a valid frame length but
    // too small, 10 is no frame length, and both fall back to 8.
    const std::vector<std::pair<uint32_t, uint32_t>> txDl = {{8, 8}, {12, 12}, {64, 64}, {0, 8}, {7, 8}, {10, 8}, {65, 8}, {128, 8}};
    for (auto [v, expected] : txDl) EXPECT_EQ(effectiveTxDl(v), expected) << v;
}

TEST(LinkHelpers, StminEncodings) {
    // 0x00 to 0x7F are milliseconds and 0xF1 to 0xF9 are steps of 100 microseconds. The reserved
    // values on either side of the second range decode to the longest time, 127 ms.
    const std::vector<std::pair<uint32_t, uint32_t>> decode = {
        {0x00, 0}, {0x01, 1000}, {0x7F, 127000}, {0x80, 127000}, {0xF0, 127000}, {0xF1, 100}, {0xF5, 500}, {0xF9, 900}, {0xFA, 127000}, {0xFF, 127000}};
    for (auto [b, us] : decode) EXPECT_EQ(stminToMicroseconds(b), us) << b;
    // Whole milliseconds round down, so 20999 us becomes 20 ms, 0x14. Times with no encoding here,
    // such as 50, 950 and 127001 us, give 0x00.
    const std::vector<std::pair<uint32_t, uint8_t>> encode = {
        {0, 0x00}, {50, 0x00}, {100, 0xF1}, {500, 0xF5}, {900, 0xF9}, {950, 0x00}, {1000, 0x01}, {20999, 0x14}, {127000, 0x7F}, {127001, 0x00}};
    for (auto [us, b] : encode) EXPECT_EQ(stminByte(us), b) << us;
}

// ---- segmentation ----------------------------------------------------------

struct SingleCase {
    uint8_t txDl;
    uint8_t prefix;
    bool padding;
    uint32_t size;
    Bytes head;        // expected leading N_PDU bytes
    // Counts the N_PDU without the prefix. With prefix 1 and 7 data bytes, 1 + 2 + 7 = 10 rounds
    // up to a 12-byte frame, which leaves 11.
    uint32_t npduLength;
};

TEST(LinkSegmentation, SingleFrames) {
    // A message that does not fit an 8-byte frame takes the escape form, whose second byte holds
    // the length: 10 bytes need 2 + 10 = 12. Up to 8 bytes, filling depends on the padding flag.
    // Above 8 the frame is filled to a CAN FD length even with padding off, as 13 bytes in a
    // 16-byte frame show.
    const std::vector<SingleCase> cases = {
        {8, 0, false, 7, {0x07}, 8},
        {8, 0, false, 3, {0x03}, 4},
        {8, 0, true, 3, {0x03}, 8},
        {8, 1, false, 6, {0x06}, 7},
        {8, 1, true, 2, {0x02}, 7},
        {64, 0, false, 7, {0x07}, 8},
        {64, 0, false, 10, {0x00, 0x0A}, 12},
        {64, 0, true, 10, {0x00, 0x0A}, 12},
        {64, 0, false, 62, {0x00, 62}, 64},
        {64, 1, false, 6, {0x06}, 7},
        {64, 1, false, 7, {0x00, 0x07}, 11},
        {64, 1, false, 61, {0x00, 61}, 63},
        {12, 0, false, 10, {0x00, 0x0A}, 12},
        {20, 0, false, 13, {0x00, 13}, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "txDl " << int(c.txDl) << " prefix " << int(c.prefix) << " size " << c.size);
        LinkHarness h(0x7E0);
        h.link.txDl = c.txDl;
        h.link.prefixLength = c.prefix;
        h.link.padding = c.padding;
        h.link.padByte = 0xAA;
        const Bytes msg = pattern(c.size, 1);
        ASSERT_EQ(h.link.linkSend(msg.data(), c.size, 0), 0);
        ASSERT_EQ(h.sent.size(), 1u);
        const Bytes npdu = h.sent[0].npdu;
        ASSERT_EQ(npdu.size(), c.npduLength);
        EXPECT_TRUE(std::equal(c.head.begin(), c.head.end(), npdu.begin()));
        EXPECT_TRUE(std::equal(msg.begin(), msg.end(), npdu.begin() + c.head.size()));
        // What lies behind the payload must be the pad byte. The loop does nothing when the N_PDU
        // ends with the data.
        for (size_t i = c.head.size() + c.size; i < npdu.size(); ++i) EXPECT_EQ(npdu[i], 0xAA);
        // A single frame needs no flow control, so the link is free again as soon as linkSend
        // returns.
        EXPECT_EQ(h.link.txState, TransmitState::idle);
        EXPECT_EQ(h.sent[0].identifier, 0x7E0u);
    }
}

struct SegmentCase {
    uint8_t txDl;
    uint8_t prefix;
    bool padding;
    uint32_t size;
    Bytes firstHead;
    uint32_t firstCarried;
    // An empty list means the case checks only the first frame and does not follow the message to
    // its end.
    std::vector<uint32_t> consecutiveLengths;  // N_PDU lengths
};

TEST(LinkSegmentation, FirstAndConsecutiveFrames) {
    // For 100 bytes at txDl 64, the first frame carries 64 - 2 = 62, and the 38 left plus one PCI
    // byte make 39, which rounds up to 48. Lengths above 4095 do not fit 12 bits, so the header
    // grows to six bytes: 5000 is 0x1388, and only 58 bytes fit beside it, or a single one in a
    // classic frame with a prefix.
    const std::vector<SegmentCase> cases = {
        {8, 0, false, 8, {0x10, 0x08}, 6, {3}},
        {8, 0, true, 8, {0x10, 0x08}, 6, {8}},
        {8, 1, false, 7, {0x10, 0x07}, 5, {3}},
        {8, 0, false, 20, {0x10, 0x14}, 6, {8, 8}},
        {8, 0, false, 19, {0x10, 0x13}, 6, {8, 7}},
        {64, 0, false, 100, {0x10, 0x64}, 62, {48}},
        {64, 0, false, 63, {0x10, 63}, 62, {2}},
        {64, 0, true, 63, {0x10, 63}, 62, {8}},
        {64, 0, false, 5000, {0x10, 0x00, 0x00, 0x00, 0x13, 0x88}, 58, {}},
        {8, 0, false, 4095, {0x1F, 0xFF}, 6, {}},
        {8, 1, false, 5000, {0x10, 0x00, 0x00, 0x00, 0x13, 0x88}, 1, {}},
        {12, 0, false, 30, {0x10, 30}, 10, {12, 12}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "txDl " << int(c.txDl) << " prefix " << int(c.prefix) << " size " << c.size);
        LinkHarness h(0x18DA10F1, 8192);
        h.link.txDl = c.txDl;
        h.link.prefixLength = c.prefix;
        h.link.padding = c.padding;
        const Bytes msg = pattern(c.size, 3);
        ASSERT_EQ(h.link.linkSend(msg.data(), c.size, 0), 0);
        ASSERT_EQ(h.sent.size(), 1u);
        const Bytes ff = h.take();
        // A first frame fills the whole frame length apart from the prefix, whatever the padding
        // flag says.
        EXPECT_EQ(ff.size(), effectiveTxDl(c.txDl) - c.prefix);
        EXPECT_TRUE(std::equal(c.firstHead.begin(), c.firstHead.end(), ff.begin()));
        EXPECT_EQ(ff.size() - c.firstHead.size(), c.firstCarried);
        EXPECT_TRUE(std::equal(ff.begin() + c.firstHead.size(), ff.end(), msg.begin()));
        EXPECT_EQ(h.link.txState, TransmitState::inProgress);
        EXPECT_EQ(h.link.txOffset, c.firstCarried);

        // Continue to send, with no block limit and no minimum gap, so the following polls are
        // held back by nothing but their own count.
        const Bytes cts = {0x30, 0x00, 0x00};
        h.link.linkReceive(cts.data(), 3, 10);
        for (size_t i = 0; i < c.consecutiveLengths.size(); ++i) {
            h.link.linkPoll(20 + static_cast<uint32_t>(i));
            // One poll hands over one consecutive frame, even when more data is waiting.
            ASSERT_EQ(h.sent.size(), 1u) << "frame " << i;
            const Bytes cf = h.take();
            // The first consecutive frame is number 1, because the first frame counts as number 0.
            EXPECT_EQ(cf[0], 0x20 | ((i + 1) & 0x0F));
            EXPECT_EQ(cf.size(), c.consecutiveLengths[i]) << "frame " << i;
        }
        if (!c.consecutiveLengths.empty()) {
            EXPECT_EQ(h.link.txState, TransmitState::idle);
            EXPECT_EQ(h.link.txOffset, c.size);
        }
    }
}

TEST(LinkSegmentation, SequenceNumbersWrapAfterFifteen) {
    LinkHarness h(0x7E0);
    // 6 bytes go in the first frame and 7 in each of 20 consecutive frames, enough to take the
    // four-bit number past 15 and back to 0.
    const Bytes msg = pattern(6 + 7 * 20);
    ASSERT_EQ(h.link.linkSend(msg.data(), static_cast<uint32_t>(msg.size()), 0), 0);
    h.take();
    const Bytes cts = {0x30, 0x00, 0x00};
    h.link.linkReceive(cts.data(), 3, 1);
    std::vector<uint8_t> sns;
    // Runs until the link leaves inProgress. Every poll has to yield a frame, because the result
    // of take is indexed at once.
    for (uint32_t t = 2; h.link.txState == TransmitState::inProgress; ++t) {
        h.link.linkPoll(t);
        sns.push_back(h.take()[0] & 0x0F);
    }
    ASSERT_EQ(sns.size(), 20u);
    for (size_t i = 0; i < sns.size(); ++i) EXPECT_EQ(sns[i], (i + 1) % 16) << i;
}

TEST(LinkSegmentation, SendRefusals) {
    LinkHarness h(0x7E0, 100);
    const Bytes big = pattern(101);
    // One byte more than the 100-byte buffer is refused, and so is an empty message.
    EXPECT_EQ(h.link.linkSend(big.data(), 101, 0), kSendSize);
    EXPECT_EQ(h.link.linkSend(big.data(), 0, 0), kSendSize);
    // 50 bytes need several frames, so the link stays busy waiting for flow control and has to
    // refuse the next send.
    EXPECT_EQ(h.link.linkSend(big.data(), 50, 0), 0);
    EXPECT_EQ(h.link.linkSend(big.data(), 50, 0), kSendBusy);
    EXPECT_TRUE(h.sent.size() == 1);

    LinkHarness full(0x7E0);
    full.answer = kQueueFull;
    // The hook's answer comes back through linkSend. The link must be idle with offset 0
    // afterwards, so the caller can send the same message again.
    EXPECT_EQ(full.link.linkSend(big.data(), 50, 0), kQueueFull);
    EXPECT_EQ(full.link.txState, TransmitState::idle);
    EXPECT_EQ(full.link.txOffset, 0u);
    full.answer = -1;
    EXPECT_EQ(full.link.linkSend(big.data(), 5, 0), -1);

    IsoTpLink bare;
    // With buffers of size 0 even one byte is too long, so the send is refused on size before a
    // frame is built.
    bare.linkInit(1, nullptr, 0, nullptr, 0);
    EXPECT_EQ(bare.linkSend(big.data(), 1, 0), kSendSize);
}

// ---- flow control obeyed while sending ---------------------------------------

struct SenderFixture : testing::Test {
    LinkHarness h{0x7E0};
    // 76 bytes: 6 in the first frame, then exactly ten consecutive frames of 7.
    Bytes msg = pattern(6 + 7 * 10);

    // Sends msg and drops the first frame, so sent holds only later frames. The link must be idle,
    // which is why tests that start again set txState first. A failed assertion here leaves only
    // this helper, not the test.
    void start(uint32_t now = 0) {
        ASSERT_EQ(h.link.linkSend(msg.data(), static_cast<uint32_t>(msg.size()), now), 0);
        h.take();
    }
    void flow(Bytes fc, uint32_t now) { h.receive(fc, now); }
    // CFs the link hands over when polled at each of the given times.
    std::vector<uint32_t> pollTimes(uint32_t from, uint32_t to, uint32_t step) {
        std::vector<uint32_t> sentAt;
        for (uint32_t t = from; t <= to; t += step) {
            h.link.linkPoll(t);
            // Empties the list at each step, so a link that handed over two frames in one poll
            // would show the same time twice.
            while (!h.sent.empty()) {
                h.take();
                sentAt.push_back(t);
            }
        }
        return sentAt;
    }
};

TEST_F(SenderFixture, StminPacesConsecutiveFrames) {
    const std::vector<std::pair<uint8_t, uint32_t>> cases = {{0xF5, 500}, {0x02, 2000}, {0x85, 127000}, {0xF0, 127000}, {0xFB, 127000}};
    for (auto [stmin, gap] : cases) {
        SCOPED_TRACE(int(stmin));
        // Abandons the message of the previous case, which linkSend would otherwise answer with
        // kSendBusy.
        h.link.txState = TransmitState::idle;
        start();
        flow({0x30, 0x00, stmin}, 1000);
        EXPECT_EQ(h.link.transmitStmin(), gap);
        // Polls more finely than the gap. For 500 us the step is 50, so frames are due at 1550,
        // 2100 and so on: a poll exactly 500 us after the last event is still too early.
        const auto at = pollTimes(1000, 1000 + 5 * gap, gap < 1000 ? 50 : 500);
        ASSERT_GE(at.size(), 3u);
        for (size_t i = 1; i < at.size(); ++i) EXPECT_GT(at[i] - at[i - 1], gap);
        // The gap also applies between the flow control at 1000 and the first frame after it.
        EXPECT_GT(at[0] - 1000, gap);
    }
}

TEST_F(SenderFixture, ReservedStminKeeps127msForTheRestOfTheMessage) {
    start();
    // The temporary lives until the end of the full expression, so its data pointer is valid
    // during the call. 0xFB is a reserved STmin.
    h.link.linkReceive(Bytes{0x30, 0x02, 0xFB}.data(), 3, 0);
    EXPECT_TRUE(h.link.invalidStmin);
    EXPECT_EQ(h.link.transmitStmin(), 127000u);
    // A valid STmin of 0 in a later flow control does not lift the 127 ms again within the same
    // message.
    flow({0x30, 0x02, 0x00}, 500000);
    EXPECT_EQ(h.link.transmitStmin(), 127000u);
    // A new message starts afresh.
    h.link.txState = TransmitState::idle;
    start(600000);
    flow({0x30, 0x00, 0x00}, 600001);
    EXPECT_EQ(h.link.transmitStmin(), 0u);
}

TEST_F(SenderFixture, TransmitOverridesReplaceTheReceiversValues) {
    h.link.bsTxOverride = 2;
    h.link.stminTxOverride = 0xF3;
    start();
    // The receiver asks for no block limit and a reserved STmin. The overrides win with a block of
    // 2 and 0xF3, 300 us, and the reserved value is not even flagged because it was not used.
    flow({0x30, 0x00, 0xFB}, 0);
    EXPECT_EQ(h.link.blockRemaining, 2u);
    EXPECT_EQ(h.link.transmitStmin(), 300u);
    EXPECT_FALSE(h.link.invalidStmin);
}

TEST_F(SenderFixture, BlockSizeStopsAfterTheBlockUntilTheNextFlowControl) {
    start();
    flow({0x30, 0x03, 0x00}, 0);
    // Fifty polls yield just the three frames of the block. blockRemaining 0 then means the link
    // waits for flow control.
    EXPECT_EQ(pollTimes(1, 50, 1).size(), 3u);
    EXPECT_EQ(h.link.blockRemaining, 0u);
    flow({0x30, 0x00, 0x00}, 60);
    // Block size 0 on the wire means no limit. It is stored as kUnlimitedBlock, since a plain 0
    // would stop the sender. The seven frames left complete the ten.
    EXPECT_EQ(h.link.blockRemaining, kUnlimitedBlock);
    EXPECT_EQ(pollTimes(61, 100, 1).size(), 7u);
    EXPECT_EQ(h.link.txState, TransmitState::idle);
}

TEST_F(SenderFixture, WaitFramesUpToWftMax) {
    struct Case {
        uint8_t wftMax;
        int waits;
        bool fails;
    };
    // wftMax is the number of WAIT frames tolerated in a row: with 2, the third one fails the
    // message, and with 0 the first one does.
    for (const Case c : {Case{0, 1, true}, Case{2, 2, false}, Case{2, 3, true}, Case{255, 255, false}}) {
        SCOPED_TRACE(testing::Message() << int(c.wftMax) << " " << c.waits);
        h.link.txState = TransmitState::idle;
        h.link.wftMax = c.wftMax;
        start();
        for (int i = 0; i < c.waits; ++i) flow({0x31, 0x00, 0x00}, 100 + i);
        EXPECT_EQ(h.link.txState, c.fails ? TransmitState::failed : TransmitState::inProgress);
        EXPECT_EQ(h.link.txResult, c.fails ? kResultWaitLimit : kResultNone);
    }
}

TEST_F(SenderFixture, ContinueResetsTheWaitCount) {
    h.link.wftMax = 1;
    start();
    flow({0x31, 0, 0}, 10);
    // Block size 1 lets one frame out and brings the link back to waiting, so the next WAIT is
    // taken into account.
    flow({0x30, 1, 0}, 20);
    EXPECT_EQ(pollTimes(21, 21, 1).size(), 1u);
    // With wftMax 1 this second WAIT would fail the message if the first one still counted.
    flow({0x31, 0, 0}, 30);
    EXPECT_EQ(h.link.txState, TransmitState::inProgress);
}

TEST_F(SenderFixture, FlowStatusFailures) {
    // Flow status 2 is the receiver's overflow. 3 and 0xF are undefined and end the message with a
    // result of their own.
    const std::vector<std::pair<uint8_t, int32_t>> cases = {{0x32, kResultOverflow}, {0x33, kResultInvalidFlowStatus}, {0x3F, kResultInvalidFlowStatus}};
    for (auto [pci, result] : cases) {
        h.link.txState = TransmitState::idle;
        start();
        flow({pci, 0, 0}, 5);
        EXPECT_EQ(h.link.txState, TransmitState::failed);
        EXPECT_EQ(h.link.txResult, result);
    }
}

TEST_F(SenderFixture, IgnoredFlowControls) {
    // Not sending.
    flow({0x32, 0, 0}, 0);
    EXPECT_EQ(h.link.txState, TransmitState::idle);
    EXPECT_EQ(h.link.txResult, kResultNone);
    start();
    // Too short.
    flow({0x32, 0}, 0);
    // A flow control needs three bytes. Overflow frames are used because accepting one would
    // visibly fail the message.
    flow({0x32}, 0);
    EXPECT_EQ(h.link.txState, TransmitState::inProgress);
    EXPECT_EQ(h.link.blockRemaining, 0u);
}

TEST_F(SenderFixture, NBsExpiresWithoutFlowControl) {
    start(1000);
    // N_Bs is 1000000 us from the first frame. At exactly that age the message still lives, and
    // one microsecond later it fails.
    h.link.linkPoll(1000 + 1000000);
    EXPECT_EQ(h.link.txState, TransmitState::inProgress);
    h.link.linkPoll(1000 + 1000001);
    EXPECT_EQ(h.link.txState, TransmitState::failed);
    EXPECT_EQ(h.link.txResult, kResultNbsTimeout);
}

TEST_F(SenderFixture, NBsRunsFromTheLastFrameOfTheBlockAndRestartsOnWait) {
    start(0);
    flow({0x30, 0x01, 0x00}, 500000);
    h.link.linkPoll(600000);  // last frame of the block
    h.take();
    // Counted from the first frame at 0, N_Bs would have expired by now. It was started again by
    // the frame sent at 600000, so only 900000 us have passed.
    h.link.linkPoll(1500000);
    EXPECT_EQ(h.link.txState, TransmitState::inProgress);
    flow({0x31, 0, 0}, 1550000);  // WAIT restarts N_Bs; but WFT_MAX 0 fails it
    EXPECT_EQ(h.link.txResult, kResultWaitLimit);

    h.link.txState = TransmitState::idle;
    h.link.wftMax = 5;
    start(2000000);
    flow({0x31, 0, 0}, 2900000);
    // Past the deadline of 3000000 set by the first frame. The WAIT at 2900000 moved it to
    // 3900000, and the poll one microsecond after that fails the message.
    h.link.linkPoll(3500000);
    EXPECT_EQ(h.link.txState, TransmitState::inProgress);
    h.link.linkPoll(3900001);
    EXPECT_EQ(h.link.txResult, kResultNbsTimeout);
}

TEST_F(SenderFixture, ClosedGateHoldsFramesBackAndNBs) {
    start(0);
    flow({0x30, 0x00, 0x00}, 0);
    h.link.frameGateClosed = true;
    h.link.linkPoll(5);
    // Five seconds behind the closed gate neither send a frame nor fail the message. The first
    // poll after it opens goes on where the link stopped.
    h.link.linkPoll(5000000);
    EXPECT_TRUE(h.sent.empty());
    EXPECT_EQ(h.link.txState, TransmitState::inProgress);
    h.link.frameGateClosed = false;
    h.link.linkPoll(5000001);
    EXPECT_EQ(h.sent.size(), 1u);
}

TEST_F(SenderFixture, ConsecutiveFrameHandOver) {
    start(0);
    flow({0x30, 0x00, 0x00}, 0);
    h.answer = kQueueFull;
    h.link.linkPoll(1);
    EXPECT_EQ(h.link.txState, TransmitState::inProgress);
    // A full queue must not use up the sequence number, or the retry would leave a gap the
    // receiver rejects.
    EXPECT_EQ(h.link.txSequence, 1);
    h.answer = 0;
    h.link.linkPoll(2);
    EXPECT_EQ(h.take()[0], 0x21);
    // Unlike kQueueFull, this answer is final and ends the message.
    h.answer = -1;
    h.link.linkPoll(3);
    EXPECT_EQ(h.link.txState, TransmitState::failed);
    EXPECT_EQ(h.link.txResult, kResultHandOver);
}

// ---- reassembly --------------------------------------------------------------

TEST(LinkReceive, SingleFrameCompletes) {
    LinkHarness h(0x7E8);
    // The length nibble is 3, so the 0x55 bytes are padding and must not reach the message.
    h.receive({0x03, 1, 2, 3, 0x55, 0x55, 0x55, 0x55}, 0);
    EXPECT_EQ(h.link.rxState, ReceiveState::complete);
    EXPECT_EQ(h.fetch(), (Bytes{1, 2, 3}));
    // Fetching frees the link. A second fetch finds nothing, so a message is delivered once.
    EXPECT_EQ(h.link.rxState, ReceiveState::idle);
    EXPECT_TRUE(h.fetch().empty());
    uint32_t n = 0;
    EXPECT_EQ(h.link.linkFetch(h.rx.data(), 10, n), kFetchNothing);
}

TEST(LinkReceive, FetchTruncatesToCapacity) {
    LinkHarness h(0x7E8);
    h.receive({0x05, 1, 2, 3, 4, 5}, 0);
    uint8_t out[2] = {};
    uint32_t n = 0;
    ASSERT_EQ(h.link.linkFetch(out, 2, n), 0);
    // The count is the number of bytes copied, not the message length, and the cut is not reported
    // as an error.
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(out[1], 2);
}

TEST(LinkReceive, EscapeSingleFrame) {
    LinkHarness h(0x7E8);
    // Two header bytes and ten data bytes give 12, a valid CAN FD length that needs no padding.
    Bytes sf = concat({0x00, 10}, pattern(10));
    h.receive(sf, 0);
    EXPECT_EQ(h.fetch(), pattern(10));
}

TEST(LinkReceive, FirstFrameAnswersWithFlowControl) {
    struct Case {
        uint8_t bs;
        uint32_t stminUs;
        uint8_t prefix;
        uint8_t format;
        Bytes expected;
    };
    // The granted gap is encoded as an STmin byte: 500 us becomes 0xF5 and 20000 us becomes 0x14.
    // The answer is filled to 8 bytes less the prefix, so the last case has 7.
    const std::vector<Case> cases = {
        {0, 0, 0, 0, {0x30, 0x00, 0x00, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC}},
        {8, 500, 0, 0, {0x30, 0x08, 0xF5, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC}},
        {2, 20000, 1, kFormatFd, {0x30, 0x02, 0x14, 0xCC, 0xCC, 0xCC, 0xCC}},
    };
    for (const auto& c : cases) {
        LinkHarness h(0x7E0);
        h.link.bs = c.bs;
        h.link.stminGranted = c.stminUs;
        h.link.prefixLength = c.prefix;
        h.link.padByte = 0xCC;
        h.link.flowControlFormat = c.format;
        // Shortens the payload by the prefix, because a first frame must fill its frame: 2 + 5 = 7
        // bytes with a prefix of 1.
        h.receive(concat({0x10, 0x14}, pattern(6u - c.prefix)), 100);
        ASSERT_EQ(h.sent.size(), 1u);
        EXPECT_EQ(h.sent[0].npdu, c.expected);
        EXPECT_EQ(h.sent[0].format, c.format);
        EXPECT_EQ(h.sent[0].identifier, 0x7E0u);
        EXPECT_EQ(h.link.rxState, ReceiveState::inProgress);
        EXPECT_EQ(h.link.rxSize, 20u);
        EXPECT_EQ(h.link.nCrDeadline, 100u + 1000000u);
    }
}

TEST(LinkReceive, BlockSizeFlowControlCadence) {
    for (uint8_t bs : {0, 1, 2, 5}) {
        SCOPED_TRACE(int(bs));
        LinkHarness h(0x7E0);
        h.link.bs = bs;
        const Bytes msg = pattern(6 + 7 * 10);
        h.receive(concat({0x10, static_cast<uint8_t>(msg.size())}, Bytes(msg.begin(), msg.begin() + 6)), 0);
        // The first frame is answered with a flow control even when the block size is 0. It is
        // cleared so that the loop records only those at block ends.
        EXPECT_EQ(h.sent.size(), 1u);
        h.sent.clear();
        std::vector<int> flowAfter;
        for (int i = 0; i < 10; ++i) {
            Bytes cf = {static_cast<uint8_t>(0x20 | ((i + 1) & 0xF))};
            cf.insert(cf.end(), msg.begin() + 6 + 7 * i, msg.begin() + 13 + 7 * i);
            h.receive(cf, 1 + i);
            if (!h.sent.empty()) {
                flowAfter.push_back(i + 1);
                h.sent.clear();
            }
        }
        std::vector<int> expected;
        // No flow control follows the last frame, hence i < 10: block size 5 gives one after frame
        // 5 but none after frame 10. Block size 0 gives none at all.
        if (bs) for (int i = bs; i < 10; i += bs) expected.push_back(i);
        EXPECT_EQ(flowAfter, expected);
        EXPECT_EQ(h.fetch(), msg);
    }
}

TEST(LinkReceive, WrongSequenceNumberEndsTheReception) {
    LinkHarness h(0x7E0);
    h.receive({0x10, 20, 1, 2, 3, 4, 5, 6}, 0);
    // Number 2 arrives where 1 is expected. The reception is dropped instead of waiting for the
    // missing frame.
    h.receive({0x22, 1, 2, 3, 4, 5, 6, 7}, 1);
    EXPECT_EQ(h.link.rxResult, kResultWrongSequence);
    EXPECT_EQ(h.link.rxState, ReceiveState::idle);
}

TEST(LinkReceive, NewFirstFrameRestartsTheReception) {
    LinkHarness h(0x7E0);
    h.receive({0x10, 20, 1, 2, 3, 4, 5, 6}, 0);
    h.receive({0x21, 1, 2, 3, 4, 5, 6, 7}, 1);
    h.receive({0x10, 9, 9, 9, 9, 9, 9, 9}, 2);
    // The result reports the reception that was cut off, while the state already belongs to the
    // new one.
    EXPECT_EQ(h.link.rxResult, kResultUnexpectedFrame);
    EXPECT_EQ(h.link.rxState, ReceiveState::inProgress);
    EXPECT_EQ(h.link.rxSize, 9u);
    EXPECT_EQ(h.link.expectedSequence, 1);
    // The first frame brought six of the nine bytes, so only 8, 7, 6 are taken and the rest is
    // padding. Nothing of the older message may remain.
    h.receive({0x21, 8, 7, 6, 5, 5, 5, 5}, 3);
    EXPECT_EQ(h.fetch(), (Bytes{9, 9, 9, 9, 9, 9, 8, 7, 6}));
}

TEST(LinkReceive, SingleFrameDuringReceptionReplacesIt) {
    LinkHarness h(0x7E0);
    h.receive({0x10, 20, 1, 2, 3, 4, 5, 6}, 0);
    h.receive({0x02, 7, 8}, 1);
    // The result tells of the aborted reception even though the single frame itself completes and
    // can be fetched.
    EXPECT_EQ(h.link.rxResult, kResultUnexpectedFrame);
    EXPECT_EQ(h.fetch(), (Bytes{7, 8}));
}

TEST(LinkReceive, NCrExpires) {
    LinkHarness h(0x7E0);
    h.link.nCr = 150000;
    h.receive({0x10, 20, 1, 2, 3, 4, 5, 6}, 1000);
    // Exactly at the deadline, 1000 + 150000, the reception still runs. The consecutive frame at
    // that same time moves the deadline to 301000.
    h.link.linkPoll(151000);
    EXPECT_EQ(h.link.rxState, ReceiveState::inProgress);
    h.receive({0x21, 1, 2, 3, 4, 5, 6, 7}, 151000);
    h.link.linkPoll(301000);
    EXPECT_EQ(h.link.rxState, ReceiveState::inProgress);
    h.link.linkPoll(301001);
    EXPECT_EQ(h.link.rxState, ReceiveState::idle);
    EXPECT_EQ(h.link.rxResult, kResultNcrTimeout);
}

TEST(LinkReceive, NCrDeadlineNeverLandsOnTheStoppedMark) {
    LinkHarness h(0x7E0);
    // The start time plus N_Cr wraps around to exactly 0, the value that stands for a stopped
    // timer. Stored as it is, it would switch the timeout off.
    h.receive({0x10, 20, 1, 2, 3, 4, 5, 6}, 0u - 1000000u);
    EXPECT_NE(h.link.nCrDeadline, 0u);
    // A few microseconds past the wrapped deadline the reception must expire, which also needs a
    // comparison that works across the wrap.
    h.link.linkPoll(5);
    EXPECT_EQ(h.link.rxResult, kResultNcrTimeout);
}

TEST(LinkReceive, OversizedFirstFrameAnswersOverflow) {
    LinkHarness h(0x7E0, 100);
    // 101 bytes against a 100-byte buffer. The sender is told through flow status 2, and no
    // reception starts.
    h.receive({0x10, 101, 1, 2, 3, 4, 5, 6}, 0);
    EXPECT_EQ(h.link.rxResult, kResultOverflow);
    EXPECT_EQ(h.link.rxState, ReceiveState::idle);
    ASSERT_EQ(h.sent.size(), 1u);
    EXPECT_EQ(h.sent[0].npdu[0], 0x32);
    EXPECT_EQ(h.sent[0].npdu.size(), 8u);
}

TEST(LinkReceive, OversizedSingleFrameChangesNothingElse) {
    LinkHarness h(0x7E0, 2);
    h.receive({0x03, 1, 2, 3}, 0);
    EXPECT_EQ(h.link.rxResult, kResultOverflow);
    EXPECT_EQ(h.link.rxState, ReceiveState::idle);
    // Only a first frame is answered with flow control, so a single frame that is too long leaves
    // just the result behind.
    EXPECT_TRUE(h.sent.empty());
}

TEST(LinkReceive, FlowControlRetryAfterAFullQueue) {
    LinkHarness h(0x7E0);
    h.answer = kQueueFull;
    h.receive({0x10, 20, 1, 2, 3, 4, 5, 6}, 0);
    // The reception has begun, but the sender has not been told to go on. The flow control stays
    // pending and a poll tries again until the queue takes it.
    EXPECT_TRUE(h.link.flowControlRetry);
    EXPECT_EQ(h.link.rxState, ReceiveState::inProgress);
    h.link.linkPoll(1);
    EXPECT_TRUE(h.link.flowControlRetry);
    h.answer = 0;
    h.link.linkPoll(2);
    EXPECT_FALSE(h.link.flowControlRetry);
    ASSERT_EQ(h.sent.size(), 1u);
    EXPECT_EQ(h.sent[0].npdu[0], 0x30);
}

TEST(LinkReceive, FlowControlHandOverFailureEndsTheReception) {
    LinkHarness h(0x7E0);
    // Not a full queue but a final failure, so there is no retry: without flow control the sender
    // would not continue.
    h.answer = -1;
    h.receive({0x10, 20, 1, 2, 3, 4, 5, 6}, 0);
    EXPECT_FALSE(h.link.flowControlRetry);
    EXPECT_EQ(h.link.rxState, ReceiveState::idle);
    EXPECT_EQ(h.link.rxResult, kResultHandOver);
}

// Frames that break ISO 15765-2 framing leave the link as it was.
TEST(LinkReceive, MalformedFramesAreIgnored) {
    const std::vector<std::pair<const char*, Bytes>> idle = {
        {"empty", {}},
        {"PCI only", {0x01}},
        {"SF longer than its frame", {0x05, 1, 2, 3}},
        {"SF length 0", {0x00, 1, 2}},
        {"escape SF in a classic frame", {0x00, 0x03, 1, 2, 3}},
        {"FF in a short frame", {0x10, 0x14, 1, 2, 3}},
        {"FF that fits a single frame", {0x10, 0x07, 1, 2, 3, 4, 5, 6}},
        {"escape FF below 4096", {0x10, 0x00, 0x00, 0x00, 0x0F, 0xA0, 1, 2}},
        {"CF without FF", {0x21, 1, 2, 3, 4, 5, 6, 7}},
        {"reserved PCI", {0x40, 1, 2}},
        {"invalid CAN FD length", Bytes(10, 0x00)},
        {"frame above 64", Bytes(65, 0x00)},
    };
    // A new link per frame, so one that is wrongly accepted cannot influence the next case. Sent
    // must stay empty too, as malformed first frames get no answer.
    for (const auto& [name, frame] : idle) {
        SCOPED_TRACE(name);
        LinkHarness h(0x7E0);
        h.receive(frame, 0);
        EXPECT_EQ(h.link.rxState, ReceiveState::idle);
        EXPECT_TRUE(h.sent.empty());
    }
}

struct CheckCase {
    const char* name;
    uint8_t prefix;
    Bytes npdu;
    bool valid;
};

TEST(LinkCheckFrame, SingleAndFirstFrames) {
    // The length must suit the frame. An escape single frame has to use the shortest CAN FD frame
    // that holds it, so 10 bytes are valid in 12 but not in 16, and it must not carry what a
    // classic single frame could. A first frame must announce more than a single frame of its size
    // could hold, 63 or more for 64 bytes. A prefix lowers the small limits by one.
    const std::vector<CheckCase> cases = {
        {"SF 3 in 4", 0, {0x03, 1, 2, 3}, true},
        {"SF padded", 0, {0x03, 1, 2, 3, 0, 0, 0, 0}, true},
        {"SF 7 in 8", 0, concat({0x07}, pattern(7)), true},
        {"SF nibble 0 in 8", 0, {0x00, 0x03, 1, 2, 3, 0, 0, 0}, false},
        {"SF too short", 0, {0x04, 1, 2, 3}, false},
        {"one byte", 0, {0x01}, false},
        {"SF ext 6 in 7", 1, concat({0x06}, pattern(6)), true},
        {"escape SF 10 in 12", 0, concat({0x00, 10}, pattern(10)), true},
        {"escape SF 10 in 16", 0, concat({0x00, 10}, pattern(14)), false},
        {"escape SF 7 in 12", 0, concat({0x00, 7}, pattern(10)), false},
        {"escape SF ext 7 in 12", 1, concat({0x00, 7}, pattern(9)), true},
        {"escape SF ext 6 in 12", 1, concat({0x00, 6}, pattern(9)), false},
        {"escape SF nibble set", 0, concat({0x01, 10}, pattern(10)), false},
        {"escape SF 62 in 64", 0, concat({0x00, 62}, pattern(62)), true},
        {"escape SF 63 in 64", 0, concat({0x00, 63}, pattern(62)), false},
        {"SF in 10 bytes", 0, concat({0x00, 8}, pattern(8)), false},
        {"FF 8", 0, {0x10, 0x08, 1, 2, 3, 4, 5, 6}, true},
        {"FF 7", 0, {0x10, 0x07, 1, 2, 3, 4, 5, 6}, false},
        {"FF ext 7", 1, {0x10, 0x07, 1, 2, 3, 4, 5}, true},
        {"FF ext 6", 1, {0x10, 0x06, 1, 2, 3, 4, 5}, false},
        {"FF in 7", 0, {0x10, 0x08, 1, 2, 3, 4, 5}, false},
        {"FF 64-frame 63", 0, concat({0x10, 63}, pattern(62)), true},
        {"FF 64-frame 62", 0, concat({0x10, 62}, pattern(62)), false},
        {"FF escape 4096", 0, {0x10, 0x00, 0x00, 0x00, 0x10, 0x00, 1, 2}, true},
        {"FF escape 4095", 0, {0x10, 0x00, 0x00, 0x00, 0x0F, 0xFF, 1, 2}, false},
        {"FF 12-bit 4095", 0, {0x1F, 0xFF, 1, 2, 3, 4, 5, 6}, true},
        {"FF in 12 bytes", 0, concat({0x10, 20}, pattern(10)), true},
        {"FF in 10 bytes", 0, concat({0x10, 20}, pattern(8)), false},
        {"FC", 0, {0x30, 0, 0}, false},
        {"reserved", 0, {0x50, 0, 0}, false},
    };
    for (const auto& c : cases) {
        LinkHarness h(0x7E0);
        h.link.prefixLength = c.prefix;
        EXPECT_EQ(h.check(c.npdu), c.valid) << c.name;
    }
}

TEST(LinkCheckFrame, ConsecutiveFrames) {
    // Reception of 20 bytes in classic frames: 6 in the FF, then 7, 7.
    LinkHarness h(0x7E0);
    EXPECT_FALSE(h.check({0x21, 1, 2, 3, 4, 5, 6, 7}));  // no reception
    h.receive({0x10, 20, 1, 2, 3, 4, 5, 6}, 0);
    EXPECT_TRUE(h.check({0x21, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_FALSE(h.check({0x21, 1, 2, 3, 4, 5, 6}));     // not last, short
    EXPECT_TRUE(h.check({0x25, 1, 2, 3, 4, 5, 6, 7}));   // SN is not checked here
    h.receive({0x21, 1, 2, 3, 4, 5, 6, 7}, 1);
    h.receive({0x22, 1, 2, 3, 4, 5, 6}, 2);              // refused: short
    // 6 + 7 = 13: the short frame was ignored without ending the reception, so the full frame with
    // the same number is accepted next.
    EXPECT_EQ(h.link.rxOffset, 13u);
    h.receive({0x22, 1, 2, 3, 4, 5, 6, 7}, 2);
    EXPECT_EQ(h.link.rxOffset, 20u);

    // CAN FD: FF of 64 bytes carrying 62, message of 100: last CF carries 38 in 48 bytes.
    LinkHarness fd(0x7E0);
    fd.receive(concat({0x10, 100}, pattern(62)), 0);
    ASSERT_EQ(fd.link.rxState, ReceiveState::inProgress);
    // The first frame's length is remembered, because later frames are measured against it.
    EXPECT_EQ(fd.link.firstFrameLength, 64);
    // 38 bytes are left, and with the PCI byte that makes 39, which rounds up to 48.
    EXPECT_TRUE(fd.check(concat({0x21}, pattern(47))));
    EXPECT_FALSE(fd.check(concat({0x21}, pattern(38))));  // 39 bytes is no CAN FD length
    EXPECT_FALSE(fd.check(concat({0x21}, pattern(63))));  // last frame in 64 instead of 48
    EXPECT_FALSE(fd.check(concat({0x21}, pattern(37))));  // too short
    EXPECT_FALSE(fd.check(concat({0x21}, pattern(64))));  // longer than the FF

    // Not last in FD: must be the FF's length.
    LinkHarness fd2(0x7E0);
    fd2.receive(concat({0x10, 200}, pattern(62)), 0);
    // 138 bytes are left, more than one frame holds, so only a full 64-byte frame is valid here.
    EXPECT_TRUE(fd2.check(concat({0x21}, pattern(63))));
    EXPECT_FALSE(fd2.check(concat({0x21}, pattern(47))));

    // Last frame of 8 bytes or less may be padded.
    LinkHarness tail(0x7E0);
    // The first frame brings 62 of 64 bytes, leaving 2.
    tail.receive(concat({0x10, 64}, pattern(62)), 0);
    EXPECT_TRUE(tail.check({0x21, 1, 2}));
    EXPECT_TRUE(tail.check({0x21, 1, 2, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(tail.check(concat({0x21}, pattern(11))));  // 12 bytes for 2 left
}

// ---- sender and receiver links together --------------------------------------

struct RoundTrip {
    // One combination for both links. bs is given only to the receiver, which asks for flow
    // control at that interval.
    uint8_t txDl;
    uint8_t prefix;
    bool padding;
    uint32_t size;
    uint8_t bs;
};

TEST(LinkRoundTrip, SenderAndReceiverAgree) {
    std::vector<RoundTrip> cases;
    // Sizes lie around the limits between frame forms: 7 and 8 for classic frames, 62 to 64 for
    // CAN FD, and 4095 and 4096 for the 12-bit length. Padding and block size come from the size,
    // so 700 runs with padding and block size 1.
    for (uint8_t txDl : {8, 12, 20, 64})
        for (uint8_t prefix : {0, 1})
            for (uint32_t size : {1u, 6u, 7u, 8u, 13u, 62u, 63u, 64u, 100u, 700u, 4095u, 4096u, 4123u})
                cases.push_back({txDl, prefix, size % 2 == 0, size, static_cast<uint8_t>(size % 3)});
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "txDl " << int(c.txDl) << " prefix " << int(c.prefix) << " size " << c.size
                                        << " bs " << int(c.bs));
        LinkHarness a(0x7E0, 4124);
        LinkHarness b(0x7E8, 4124);
        // Both ends need the same prefix, since it decides which lengths the receiver accepts.
        for (LinkHarness* h : {&a, &b}) {
            h->link.prefixLength = c.prefix;
            h->link.padding = c.padding;
            h->link.txDl = c.txDl;
        }
        b.link.bs = c.bs;
        const Bytes msg = pattern(c.size, 9);
        uint32_t now = 0;
        ASSERT_EQ(a.link.linkSend(msg.data(), c.size, now), 0);
        // The guard ends a stalled exchange, so the checks below fail instead of the test hanging.
        // Since a poll sends one consecutive frame, long messages take hundreds of passes.
        for (int guard = 0; guard < 10000; ++guard) {
            now += 10;
            while (!a.sent.empty()) b.receive(a.take(), now);
            while (!b.sent.empty()) a.receive(b.take(), now);
            a.link.linkPoll(now);
            b.link.linkPoll(now);
            if (b.link.rxState == ReceiveState::complete) break;
        }
        // The receiver can complete only after the sender's last frame, so the sender must be idle
        // by then.
        EXPECT_EQ(a.link.txState, TransmitState::idle);
        EXPECT_EQ(b.fetch(), msg);
    }
}

}  // namespace
}  // namespace qvj::isotp::test
