/*
 * Feeds CAN frames to IsoTpEngine and checks the messages, flow controls and timeouts that follow.
 * Frames enter through EngineHarness; received messages come out of popAll, and the engine's own
 * frames wait at headFrame until they are confirmed. Two clocks matter: the adapter timestamp
 * given with a frame, and the host time that advance moves and tick lets the engine act on. A
 * multi-frame reception normally needs its flow control confirmed before N_Cr runs, so most tests
 * call sendAndConfirm after the first frame.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "isotp_test_util.h"

namespace qvj::isotp::test {
namespace {

using namespace j2534;

const Bytes kRx = idBytes(0x7E8);
const Bytes kTx = idBytes(0x7E0);

// The receive path takes the four identifier bytes followed by the frame's data, as J2534 lays
// them out.
Bytes frame(const Bytes& id, const Bytes& npdu) { return concat(id, npdu); }

// One session on filter 1: it receives on 0x7E8 and answers with flow control on 0x7E0. Tests that
// need another protocol or filter build their own harness.
struct ReceiveFixture : testing::Test {
    explicit ReceiveFixture(uint32_t protocol = ISO15765) : h(protocol) {}
    void SetUp() override { ASSERT_EQ(h.add11(1, 0x7E8, 0x7E0), STATUS_NOERROR); }
    EngineHarness h;
};

// ---- delivery ------------------------------------------------------------------

TEST_F(ReceiveFixture, TenByteMessageGivesIndicationThenMessage) {
    // 0x10 0x0A announces 10 bytes. The frame carries six of them, so four remain for one
    // consecutive frame.
    h.receiveAt(frame(kRx, {0x10, 0x0A, 1, 2, 3, 4, 5, 6}), 5000);
    auto out = h.popAll();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->RxStatus, ISO15765_FIRST_FRAME);
    // The indication holds only the identifier; the six bytes already received come with the
    // complete message.
    EXPECT_EQ(dataOf(*out[0]), kRx);
    EXPECT_EQ(out[0]->ExtraDataIndex, 0u);
    EXPECT_EQ(out[0]->Timestamp, 5000u);

    // The flow control waits in the transmit queue, addressed to the tester.
    IsoTpFrame* fc = h.engine->headFrame();
    ASSERT_NE(fc, nullptr);
    EXPECT_TRUE(fc->flowControl);
    EXPECT_EQ(fc->identifier, 0x7E0u);
    EXPECT_EQ(fc->filterId, 1u);
    EXPECT_EQ(fc->txFlags, 0u);
    // Continue to send, block size 0, separation time 0, then filled to eight bytes with the pad
    // value.
    EXPECT_EQ(Bytes(fc->data, fc->data + fc->length), (Bytes{0x30, 0, 0, 0, 0, 0, 0, 0}));
    // An unconfirmed flow control may wait 899000 us, counted on the host clock from the
    // processing of the first frame.
    EXPECT_EQ(fc->deadline, h.now + 899000);
    EXPECT_EQ(h.engine->headFrameFilterId(), 1u);
    h.sendAndConfirm(5100);

    h.advance(300);
    h.receiveAt(frame(kRx, {0x21, 7, 8, 9, 10, 0, 0, 0}), 5400);
    out = h.popAll();
    ASSERT_EQ(out.size(), 1u);
    // Four identifier bytes and ten of data. The three zeros that filled the last frame are not
    // delivered.
    EXPECT_EQ(out[0]->DataSize, 14u);
    EXPECT_EQ(out[0]->ExtraDataIndex, 14u);
    EXPECT_EQ(dataOf(*out[0]), concat(kRx, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(out[0]->RxStatus, 0u);
    EXPECT_EQ(out[0]->Timestamp, 5400u);
    EXPECT_TRUE(h.engine->idle());
}

TEST_F(ReceiveFixture, SingleFrameIsDeliveredAtOnce) {
    h.receiveAt(frame(kRx, {0x03, 0x62, 0xF1, 0x90, 0, 0, 0, 0}), 77);
    auto out = h.popAll();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(dataOf(*out[0]), concat(kRx, {0x62, 0xF1, 0x90}));
    EXPECT_EQ(out[0]->Timestamp, 77u);
    EXPECT_EQ(h.engine->headFrame(), nullptr);
}

// A session takes a frame only if both the identifier and its format match: the bytes of 0x7E8
// sent as a 29-bit identifier belong to nobody here.
TEST_F(ReceiveFixture, OtherIdentifiersAndFormatsAreIgnored) {
    h.receive(frame(idBytes(0x7E9), {0x02, 1, 2}));
    h.receive(frame(kRx, {0x02, 1, 2}), CAN_29BIT_ID);
    h.receive(frame(idBytes(0x7E0), {0x02, 1, 2}));  // our own flow-control identifier
    EXPECT_TRUE(h.popAll().empty());
}

TEST_F(ReceiveFixture, IdentifierOnlyFrameChangesNothing) {
    h.receive(frame(kRx, {0x10, 20, 1, 2, 3, 4, 5, 6}));
    h.sendAndConfirm();
    h.popAll();
    // A frame with no data has no type byte to read. It must neither end the reception nor use up
    // a sequence number, so 0x21 is still the next one expected.
    h.receive(kRx);
    h.receive(frame(kRx, {0x21, 7, 8, 9, 10, 11, 12, 13}));
    h.receive(frame(kRx, {0x22, 14, 15, 16, 17, 18, 19, 20}));
    auto out = h.popAll();
    ASSERT_EQ(out.size(), 1u);
    // 20 bytes arrive as 6 + 7 + 7; with the identifier that makes 24.
    EXPECT_EQ(out[0]->DataSize, 24u);
}

// rxStatus is used for each frame of the case; flagged is what the last delivered message must
// show.
struct PaddingCase {
    const char* name;
    uint32_t protocol;
    uint32_t rxStatus;
    std::vector<Bytes> npdus;
    bool flagged;
};

// The flag marks a classic frame that carried data and was shorter than eight bytes. CAN FD frames
// do not raise it, and the GM protocol does not report it even for classic ones.
TEST(EngineReceive, PaddingErrorFlag) {
    const uint32_t fd = FD_FRAME;
    const std::vector<PaddingCase> cases = {
        {"padded single", ISO15765, 0, {{0x02, 1, 2, 0, 0, 0, 0, 0}}, false},
        {"short single", ISO15765, 0, {{0x02, 1, 2}}, true},
        {"short last frame", ISO15765, 0, {{0x10, 9, 1, 2, 3, 4, 5, 6}, {0x21, 7, 8, 9}}, true},
        {"padded frames", ISO15765, 0, {{0x10, 9, 1, 2, 3, 4, 5, 6}, {0x21, 7, 8, 9, 0, 0, 0, 0}}, false},
        {"short CAN FD frames", ISO15765_FD_PS, fd, {{0x02, 1, 2}}, false},
        {"short classic frame on FD_PS", ISO15765_FD_PS, 0, {{0x02, 1, 2}}, true},
        {"GM never flags", GM_ISO15765_FD, 0, {{0x02, 1, 2}}, false},
    };
    for (const auto& c : cases) {
        EngineHarness h(c.protocol);
        ASSERT_EQ(h.add11(1, 0x7E8, 0x7E0), STATUS_NOERROR);
        for (const auto& n : c.npdus) {
            h.receive(frame(kRx, n), c.rxStatus);
            // Confirms the flow control after a first frame; where nothing is queued, as after a
            // single frame, it has nothing to send.
            h.sendAndConfirm();
        }
        auto out = h.popAll();
        ASSERT_FALSE(out.empty()) << c.name;
        // The last message is the complete one; for the two-frame cases the first-frame indication
        // comes before it.
        EXPECT_EQ((out.back()->RxStatus & ISO15765_PADDING_ERROR) != 0, c.flagged) << c.name;
    }
}

TEST(EngineReceive, ExtendedAddressing) {
    EngineHarness h(ISO15765);
    const Bytes fc = concat(kTx, {0x10});
    ASSERT_EQ(h.add(1, concat(kRx, {0xF1}), &fc, ISO15765_ADDR_TYPE), STATUS_NOERROR);
    h.receive(concat(kRx, {0xF2, 0x03, 1, 2, 3}));  // other address
    EXPECT_TRUE(h.popAll().empty());
    // The address byte takes one place in the frame, so this first frame carries five of its eight
    // bytes and not six.
    h.receive(concat(kRx, {0xF1, 0x10, 0x08, 1, 2, 3, 4, 5}));
    auto out = h.popAll();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->RxStatus, uint32_t{ISO15765_FIRST_FRAME} | ISO15765_ADDR_TYPE);
    EXPECT_EQ(dataOf(*out[0]), concat(kRx, {0xF1}));
    IsoTpFrame* f = h.engine->headFrame();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->txFlags, ISO15765_ADDR_TYPE);
    // The flow control starts with the partner's address 0x10, which moves its own three bytes
    // back by one.
    EXPECT_EQ(Bytes(f->data, f->data + f->length), (Bytes{0x10, 0x30, 0, 0, 0, 0, 0, 0}));
    h.sendAndConfirm();
    h.receive(concat(kRx, {0xF1, 0x21, 6, 7, 8, 0, 0, 0}));
    out = h.popAll();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->RxStatus, ISO15765_ADDR_TYPE);
    // The address stays in the delivered message, between the identifier and the data.
    EXPECT_EQ(dataOf(*out[0]), concat(kRx, {0xF1, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(EngineReceive, PriorityMaskedSessionTakesAnyPriority) {
    EngineHarness h(ISO15765);
    const Bytes fc = idBytes(0x18DA10F1);
    ASSERT_EQ(h.add(1, idBytes(0x18DAF110), &fc, CAN_29BIT_ID, UINT32_MAX, 0xE3), STATUS_NOERROR);
    // 0x18 and 0x1C differ only in a bit that 0xE3 clears, so the frame belongs to the session.
    h.receive(frame(idBytes(0x1CDAF110), {0x02, 1, 2, 0, 0, 0, 0, 0}), CAN_29BIT_ID);
    auto out = h.popAll();
    ASSERT_EQ(out.size(), 1u);
    // The message carries the identifier that was received, not the one of the filter.
    EXPECT_EQ(dataOf(*out[0]), concat(idBytes(0x1CDAF110), {1, 2}));
    EXPECT_EQ(out[0]->RxStatus, CAN_29BIT_ID);
    // The last byte, 0x11 instead of 0x10, lies under a full mask byte, so this one is refused.
    h.receive(frame(idBytes(0x18DAF111), {0x02, 1, 2, 0, 0, 0, 0, 0}), CAN_29BIT_ID);
    EXPECT_TRUE(h.popAll().empty());
}

TEST(EngineReceive, SameIdentifierSessionTakesOnlySingleFrames) {
    EngineHarness h(ISO15765);
    // With one identifier for both directions a flow control would look like a frame of the
    // partner. The session therefore ignores first frames and flow controls, without an
    // indication, and takes single frames only.
    ASSERT_EQ(h.add11(1, 0x7DF, 0x7DF), STATUS_NOERROR);
    const Bytes id = idBytes(0x7DF);
    h.receive(frame(id, {0x10, 0x0A, 1, 2, 3, 4, 5, 6}));
    h.receive(frame(id, {0x30, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(h.popAll().empty());
    EXPECT_EQ(h.engine->headFrame(), nullptr);
    h.receive(frame(id, {0x02, 0x01, 0x00, 0, 0, 0, 0, 0}));
    EXPECT_EQ(h.popAll().size(), 1u);
}

TEST(EngineReceive, FlowControlAnswersInTheSendersFormat) {
    EngineHarness h(ISO15765_FD_PS);
    ASSERT_EQ(h.add11(1, 0x7E8, 0x7E0), STATUS_NOERROR);
    // 2 + 62 bytes fill a 64-byte CAN FD frame, of a message of 100 bytes.
    h.receive(frame(kRx, concat({0x10, 100}, pattern(62))), FD_FRAME | FD_BRS);
    IsoTpFrame* f = h.engine->headFrame();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->txFlags, FD_FRAME | FD_BRS);
    // The answer copies the sender's format flags but still has the eight bytes of a classic
    // frame.
    EXPECT_EQ(f->length, 8);
    h.sendAndConfirm();
    // A classic first frame is answered classically.
    h.receive(frame(kRx, {0x10, 20, 1, 2, 3, 4, 5, 6}));
    // The new first frame has replaced the unfinished reception of 100 bytes, so the flow control
    // at the head belongs to the new one.
    ASSERT_NE(h.engine->headFrame(), nullptr);
    EXPECT_EQ(h.engine->headFrame()->txFlags, 0u);
}

TEST(EngineReceive, ParametersAreReadForEachReception) {
    EngineHarness h(ISO15765);
    ASSERT_EQ(h.add11(1, 0x7E8, 0x7E0), STATUS_NOERROR);
    // Set after the filter was added, and still used: the engine reads the parameters when the
    // first frame comes and keeps no copy from the time of the filter.
    h.engine->params.bs = 4;
    h.engine->params.stmin = 0xF3;
    h.engine->params.padValue = 0xAA;
    h.receive(frame(kRx, {0x10, 20, 1, 2, 3, 4, 5, 6}));
    // 0x30, block size 4, separation time 0xF3, then five pad bytes of 0xAA up to eight.
    EXPECT_EQ(h.headBytes(), (Bytes{0x30, 4, 0xF3, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}));
}

TEST(EngineReceive, BlockSizeAsksForEachBlock) {
    EngineHarness h(ISO15765);
    ASSERT_EQ(h.add11(1, 0x7E8, 0x7E0), STATUS_NOERROR);
    h.engine->params.bs = 2;
    // 34 bytes: six in the first frame and 28 in four consecutive frames of seven.
    h.receive(frame(kRx, {0x10, 34, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(h.sendAndConfirm()[0], 0x30);
    // The worker waits for the frame that ends a block or the message: 28 bytes
    // left in four frames, two to a block.
    const uint32_t turns[] = {2, 1, 2, 1};
    int flowControls = 0;
    for (uint8_t sn = 1; sn <= 4; ++sn) {
        uint32_t frames = 0;
        // Asked before each frame. With a block size of 2 it gives 2, then 1, and starts again at
        // 2 once the next flow control is out.
        ASSERT_TRUE(h.engine->framesBeforeReceptionTurn(frames));
        EXPECT_EQ(frames, turns[sn - 1]) << int(sn);
        h.receive(frame(kRx, concat({static_cast<uint8_t>(0x20 | sn)}, pattern(7))));
        const Bytes sent = h.sendAndConfirm();
        if (!sent.empty()) {
            EXPECT_EQ(sent[0], 0x30);
            ++flowControls;
        }
    }
    EXPECT_EQ(flowControls, 1);  // after the 2nd; the 4th completes the message
    // The first-frame indication and the complete message.
    EXPECT_EQ(h.popAll().size(), 2u);
    uint32_t frames = 0;
    // With no reception in progress there is nothing to wait for, and the call says so by
    // returning false.
    EXPECT_FALSE(h.engine->framesBeforeReceptionTurn(frames));
}

// ---- GM FD ---------------------------------------------------------------------

TEST(EngineReceiveGm, FirstFrameIndicationCarriesTheLength) {
    EngineHarness h(GM_ISO15765_FD);
    ASSERT_EQ(h.add11(1, 0x7E8, 0x7E0), STATUS_NOERROR);
    h.receive(frame(kRx, concat({0x10, 100}, pattern(62))), GM_FD_FRAME);
    auto out = h.popAll();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->DataSize, 8u);
    EXPECT_EQ(out[0]->RxStatus, GM_FD_FRAME | ISO15765_FIRST_FRAME);
    // The GM indication adds the size of the coming message after the identifier, most significant
    // byte first and with the identifier counted: 100 + 4 = 104.
    EXPECT_EQ(be32(out[0]->Data + 4), 104u);
    EXPECT_EQ(h.engine->headFrame()->txFlags, GM_FD_FRAME);
}

TEST(EngineReceiveGm, ListenOnlySessionNeverSendsFlowControl) {
    EngineHarness h(GM_ISO15765_FD);
    // A null flow control makes the session listen-only.
    ASSERT_EQ(h.add(1, kRx, nullptr), STATUS_NOERROR);
    h.receive(frame(kRx, {0x10, 20, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(h.engine->headFrame(), nullptr);
    // Another node answered the sender: the frames still reassemble.
    h.receive(frame(kRx, concat({0x21}, pattern(7))));
    h.receive(frame(kRx, concat({0x22}, pattern(7))));
    auto out = h.popAll();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1]->DataSize, 24u);
    EXPECT_EQ(h.engine->headFrame(), nullptr);

    // Nobody answered: N_Cr (host clock) abandons the reception with event 3.
    h.engine->params.nCr = 150000;
    h.receiveAt(frame(kRx, {0x10, 20, 1, 2, 3, 4, 5, 6}), 40000);
    h.popAll();
    // Without a flow control to confirm, N_Cr runs from the first frame. Exactly 150000 us is
    // still in time; only the next microsecond ends the reception.
    h.advance(150000);
    h.tick();
    EXPECT_TRUE(h.popAll().empty());
    h.advance(1);
    h.tick();
    out = h.popAll();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(isGmEvent(*out[0], 3));
    EXPECT_EQ(out[0]->ProtocolID, GM_ISO15765_FD);
    EXPECT_EQ(out[0]->Timestamp, 40000u + 150001u);  // estimated adapter time
    EXPECT_TRUE(h.engine->idle());
}

TEST(EngineReceiveGm, OversizedMessageReportsEventOneAndOverflow) {
    EngineHarness h(GM_ISO15765_FD);
    ASSERT_EQ(h.add11(1, 0x7E8, 0x7E0), STATUS_NOERROR);
    // S = 4128 - 4 = 4124 bytes.
    h.receiveAt(frame(kRx, {0x10, 0x00, 0x00, 0x00, 0x10, 0x1D, 1, 2}), 999);
    // takeOverflow clears the mark as it reads it, so the second call must give false.
    EXPECT_TRUE(h.engine->takeOverflow());
    EXPECT_FALSE(h.engine->takeOverflow());
    auto out = h.popAll();
    ASSERT_EQ(out.size(), 1u);
    // The 32-bit length 0x101D is 4125, one byte above the limit. The reception is refused with
    // event 1 and no first-frame indication.
    EXPECT_TRUE(isGmEvent(*out[0], 1));
    EXPECT_EQ(out[0]->Timestamp, 999u);
    // 0x32 is the flow control that tells the sender its message is too long.
    EXPECT_EQ(h.headBytes()[0], 0x32);
    // 4124 fits.
    h.sendAndConfirm();
    // 0x101C is 4124, exactly the limit, so the normal 0x30 answer follows.
    h.receive(frame(kRx, {0x10, 0x00, 0x00, 0x00, 0x10, 0x1C, 1, 2}));
    EXPECT_FALSE(h.engine->takeOverflow());
    EXPECT_EQ(h.headBytes()[0], 0x30);
}

TEST(EngineReceive, OversizedMessageOnClassicProtocol) {
    EngineHarness h(ISO15765);
    ASSERT_EQ(h.add11(1, 0x7E8, 0x7E0), STATUS_NOERROR);
    // 0x1000 is 4096, one more than the 4095 a 12-bit length can express. This protocol refuses
    // it, although GM takes up to 4124.
    h.receive(frame(kRx, {0x10, 0x00, 0x00, 0x00, 0x10, 0x00, 1, 2}));
    EXPECT_TRUE(h.engine->takeOverflow());
    EXPECT_TRUE(h.popAll().empty());  // no events outside GM
    EXPECT_EQ(h.headBytes(), (Bytes{0x32, 0, 0, 0, 0, 0, 0, 0}));
}

// ---- timing ----------------------------------------------------------------------

struct AbandonFixture : testing::TestWithParam<uint32_t> {
    EngineHarness h{GetParam()};
    void SetUp() override {
        ASSERT_EQ(h.add11(1, 0x7E8, 0x7E0), STATUS_NOERROR);
        // Shortens N_Cr to 100000 us; the distances in the tests below are chosen around this
        // limit.
        h.engine->params.nCr = 100000;
    }
    // A first frame received at adapter time ts; its flow control stays queued.
    void firstFrame(uint32_t ts) {
        // 30 bytes: six here and 24 in four consecutive frames, the last of which needs only
        // three.
        h.receiveAt(frame(kRx, {0x10, 30, 1, 2, 3, 4, 5, 6}), ts);
        h.popAll();
    }
    // Checks the end of a reception for both protocols: GM reports event 3 with the timestamp ts,
    // ISO15765 stays silent. A late consecutive frame must then find no reception, and nothing may
    // be left in the transmit queue.
    void expectAbandoned(uint32_t ts) {
        auto out = h.popAll();
        if (GetParam() == GM_ISO15765_FD) {
            ASSERT_EQ(out.size(), 1u);
            EXPECT_TRUE(isGmEvent(*out[0], 3));
            EXPECT_EQ(out[0]->Timestamp, ts);
        } else {
            EXPECT_TRUE(out.empty());
        }
        // The next consecutive frame is not taken any more.
        h.receive(frame(kRx, concat({0x21}, pattern(7))));
        EXPECT_TRUE(h.popAll().empty());
        EXPECT_EQ(h.engine->headFrame(), nullptr);
        EXPECT_TRUE(h.engine->idle());
        EXPECT_TRUE(h.engine->consistent());
    }
};

TEST_P(AbandonFixture, NCrStartsWhenTheFlowControlIsConfirmed) {
    firstFrame(10000);
    // Five times N_Cr, but below the 899000 us a queued flow control may wait: the reception must
    // survive.
    h.advance(500000);  // flow control waited in the queue
    h.tick();
    h.sendAndConfirm(510000);
    // Exactly N_Cr after the confirmation, which is still in time.
    h.advance(100000);
    h.tick();
    EXPECT_TRUE(h.popAll().empty());
    h.advance(1);
    h.tick();
    // 510000 (header time) + host time elapsed since the frame was processed
    expectAbandoned(10000 + 600001);
}

TEST_P(AbandonFixture, NCrOnAdapterClockEvenInTheSamePass) {
    firstFrame(10000);
    h.sendAndConfirm(10100);
    // Each consecutive frame starts N_Cr again, so the next limit counts from 10200 and not from
    // the confirmation.
    h.receiveAt(frame(kRx, concat({0x21}, pattern(7))), 10200);
    // Host time stands still; the adapter says 100001 us passed.
    h.receiveAt(frame(kRx, concat({0x22}, pattern(7))), 10200 + 100001);
    expectAbandoned(10200 + 100001);
}

TEST_P(AbandonFixture, NCrOnAdapterClockAcceptsTheLimit) {
    firstFrame(10000);
    h.sendAndConfirm(10100);
    // Each gap is exactly 100000 us, the first one counted from the confirmation at 10100. The
    // four together are far longer than N_Cr, which shows that it limits the gap and not the whole
    // message.
    h.receiveAt(frame(kRx, concat({0x21}, pattern(7))), 10100 + 100000);
    h.receiveAt(frame(kRx, concat({0x22}, pattern(7))), 10100 + 200000);
    h.receiveAt(frame(kRx, concat({0x23}, pattern(7))), 10100 + 300000);
    h.receiveAt(frame(kRx, concat({0x24}, pattern(7))), 10100 + 400000);
    auto out = h.popAll();
    ASSERT_EQ(out.size(), 1u);
    // 30 + 4 bytes: the last frame brings seven bytes and the four beyond the announced length are
    // cut off.
    EXPECT_EQ(out[0]->DataSize, 34u);
}

TEST_P(AbandonFixture, UnconfirmedFlowControlDeadline) {
    firstFrame(10000);
    // Like N_Cr, this limit includes its last microsecond: at 899000 the frame is still queued, at
    // 899001 both frame and reception are gone.
    h.advance(899000);
    h.tick();
    EXPECT_TRUE(h.popAll().empty());
    EXPECT_NE(h.engine->headFrame(), nullptr);
    h.advance(1);
    h.tick();
    expectAbandoned(10000 + 899001);
}

TEST_P(AbandonFixture, FlowControlConfirmedAfterItsDeadline) {
    firstFrame(10000);
    IsoTpFrame f;
    // Marks the frame as handed to the adapter without confirming it.
    ASSERT_TRUE(h.submit(f));
    h.advance(899001);
    // No tick ran in between, so the confirmation itself must check the deadline. The event's time
    // comes from the first frame plus the host time passed, 10000 + 899001, and not from the 5
    // given here.
    h.engine->frameConfirmed(5, h.now);  // in the adapter: tick left it queued
    expectAbandoned(10000 + 899001);
}

TEST_P(AbandonFixture, WrongSequenceNumber) {
    firstFrame(10000);
    h.sendAndConfirm(10100);
    // 0x21 was due. The wrong number ends the reception at the timestamp of this frame.
    h.receiveAt(frame(kRx, concat({0x22}, pattern(7))), 10300);
    expectAbandoned(10300);
}

TEST_P(AbandonFixture, NewFirstFrameRestartsTheReception) {
    firstFrame(10000);
    h.sendAndConfirm(10100);
    // A first frame of nine bytes, six of them here, in the middle of the old message.
    h.receiveAt(frame(kRx, {0x10, 9, 9, 9, 9, 9, 9, 9}), 10300);
    auto out = h.popAll();
    if (GetParam() == GM_ISO15765_FD) {
        ASSERT_EQ(out.size(), 2u);
        // The end of the old reception is reported before the new one is announced.
        EXPECT_TRUE(isGmEvent(*out[0], 3));
        EXPECT_EQ(out[1]->RxStatus & ISO15765_FIRST_FRAME, ISO15765_FIRST_FRAME);
    } else {
        ASSERT_EQ(out.size(), 1u);
    }
    h.sendAndConfirm(10400);
    h.receiveAt(frame(kRx, {0x21, 8, 7, 6, 0, 0, 0, 0}), 10500);
    out = h.popAll();
    ASSERT_EQ(out.size(), 1u);
    // Nothing of the old message's bytes may show up in the new one.
    EXPECT_EQ(dataOf(*out[0]), concat(kRx, {9, 9, 9, 9, 9, 9, 8, 7, 6}));
}

TEST_P(AbandonFixture, SingleFrameDuringReceptionIsDelivered) {
    firstFrame(10000);
    h.sendAndConfirm(10100);
    h.receiveAt(frame(kRx, {0x01, 0x7E, 0, 0, 0, 0, 0, 0}), 10300);
    auto out = h.popAll();
    // On GM the event for the abandoned reception comes first, so the single frame's message is
    // the last in both cases.
    ASSERT_EQ(out.size(), GetParam() == GM_ISO15765_FD ? 2u : 1u);
    EXPECT_EQ(dataOf(*out.back()), concat(kRx, {0x7E}));
    EXPECT_TRUE(h.engine->idle());
}

TEST_P(AbandonFixture, StaleFlowControlConfirmationCreditsNothing) {
    firstFrame(10000);
    IsoTpFrame first;
    ASSERT_TRUE(h.submit(first));
    // A new first frame while the old flow control is in the adapter.
    h.receiveAt(frame(kRx, {0x10, 30, 1, 2, 3, 4, 5, 6}), 10050);
    h.popAll();
    // Confirms the frame that was submitted, which belongs to the replaced reception. It must
    // leave the queue without starting N_Cr for the new one.
    h.engine->frameConfirmed(10100, h.now);  // the old one
    ASSERT_NE(h.engine->headFrame(), nullptr);
    // N_Cr has not started: only the new flow control's confirmation starts it.
    h.advance(200000);
    h.tick();
    EXPECT_TRUE(h.popAll().empty());
    h.sendAndConfirm(210100);
    h.receiveAt(frame(kRx, concat({0x21}, pattern(7))), 210200);
    EXPECT_TRUE(h.popAll().empty());
    // 6 + 7 = 13 of 30 bytes are there: no message yet, but the reception goes on.
    EXPECT_FALSE(h.engine->idle());
}

TEST_P(AbandonFixture, DroppedFlowControlEndsTheReceptionQuietly) {
    firstFrame(10000);
    // Dropping the flow control ends the reception at once, and without event 3 even on GM, unlike
    // a timeout.
    h.engine->dropHeadFrame(ERR_TIMEOUT, h.now);
    EXPECT_TRUE(h.popAll().empty());
    h.receive(frame(kRx, concat({0x21}, pattern(7))));
    EXPECT_TRUE(h.popAll().empty());
    EXPECT_TRUE(h.engine->idle());
}

// Each test of the fixture runs twice, once for a protocol without events and once for one that
// reports them.
INSTANTIATE_TEST_SUITE_P(Protocols, AbandonFixture, testing::Values(ISO15765, GM_ISO15765_FD));

// ---- malformed frames --------------------------------------------------------------

struct BadFrame {
    const char* name;
    Bytes npdu;
    uint32_t rxStatus = 0;
};

// Each frame arrives in the middle of a reception of 20 bytes on ISO15765_FD_PS
// (first frame and one consecutive frame received); afterwards the remaining
// consecutive frame must still complete the message.
TEST(EngineReceive, MalformedFramesAreDroppedWithoutHarm) {
    // Each row breaks one rule. An escape single frame of 10 bytes fits a 12-byte CAN FD frame, so
    // 16 bytes are too many; one of 6 bytes fits a normal single frame. An escape first frame with
    // 0x0FA0 = 4000 should have used the 12-bit length. Ten bytes are no CAN FD length. The
    // consecutive frames carry the number 0x22 that is due, so only their size or format can be
    // the reason for dropping them.
    const std::vector<BadFrame> cases = {
        {"flow control of 1 byte", {0x30}},
        {"flow control of 2 bytes", {0x30, 0x00}},
        {"flow control while not sending", {0x30, 0, 0, 0, 0, 0, 0, 0}},
        {"overflow flow control while not sending", {0x32, 0, 0, 0, 0, 0, 0, 0}},
        {"reserved PCI", {0x40, 1, 2, 3, 4, 5, 6, 7}},
        {"reserved PCI high", {0xF0, 1, 2}},
        {"single frame longer than its frame", {0x07, 1, 2, 3}},
        {"single frame of length 0", {0x00, 1, 2, 3, 4, 5, 6, 7}},
        {"escape single frame in 8 bytes", {0x00, 0x05, 1, 2, 3, 4, 5, 0}},
        {"escape single frame too short for CAN FD length", concat({0x00, 10}, pattern(14)), FD_FRAME},
        {"escape single frame of 6", concat({0x00, 6}, pattern(10)), FD_FRAME},
        {"first frame shorter than 8", {0x10, 20, 1, 2, 3}},
        {"first frame that fits a single frame", {0x10, 0x05, 1, 2, 3, 4, 5, 6}},
        {"escape first frame below 4096", {0x10, 0x00, 0x00, 0x00, 0x0F, 0xA0, 1, 2}},
        {"first frame in 10 bytes", concat({0x10, 20}, pattern(8)), FD_FRAME},
        {"consecutive frame too short", {0x22, 1, 2}},
        {"consecutive frame longer than the first", concat({0x22}, pattern(11)), FD_FRAME},
        {"consecutive frame as CAN FD", {0x22, 1, 2, 3, 4, 5, 6, 7}, FD_FRAME},
        {"frame of 9 bytes", concat({0x22}, pattern(8))},
        {"frame above 64 bytes", concat({0x22}, pattern(64)), FD_FRAME},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineHarness h(ISO15765_FD_PS);
        ASSERT_EQ(h.add11(1, 0x7E8, 0x7E0), STATUS_NOERROR);
        h.receive(frame(kRx, {0x10, 20, 1, 2, 3, 4, 5, 6}));
        h.sendAndConfirm();
        // 6 + 7 = 13 of the 20 bytes are in, and 0x22 is due next.
        h.receive(frame(kRx, {0x21, 7, 8, 9, 10, 11, 12, 13}));
        h.popAll();
        h.receive(frame(kRx, c.npdu), c.rxStatus);
        EXPECT_TRUE(h.popAll().empty());
        // A dropped frame must not cause an answer or an overflow either.
        EXPECT_EQ(h.engine->headFrame(), nullptr);
        EXPECT_FALSE(h.engine->takeOverflow());
        // Brings bytes 14 to 20. It completes the message only if the bad frame changed neither
        // the sequence number nor the data.
        h.receive(frame(kRx, {0x22, 14, 15, 16, 17, 18, 19, 20}));
        auto out = h.popAll();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0]->DataSize, 24u);
        EXPECT_TRUE(h.engine->idle());
    }
}

TEST(EngineReceive, MessagesOutsideTheBufferAreDropped) {
    EngineHarness h(ISO15765);
    ASSERT_EQ(h.add11(1, 0x7E8, 0x7E0), STATUS_NOERROR);
    PASSTHRU_MSG m = rxFrame(ISO15765, 0, frame(kRx, {0x02, 1, 2}), 0);
    // More than the message's data array holds. The size must be checked before any byte is
    // copied; the second value tests that the check does not wrap around.
    m.DataSize = 5000;
    h.engine->receiveFrame(m, 0, 0);
    m.DataSize = 0xFFFFFFFF;
    h.engine->receiveFrame(m, 0, 0);
    EXPECT_TRUE(h.popAll().empty());
    // An engine without a filter has no session that could take the frame.
    IsoTpEngine none(ISO15765);
    none.receiveFrame(rxFrame(ISO15765, 0, frame(kRx, {0x02, 1, 2}), 0), 0, 0);
    EXPECT_TRUE(none.idle());
}

// ---- queues and resets ---------------------------------------------------------------

TEST(EngineReceive, FullReceivedQueueSetsOverflow) {
    EngineHarness h(ISO15765);
    ASSERT_EQ(h.add11(1, 0x7E8, 0x7E0), STATUS_NOERROR);
    // One more than the queue's 256 places. The last one carries 256 cut to a byte, that is 0.
    for (int i = 0; i < 257; ++i) h.receive(frame(kRx, {0x01, static_cast<uint8_t>(i), 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(h.engine->takeOverflow());
    auto out = h.popAll();
    ASSERT_EQ(out.size(), 256u);
    EXPECT_EQ(out.front()->Data[4], 0);
    // The last byte is 255, so the newest message was lost and the queued ones stayed in order.
    EXPECT_EQ(out.back()->Data[4], 255);
    // Room again.
    h.receive(frame(kRx, {0x01, 7, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(h.popAll().size(), 1u);
    EXPECT_FALSE(h.engine->takeOverflow());
}

TEST(EngineReceive, PoppedMessagesCarryNothingPastTheirSize) {
    EngineHarness h(ISO15765_FD_PS);
    ASSERT_EQ(h.add11(1, 0x7E8, 0x7E0), STATUS_NOERROR);
    // More rounds than the queue has places, so places are used again after a longer message has
    // been in them.
    for (int i = 0; i < 300; ++i) {
        h.receive(frame(kRx, concat({0x00, 60}, pattern(62, 9))), FD_FRAME);
        h.receive(frame(kRx, {0x01, 0x42}), FD_FRAME);
        auto m = std::make_unique<PASSTHRU_MSG>();
        // Filled with 0xEE, so zeros found later must have been written by popReceived.
        std::memset(m.get(), 0xEE, sizeof *m);
        ASSERT_TRUE(h.engine->popReceived(*m));
        EXPECT_EQ(m->DataSize, 64u);
        ASSERT_TRUE(h.engine->popReceived(*m));
        ASSERT_EQ(m->DataSize, 5u);
        EXPECT_EQ(m->Data[4], 0x42);
        // The short message follows one of 64 bytes; nothing of that, nor of the filler, may
        // remain behind its five bytes.
        EXPECT_TRUE(std::all_of(m->Data + 5, m->Data + sizeof m->Data, [](uint8_t b) { return b == 0; })) << i;
        EXPECT_FALSE(h.engine->popReceived(*m));
    }
}

TEST(EngineReceive, ResetReceptionDiscardsEverything) {
    EngineHarness h(ISO15765);
    ASSERT_EQ(h.add11(1, 0x7E8, 0x7E0), STATUS_NOERROR);
    ASSERT_EQ(h.add11(2, 0x7E9, 0x7E1), STATUS_NOERROR);
    h.receive(frame(kRx, {0x10, 20, 1, 2, 3, 4, 5, 6}));
    h.receive(frame(idBytes(0x7E9), {0x10, 20, 1, 2, 3, 4, 5, 6}));
    // More than the queue holds, so the overflow mark is set as well and the reset has to clear
    // it.
    for (int i = 0; i < 300; ++i) h.receive(frame(idBytes(0x7E9), {0x01, 1, 0, 0, 0, 0, 0, 0}));
    IsoTpFrame head;
    ASSERT_TRUE(h.submit(head));  // session 1's flow control is in the adapter
    // With true the frame already handed to the adapter stays at the head, because its
    // confirmation is still to come. Messages, overflow mark, receptions and the other queued flow
    // control go.
    h.engine->resetReception(true);
    EXPECT_FALSE(h.engine->takeOverflow());
    EXPECT_TRUE(h.popAll().empty());
    ASSERT_NE(h.engine->headFrame(), nullptr);
    EXPECT_EQ(h.engine->headFrameFilterId(), 1u);
    EXPECT_TRUE(h.engine->consistent());
    h.engine->frameConfirmed(1, h.now);
    EXPECT_EQ(h.engine->headFrame(), nullptr);  // session 2's flow control is gone
    // Nothing of the old receptions continues.
    h.receive(frame(kRx, concat({0x21}, pattern(7))));
    // Far beyond both time limits: no timer of a discarded reception may still run.
    h.advance(2000000);
    h.tick();
    EXPECT_TRUE(h.popAll().empty());
    EXPECT_TRUE(h.engine->idle());

    h.receive(frame(kRx, {0x10, 20, 1, 2, 3, 4, 5, 6}));
    // With false the flow control at the head is removed too.
    h.engine->resetReception(false);
    EXPECT_EQ(h.engine->headFrame(), nullptr);
    EXPECT_TRUE(h.engine->consistent());
}

TEST(EngineReceive, CancelTransmissionsEndsReceptionsWaitingForTheirFlowControl) {
    EngineHarness h(ISO15765);
    ASSERT_EQ(h.add11(1, 0x7E8, 0x7E0), STATUS_NOERROR);
    ASSERT_EQ(h.add11(2, 0x7E9, 0x7E1), STATUS_NOERROR);
    // Session 2's flow control was confirmed: its reception goes on.
    h.receive(frame(idBytes(0x7E9), {0x10, 20, 1, 2, 3, 4, 5, 6}));
    h.sendAndConfirm();
    h.receive(frame(kRx, {0x10, 20, 1, 2, 3, 4, 5, 6}));
    h.popAll();
    // Session 1's flow control was still queued and is removed. Its sender would get no answer, so
    // that reception ends with it.
    h.engine->cancelTransmissions();
    EXPECT_EQ(h.engine->headFrame(), nullptr);
    EXPECT_TRUE(h.engine->consistent());
    h.receive(frame(kRx, concat({0x21}, pattern(7))));
    h.receive(frame(idBytes(0x7E9), concat({0x21}, pattern(7))));
    h.receive(frame(idBytes(0x7E9), concat({0x22}, pattern(7))));
    auto out = h.popAll();
    // Only session 2 completes; the consecutive frame for session 1 found no reception.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(dataOf(*out[0]).front(), 0x00);
    EXPECT_EQ(out[0]->Data[3], 0xE9);
}

TEST(EngineReceive, FlowControlRetriedWhenTheQueueWasFull) {
    EngineHarness h(ISO15765);
    ASSERT_EQ(h.add11(1, 0x7E8, 0x7E0), STATUS_NOERROR);
    ASSERT_EQ(h.add11(2, 0x7E9, 0x7E1), STATUS_NOERROR);
    // Overflow answers fill the frame transmit queue.
    for (int i = 0; i < 32; ++i) h.receive(frame(idBytes(0x7E9), {0x10, 0x00, 0x00, 0x00, 0x20, 0x00, 1, 2}));
    // Clears the mark that the refused messages have set.
    h.engine->takeOverflow();
    h.receive(frame(kRx, {0x10, 20, 1, 2, 3, 4, 5, 6}));
    // The first frame is accepted and announced although its flow control found no place in the
    // queue.
    EXPECT_EQ(h.popAll().size(), 1u);
    h.sendAndConfirm();
    // The confirmation freed one place; the retry happens in tick, so without this call the flow
    // control would stay out.
    h.tick();  // retried into the freed slot
    EXPECT_TRUE(h.engine->consistent());
    // One of the 32 overflow answers is already confirmed. The 31 others go first, and the retried
    // flow control comes last.
    for (int i = 0; i < 31; ++i) EXPECT_EQ(h.sendAndConfirm()[0], 0x32);
    EXPECT_EQ(h.sendAndConfirm()[0], 0x30);
    h.receive(frame(kRx, concat({0x21}, pattern(7))));
    h.receive(frame(kRx, concat({0x22}, pattern(7))));
    EXPECT_EQ(h.popAll().size(), 1u);
}

}  // namespace
}  // namespace qvj::isotp::test
