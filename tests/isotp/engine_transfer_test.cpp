/*
 * Connects two ISO-TP engines through a simulated bus and checks that messages, first-frame
 * indications, timestamps and status flags come out right. Frames queued by one engine are fed to
 * its peer, so flow control comes from a real receiver instead of being scripted. The
 * parameterised test sends a message each way for a table of protocols, frame sizes and block
 * settings. Two further tests check an escape first frame byte by byte and a transfer whose wire
 * breaks halfway.
 */
#include <gtest/gtest.h>

#include "isotp_test_util.h"

namespace qvj::isotp::test {
namespace {

using namespace j2534;

// Two engines on one bus. Each pass ticks both engines, then each hands its
// head frame to the other engine and confirms it, like two channel workers
// with one frame in flight each.
struct Bus {
    Bus(uint32_t protocol, uint32_t startTime) : protocol(protocol), a(protocol), b(protocol) {
        a.now = b.now = startTime;
    }

    void pass() {
        // A pass is 50 us of host time and moves at most one frame per engine. Because a is
        // carried first, a flow control that b queues in answer can travel back in the same pass.
        a.now += 50;
        b.now = a.now;
        a.tick();
        b.tick();
        carry(a, b);
        carry(b, a);
        ++passes;
    }

    // The peer receives the frame before the sender sees it confirmed, so an answer may already be
    // queued when frameConfirmed() runs. Both calls get the same adapter timestamp, which lets the
    // test compare the sender's result time with the received message's. A failed ASSERT leaves
    // carry() but not the calling test.
    void carry(EngineHarness& from, EngineHarness& to) {
        IsoTpFrame* f = from.engine->nextFrame();
        if (!f) return;
        from.engine->frameSubmitted(from.now);
        // The adapter clock runs 0x12345 us ahead of the host clock, so a time difference taken
        // across the two clocks would be off by about 74.6 ms.
        const uint32_t ts = from.now + adapterOffset;
        to.engine->receiveFrame(frameToMessage(protocol, *f, ts), ts, to.now);
        frames += 1;
        from.engine->frameConfirmed(ts, from.now);
        ASSERT_TRUE(from.engine->consistent());
    }

    uint32_t protocol;
    EngineHarness a;
    EngineHarness b;
    uint32_t adapterOffset = 0x12345;
    int passes = 0;
    int frames = 0;
};

struct TransferCase {
    const char* name;
    uint32_t protocol;
    uint32_t flags;       // message TxFlags
    uint32_t txDl;
    uint32_t bs;
    uint32_t stmin;
    size_t payload;
    uint32_t startTime;
};

class Transfer : public testing::TestWithParam<TransferCase> {};

TEST_P(Transfer, WholeMessageBothWays) {
    const TransferCase& c = GetParam();
    Bus bus(c.protocol, c.startTime);
    const bool extended = (c.flags & ISO15765_ADDR_TYPE) != 0;
    const uint32_t idFlags = c.flags & kAddressBits;
    const uint32_t testerId = (c.flags & CAN_29BIT_ID) ? 0x18DA10F1 : 0x7E0;
    const uint32_t ecuId = (c.flags & CAN_29BIT_ID) ? 0x18DAF110 : 0x7E8;
    const Bytes tester = extended ? concat(idBytes(testerId), {0x10}) : idBytes(testerId);
    const Bytes ecu = extended ? concat(idBytes(ecuId), {0xF1}) : idBytes(ecuId);
    // Classic filters carry the same flags in pattern and flow control; FD ones
    // may add the frame format to the flow control.
    const uint32_t patternFlags = c.flags & (ISO15765_FRAME_PAD | kAddressBits);
    const uint32_t fcFlags = isFdIsoTp(c.protocol) ? c.flags : patternFlags;
    // The filters mirror each other: the header a accepts is the one b sends with, and the
    // reverse. Without that pairing a first frame would get no flow control.
    ASSERT_EQ(bus.a.add(7, ecu, &tester, patternFlags, fcFlags), STATUS_NOERROR);
    ASSERT_EQ(bus.b.add(9, tester, &ecu, patternFlags, fcFlags), STATUS_NOERROR);
    // Unpadded classic frames are reported, except on GM.
    const bool paddingError = c.protocol != GM_ISO15765_FD && !(c.flags & fdFlags(c.protocol).frame) &&
                              !(c.flags & ISO15765_FRAME_PAD);
    for (EngineHarness* h : {&bus.a, &bus.b}) {
        h->engine->params.txDl = c.txDl;
        h->engine->params.bs = c.bs;
        h->engine->params.stmin = c.stmin;
        h->engine->params.padValue = 0x55;
    }

    struct Direction {
        EngineHarness& from;
        EngineHarness& to;
        const Bytes& header;
        uint8_t seed;
    };
    // The second direction reuses the engines without a reset, so state left over from the first
    // would show up. Different seeds keep the payloads distinct.
    for (const Direction d : {Direction{bus.a, bus.b, tester, 1}, Direction{bus.b, bus.a, ecu, 2}}) {
        const Bytes message = concat(d.header, pattern(c.payload, d.seed));
        ASSERT_EQ(d.from.engine->startTransmission(makeMsg(c.protocol, c.flags, message), d.from.now), STATUS_NOERROR);
        uint32_t status = 0, ts = 0;
        bool done = false;
        // 20000 passes are 1 s of simulated time, so a stalled transfer ends in a failed ASSERT
        // and not in an endless loop.
        for (int i = 0; i < 20000 && !done; ++i) {
            bus.pass();
            done = d.from.engine->takeResult(status, ts);
        }
        ASSERT_TRUE(done);
        EXPECT_EQ(status, STATUS_NOERROR);
        auto out = d.to.popAll();
        // A message that fits one frame arrives as one entry; a longer one is preceded by a
        // first-frame indication. At TX_DL 64, 62 bytes just fit and give one entry.
        const size_t fits = d.from.engine->singleFrameCapacity(makeMsg(c.protocol, c.flags, message));
        const bool segmented = c.payload > fits;
        ASSERT_EQ(out.size(), segmented ? 2u : 1u);
        const PASSTHRU_MSG& whole = *out.back();
        EXPECT_EQ(whole.DataSize, message.size());
        EXPECT_EQ(dataOf(whole), message);
        EXPECT_EQ(whole.RxStatus & ISO15765_FIRST_FRAME, 0u);
        EXPECT_EQ(whole.RxStatus & kAddressBits, idFlags);
        EXPECT_EQ((whole.RxStatus & ISO15765_PADDING_ERROR) != 0, paddingError);
        EXPECT_EQ(whole.Timestamp, ts);  // the last frame's time on both sides
        if (segmented) {
            EXPECT_EQ(out[0]->RxStatus & ISO15765_FIRST_FRAME, uint32_t{ISO15765_FIRST_FRAME});
            EXPECT_LT(out[0]->Timestamp, whole.Timestamp);
        }
        EXPECT_FALSE(d.to.engine->takeOverflow());
        EXPECT_TRUE(bus.a.engine->idle());
        EXPECT_TRUE(bus.b.engine->idle());
    }
}

// 4095 classic bytes are 6 in the first frame, 584 frames of 7 and one byte over, so the last
// frame is short. 4124 exceeds the 12-bit length and needs the escape first frame. clock_wraps
// starts 256 us before the 32-bit host clock overflows, which the sixth pass crosses.
INSTANTIATE_TEST_SUITE_P(
    Engines, Transfer,
    testing::Values(
        TransferCase{"classic_4095", ISO15765, 0, 8, 0, 0, 4095, 1000},
        TransferCase{"classic_padded_blocks", ISO15765, ISO15765_FRAME_PAD, 8, 8, 0, 4095, 1000},
        TransferCase{"classic_29bit_stmin", ISO15765_PS, CAN_29BIT_ID | ISO15765_FRAME_PAD, 8, 3, 0xF5, 700, 1000},
        TransferCase{"classic_extended_4095", ISO15765, ISO15765_ADDR_TYPE | ISO15765_FRAME_PAD, 8, 0, 0, 4095, 1000},
        TransferCase{"clock_wraps", ISO15765, ISO15765_FRAME_PAD, 8, 2, 1, 300, 0xFFFFFF00},
        TransferCase{"single_frame", ISO15765, 0, 8, 0, 0, 5, 1000},
        TransferCase{"fd_64_4124", ISO15765_FD_PS, FD_FRAME | FD_BRS, 64, 0, 0, 4124, 1000},
        TransferCase{"fd_64_4095_blocks", ISO15765_FD_PS, FD_FRAME, 64, 16, 0, 4095, 1000},
        TransferCase{"fd_12_extended", ISO15765_FD_PS, FD_FRAME | ISO15765_ADDR_TYPE, 12, 0, 0, 4123, 1000},
        TransferCase{"fd_escape_single", ISO15765_FD_PS, FD_FRAME, 64, 0, 0, 62, 1000},
        TransferCase{"gm_64_4124_29bit", GM_ISO15765_FD, GM_FD_FRAME | GM_FD_BRS | CAN_29BIT_ID, 64, 0, 0, 4124, 1000},
        TransferCase{"gm_classic_frames", GM_ISO15765_FD, ISO15765_FRAME_PAD, 64, 0, 0, 1000, 1000}),
    [](const testing::TestParamInfo<TransferCase>& info) { return std::string(info.param.name); });

// The escape form leaves the 12-bit length zero and puts a 32-bit length behind it: 00 00 10 1C is
// 4096 + 28 = 4124.
TEST(Transfer, EscapeFirstFrameOnTheWire) {
    Bus bus(ISO15765_FD_PS, 1000);
    const Bytes tester = idBytes(0x7E0), ecu = idBytes(0x7E8);
    ASSERT_EQ(bus.a.add(1, ecu, &tester, 0, FD_FRAME), STATUS_NOERROR);
    ASSERT_EQ(bus.b.add(1, tester, &ecu, 0, FD_FRAME), STATUS_NOERROR);
    bus.a.engine->params.txDl = 64;
    ASSERT_EQ(bus.a.engine->startTransmission(makeMsg(ISO15765_FD_PS, FD_FRAME, concat(tester, pattern(4124))), 0), STATUS_NOERROR);
    const Bytes ff = bus.a.headBytes();
    ASSERT_EQ(ff.size(), 64u);
    EXPECT_EQ(Bytes(ff.begin(), ff.begin() + 6), (Bytes{0x10, 0x00, 0x00, 0x00, 0x10, 0x1C}));
    // Only this direction is carried, so b's flow control stays at the head of its queue for the
    // checks below.
    bus.carry(bus.a, bus.b);
    auto out = bus.b.popAll();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->RxStatus, FD_FRAME | ISO15765_FIRST_FRAME);
    // The flow control answers as CAN FD.
    ASSERT_NE(bus.b.engine->headFrame(), nullptr);
    EXPECT_EQ(bus.b.engine->headFrame()->txFlags, FD_FRAME);
}

// A receiver that loses frames makes the sender time out and the receiver
// give up, and both are ready for the next message.
TEST(Transfer, LostFramesEndBothSides) {
    Bus bus(GM_ISO15765_FD, 1000);
    const Bytes tester = idBytes(0x7E0), ecu = idBytes(0x7E8);
    ASSERT_EQ(bus.a.add(1, ecu, &tester), STATUS_NOERROR);
    ASSERT_EQ(bus.b.add(1, tester, &ecu), STATUS_NOERROR);
    bus.b.engine->params.nCr = 150000;
    // Blocks of two make the sender stop for flow control again and again, and that wait is what
    // times out once the wire breaks.
    bus.b.engine->params.bs = 2;
    ASSERT_EQ(bus.a.engine->startTransmission(makeMsg(GM_ISO15765_FD, 0, concat(tester, pattern(100))), bus.a.now), STATUS_NOERROR);
    // 100 bytes need a first frame and 14 consecutive frames. Four passes move at most four of
    // them, so the break falls inside the message.
    for (int i = 0; i < 4; ++i) bus.pass();
    // The wire breaks: frames are confirmed but never arrive.
    uint32_t status = 0, ts = 0;
    bool done = false;
    // 50000 passes are 2.5 s, which covers both b's 150 ms limit and the sender's 1 s wait for
    // flow control.
    for (int i = 0; i < 50000 && !done; ++i) {
        bus.a.now += 50;
        bus.b.now = bus.a.now;
        bus.a.tick();
        bus.b.tick();
        if (bus.a.engine->headFrame()) bus.a.sendAndConfirm();
        if (bus.b.engine->headFrame()) bus.b.sendAndConfirm();
        done = bus.a.engine->takeResult(status, ts);
    }
    ASSERT_TRUE(done);
    EXPECT_EQ(status, ERR_TIMEOUT);
    auto out = bus.b.popAll();
    ASSERT_EQ(out.size(), 2u);  // first-frame indication, then event 3
    EXPECT_TRUE(isGmEvent(*out[1], 3));
    EXPECT_TRUE(bus.a.engine->idle());
    EXPECT_TRUE(bus.b.engine->idle());
}

}  // namespace
}  // namespace qvj::isotp::test
