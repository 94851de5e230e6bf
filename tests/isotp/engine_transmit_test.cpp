/*
 * Tests the sending side of a single ISO-TP engine, with the test itself playing the adapter and
 * the peer. A test starts a message, confirms or drops the frame at the head of the queue, feeds
 * flow control back, moves the clock and calls tick(), then collects the outcome through
 * takeResult(). The first tests cover which messages may be sent and how single frames are built;
 * the later ones drive segmented transfers through pacing, timeouts, failures and removal of their
 * filter. A transmission has one data frame queued at a time, so the next appears only after a
 * confirmation and another tick.
 */
#include <gtest/gtest.h>

#include "isotp_test_util.h"

namespace qvj::isotp::test {
namespace {

using namespace j2534;

// Seen from the sender, messages go out on kTx and the peer's flow control comes back on kRx.
const Bytes kTx = idBytes(0x7E0);
const Bytes kRx = idBytes(0x7E8);

// Look at ready before trusting status: the default of 0 is also the value of STATUS_NOERROR.
struct Result {
    bool ready = false;
    uint32_t status = 0;
    uint32_t timestamp = 0;
};

// Taking a result consumes it, so a second call after a finished message returns ready as false.
Result take(IsoTpEngine& e) {
    Result r;
    r.ready = e.takeResult(r.status, r.timestamp);
    return r;
}

// ---- destinations and capacities ---------------------------------------------------

struct CapacityCase {
    const char* name;
    uint32_t protocol;
    uint32_t txDl;
    uint32_t flags;
    uint32_t capacity;
};

// Capacity is the frame length less the length prefix and, with extended addressing, the address
// byte. Classic gives 8 - 1 = 7 or 6; CAN FD at TX_DL 64 has a two-byte prefix and gives 62 or 61;
// TX_DL 12 gives 10. A TX_DL that is no valid frame length, such as 10, falls back to 7. The FD
// flag counts only in the form that belongs to the protocol, so FD_FRAME on GM still gives 7.
TEST(EngineTransmit, SingleFrameCapacity) {
    const std::vector<CapacityCase> cases = {
        {"classic", ISO15765, 8, 0, 7},
        {"classic extended", ISO15765, 8, ISO15765_ADDR_TYPE, 6},
        {"FD flag ignored on classic", ISO15765, 64, FD_FRAME, 7},
        {"FD_PS without FD frame", ISO15765_FD_PS, 64, 0, 7},
        {"FD_PS TX_DL 64", ISO15765_FD_PS, 64, FD_FRAME, 62},
        {"FD_PS TX_DL 64 extended", ISO15765_FD_PS, 64, FD_FRAME | ISO15765_ADDR_TYPE, 61},
        {"FD_PS TX_DL 8", ISO15765_FD_PS, 8, FD_FRAME, 7},
        {"FD_PS TX_DL 12", ISO15765_FD_PS, 12, FD_FRAME, 10},
        {"FD_PS invalid TX_DL", ISO15765_FD_PS, 10, FD_FRAME, 7},
        {"GM TX_DL 64", GM_ISO15765_FD, 64, GM_FD_FRAME, 62},
        {"GM with FD_PS flag", GM_ISO15765_FD, 64, FD_FRAME, 7},
    };
    for (const auto& c : cases) {
        IsoTpEngine e(c.protocol);
        e.params.txDl = c.txDl;
        EXPECT_EQ(e.singleFrameCapacity(makeMsg(c.protocol, c.flags, kTx)), c.capacity) << c.name;
    }
}

struct DestinationCase {
    const char* name;
    uint32_t protocol;
    uint32_t flags;
    Bytes header;
    size_t payload;
    uint32_t expected;
};

// A filter is needed only once the payload no longer fits a single frame, so each limit is tested
// on both sides: 7 and 8 bytes, or 6 and 7 with an extended address. The match covers the address
// byte and the 29-bit flag as well as the identifier.
TEST(EngineTransmit, CheckDestination) {
    EngineHarness fd(ISO15765_FD_PS);
    fd.engine->params.txDl = 64;
    const std::vector<DestinationCase> cases = {
        {"7 bytes without filter", ISO15765, 0, idBytes(0x7E1), 7, STATUS_NOERROR},
        {"8 bytes without filter", ISO15765, 0, idBytes(0x7E1), 8, ERR_NO_FLOW_CONTROL},
        {"6 bytes extended", ISO15765, ISO15765_ADDR_TYPE, concat(idBytes(0x7E1), {5}), 6, STATUS_NOERROR},
        {"7 bytes extended", ISO15765, ISO15765_ADDR_TYPE, concat(idBytes(0x7E1), {5}), 7, ERR_NO_FLOW_CONTROL},
        {"100 bytes to the filter", ISO15765, 0, kTx, 100, STATUS_NOERROR},
        {"100 bytes elsewhere", ISO15765, 0, idBytes(0x7E1), 100, ERR_NO_FLOW_CONTROL},
        {"100 bytes as 29-bit", ISO15765, CAN_29BIT_ID, kTx, 100, ERR_NO_FLOW_CONTROL},
        {"same identifier does not address", ISO15765, 0, idBytes(0x7DF), 8, ERR_NO_FLOW_CONTROL},
        {"same identifier single frame", ISO15765, 0, idBytes(0x7DF), 7, STATUS_NOERROR},
        {"extended filter", ISO15765, ISO15765_ADDR_TYPE, concat(idBytes(0x6F1), {0x10}), 50, STATUS_NOERROR},
        {"extended filter, other address", ISO15765, ISO15765_ADDR_TYPE, concat(idBytes(0x6F1), {0x11}), 50, ERR_NO_FLOW_CONTROL},
        {"empty payload", ISO15765, 0, idBytes(0x7E1), 0, STATUS_NOERROR},
    };
    EngineHarness h(ISO15765);
    ASSERT_EQ(h.add11(1, 0x7E8, 0x7E0), STATUS_NOERROR);
    // A filter whose pattern and flow control are the same identifier does not permit segmented
    // messages: 8 bytes to 0x7DF are refused, while 7 pass as a single frame.
    ASSERT_EQ(h.add11(2, 0x7DF, 0x7DF), STATUS_NOERROR);
    const Bytes extFc = concat(idBytes(0x6F1), {0x10});
    ASSERT_EQ(h.add(3, concat(idBytes(0x6F9), {0xF1}), &extFc, ISO15765_ADDR_TYPE), STATUS_NOERROR);
    for (const auto& c : cases) {
        const PASSTHRU_MSG m = makeMsg(c.protocol, c.flags, concat(c.header, pattern(c.payload)));
        EXPECT_EQ(h.engine->checkDestination(m), c.expected) << c.name;
    }
    // This engine has no filters, so the result depends on capacity alone: 62 bytes fit at TX_DL
    // 64, 63 do not, and without the FD flag the limit drops back to 7.
    EXPECT_EQ(fd.engine->checkDestination(makeMsg(ISO15765_FD_PS, FD_FRAME, concat(kTx, pattern(62)))), STATUS_NOERROR);
    EXPECT_EQ(fd.engine->checkDestination(makeMsg(ISO15765_FD_PS, FD_FRAME, concat(kTx, pattern(63)))), ERR_NO_FLOW_CONTROL);
    EXPECT_EQ(fd.engine->checkDestination(makeMsg(ISO15765_FD_PS, 0, concat(kTx, pattern(8)))), ERR_NO_FLOW_CONTROL);
}

// ---- single frames ---------------------------------------------------------------

TEST(EngineTransmit, SingleFrameThroughATemporarySession) {
    // No filter is added, so the engine makes a session for this one message. It carries filter id
    // 0 and is gone once the result has been taken, which is why sessionCount() ends at 0.
    EngineHarness h(ISO15765);
    const PASSTHRU_MSG m = makeMsg(ISO15765, 0, concat(idBytes(0x7DF), {0x02, 0x01, 0x00}));
    ASSERT_EQ(h.engine->startTransmission(m, h.now), STATUS_NOERROR);
    // One transmission runs at a time; a second start is refused even for the same message.
    EXPECT_EQ(h.engine->startTransmission(m, h.now), ERR_CHANNEL_IN_USE);
    IsoTpFrame* f = h.engine->headFrame();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->identifier, 0x7DFu);
    EXPECT_EQ(f->filterId, 0u);
    EXPECT_EQ(h.engine->headFrameFilterId(), 0u);
    EXPECT_FALSE(f->flowControl);
    EXPECT_EQ(Bytes(f->data, f->data + f->length), (Bytes{0x03, 0x02, 0x01, 0x00}));
    EXPECT_FALSE(take(*h.engine).ready);
    // Neither queueing nor ticking completes the message. The result appears once the adapter
    // confirms the frame, and takes its timestamp from that confirmation.
    h.tick();
    EXPECT_FALSE(take(*h.engine).ready);
    h.sendAndConfirm(4242);
    const Result r = take(*h.engine);
    EXPECT_TRUE(r.ready);
    EXPECT_EQ(r.status, STATUS_NOERROR);
    EXPECT_EQ(r.timestamp, 4242u);
    EXPECT_FALSE(take(*h.engine).ready);
    EXPECT_TRUE(h.engine->idle());
    EXPECT_EQ(h.engine->sessionCount(), 0u);
}

TEST(EngineTransmit, EightBytesWithoutFilterAreRefused) {
    IsoTpEngine e(ISO15765);
    // Eight bytes are one more than a classic single frame holds, so startTransmission() applies
    // the same filter rule as checkDestination(). idle() shows that the refusal leaves nothing
    // running.
    EXPECT_EQ(e.startTransmission(makeMsg(ISO15765, 0, concat(idBytes(0x7DF), pattern(8))), 0), ERR_NO_FLOW_CONTROL);
    EXPECT_TRUE(e.idle());
}

struct FrameFormatCase {
    const char* name;
    uint32_t protocol;
    uint32_t flags;
    Bytes header;
    size_t payload;
    uint32_t frameFlags;
    Bytes head;
    uint8_t length;
};

// ISO15765_FRAME_PAD shapes the data but is not passed on in the frame's flags, and a BRS flag
// without the FD flag is dropped. The 20-byte FD case uses the two-byte prefix, making 22 bytes,
// and is rounded up to 24 because CAN FD has no 22-byte length.
TEST(EngineTransmit, FrameFlagsPaddingAndPrefix) {
    const std::vector<FrameFormatCase> cases = {
        {"padded", ISO15765, ISO15765_FRAME_PAD, idBytes(0x7DF), 2, 0, {0x02}, 8},
        {"unpadded", ISO15765, 0, idBytes(0x7DF), 2, 0, {0x02}, 3},
        {"29-bit", ISO15765, CAN_29BIT_ID, idBytes(0x18DB33F1), 2, CAN_29BIT_ID, {0x02}, 3},
        {"extended", ISO15765, ISO15765_ADDR_TYPE | ISO15765_FRAME_PAD, concat(idBytes(0x7E0), {0x42}), 2, ISO15765_ADDR_TYPE, {0x42, 0x02}, 8},
        {"FD_PS with BRS", ISO15765_FD_PS, FD_FRAME | FD_BRS, idBytes(0x7E0), 20, FD_FRAME | FD_BRS, {0x00, 20}, 24},
        {"FD_PS BRS alone", ISO15765_FD_PS, FD_BRS, idBytes(0x7E0), 2, 0, {0x02}, 3},
        {"GM", GM_ISO15765_FD, GM_FD_FRAME, idBytes(0x7E0), 2, GM_FD_FRAME, {0x02}, 3},
        {"GM with BRS", GM_ISO15765_FD, GM_FD_FRAME | GM_FD_BRS, idBytes(0x7E0), 2, GM_FD_FRAME | GM_FD_BRS, {0x02}, 3},
    };
    for (const auto& c : cases) {
        EngineHarness h(c.protocol);
        h.engine->params.txDl = 64;
        // The pad value is wider than a byte; only its low byte, 0xCC, reaches the frame.
        h.engine->params.padValue = 0x1CC;
        ASSERT_EQ(h.engine->startTransmission(makeMsg(c.protocol, c.flags, concat(c.header, pattern(c.payload))), 0), STATUS_NOERROR) << c.name;
        IsoTpFrame* f = h.engine->headFrame();
        ASSERT_NE(f, nullptr) << c.name;
        EXPECT_EQ(f->txFlags, c.frameFlags) << c.name;
        EXPECT_EQ(f->length, c.length) << c.name;
        EXPECT_TRUE(std::equal(c.head.begin(), c.head.end(), f->data)) << c.name;
        if (c.flags & ISO15765_FRAME_PAD) {
            EXPECT_EQ(f->data[f->length - 1], 0xCC) << c.name;
        }
    }
}

TEST(EngineTransmit, StartRefusals) {
    EngineHarness h(ISO15765);
    ASSERT_EQ(h.add11(1, 0x7E8, 0x7E0), STATUS_NOERROR);
    // Larger than the 4095-byte buffer.
    EXPECT_EQ(h.engine->startTransmission(makeMsg(ISO15765, 0, concat(kTx, pattern(4096))), 0), ERR_FAILED);
    // A header without payload is refused here, although checkDestination() accepts the same kind
    // of message.
    EXPECT_EQ(h.engine->startTransmission(makeMsg(ISO15765, 0, kTx), 0), ERR_FAILED);
    PASSTHRU_MSG broken = makeMsg(ISO15765, 0, concat(kTx, pattern(10)));
    // DataSize now claims more than the message holds, so the engine has to reject it before using
    // the length.
    broken.DataSize = 5000;
    EXPECT_EQ(h.engine->startTransmission(broken, 0), ERR_FAILED);
    // Extended addressing needs a fifth header byte, and this message ends after the four
    // identifier bytes.
    broken = makeMsg(ISO15765, ISO15765_ADDR_TYPE, kTx);
    EXPECT_EQ(h.engine->startTransmission(broken, 0), ERR_FAILED);
    EXPECT_TRUE(h.engine->idle());
    // Nothing stays claimed after a refusal.
    EXPECT_EQ(h.engine->startTransmission(makeMsg(ISO15765, 0, concat(kTx, pattern(4095))), 0), STATUS_NOERROR);
}

TEST(EngineTransmit, FullFrameQueueAsksToTryAgain) {
    EngineHarness h(ISO15765);
    ASSERT_EQ(h.add11(1, 0x7E8, 0x7E0), STATUS_NOERROR);
    // Each first frame announces 0x2000 = 8192 bytes, more than the 4095-byte buffer, and the
    // answers to them stay queued because nothing is confirmed.
    for (int i = 0; i < 48; ++i) h.receive(concat(kRx, {0x10, 0x00, 0x00, 0x00, 0x20, 0x00, 1, 2}));  // fills the frame queue
    EXPECT_EQ(h.engine->startTransmission(makeMsg(ISO15765, 0, concat(kTx, pattern(100))), 0), ERR_BUFFER_FULL);
    EXPECT_EQ(h.engine->startTransmission(makeMsg(ISO15765, 0, concat(idBytes(0x7DF), pattern(3))), 0), ERR_BUFFER_FULL);
    // A refused start reports through its return value alone and leaves no result to collect.
    // Confirming one queued frame frees a slot, and the same message is then accepted.
    EXPECT_FALSE(take(*h.engine).ready);
    h.sendAndConfirm();
    EXPECT_EQ(h.engine->startTransmission(makeMsg(ISO15765, 0, concat(kTx, pattern(100))), 0), STATUS_NOERROR);
    EXPECT_TRUE(h.engine->consistent());
}

// ---- segmented transmission ----------------------------------------------------------

struct SegmentedFixture : testing::Test {
    // Shared setup for one classic transfer through filter 1. The 34-byte payload fills its frames
    // exactly, 6 + 4 * 7, so tests can count four consecutive frames after the first.
    EngineHarness h{ISO15765};
    Bytes payload = pattern(6 + 7 * 4, 5);  // FF + 4 CFs

    void SetUp() override { ASSERT_EQ(h.add11(1, 0x7E8, 0x7E0), STATUS_NOERROR); }
    void start() {
        ASSERT_EQ(h.engine->startTransmission(makeMsg(ISO15765, 0, concat(kTx, payload)), h.now), STATUS_NOERROR);
    }
    // Takes the adapter timestamp explicitly, for tests where that clock decides the outcome. The
    // overload below stamps the frame with the current host time.
    void flow(Bytes npdu, uint32_t adapterTs) { h.receiveAt(concat(kRx, npdu), adapterTs); }
    void flow(Bytes npdu) { flow(std::move(npdu), h.now); }
};

TEST_F(SegmentedFixture, FramesGoOneAtATimeAndTheLastConfirmationEndsIt) {
    start();
    EXPECT_EQ(h.engine->headFrameFilterId(), 1u);
    EXPECT_EQ(h.sendAndConfirm(100)[0], 0x10);
    h.tick();
    EXPECT_EQ(h.engine->headFrame(), nullptr);  // waits for flow control
    flow({0x30, 0x00, 0x00, 0, 0, 0, 0, 0}, 150);
    Bytes received;
    for (int i = 0; i < 4; ++i) {
        h.advance(10);
        h.tick();
        h.tick();  // a second poll adds nothing while the frame waits
        IsoTpFrame* f = h.engine->headFrame();
        ASSERT_NE(f, nullptr);
        // Sequence numbers start at 1 after the first frame, giving 0x21 to 0x24 over the four
        // rounds.
        EXPECT_EQ(f->data[0], 0x21 + i);
        EXPECT_FALSE(take(*h.engine).ready);
        h.sendAndConfirm(200 + static_cast<uint32_t>(i));
        EXPECT_EQ(h.engine->headFrame(), nullptr);
    }
    const Result r = take(*h.engine);
    EXPECT_TRUE(r.ready);
    EXPECT_EQ(r.status, STATUS_NOERROR);
    // The result carries the time of the last confirmation, 200 + 3, not that of an earlier frame.
    EXPECT_EQ(r.timestamp, 203u);
    EXPECT_TRUE(h.engine->idle());
}

TEST_F(SegmentedFixture, StminCountsFromEachConfirmation) {
    start();
    h.sendAndConfirm();
    flow({0x30, 0x00, 0x05, 0, 0, 0, 0, 0});  // 5 ms
    h.advance(5001);
    h.tick();
    ASSERT_NE(h.engine->headFrame(), nullptr);
    h.advance(3000);  // the adapter took 3 ms to send it
    h.sendAndConfirm();
    // If the gap were counted from queueing, 3000 + 4999 = 7999 us would already exceed 5 ms and a
    // frame would be waiting. Counted from the confirmation it is still short, and two more
    // microseconds take it past.
    h.advance(4999);
    h.tick();
    EXPECT_EQ(h.engine->headFrame(), nullptr);
    h.advance(2);
    h.tick();
    EXPECT_NE(h.engine->headFrame(), nullptr);
}

TEST_F(SegmentedFixture, BlockSizeWaitsForTheNextFlowControl) {
    start();
    h.sendAndConfirm();
    flow({0x30, 0x02, 0x00, 0, 0, 0, 0, 0});
    // The four consecutive frames make two blocks of two. The second block also ends the message,
    // so no third flow control is needed.
    for (int i = 0; i < 2; ++i) {
        h.tick();
        EXPECT_FALSE(h.sendAndConfirm().empty());
    }
    h.tick();
    EXPECT_EQ(h.engine->headFrame(), nullptr);
    flow({0x30, 0x02, 0x00, 0, 0, 0, 0, 0});
    for (int i = 0; i < 2; ++i) {
        h.tick();
        EXPECT_FALSE(h.sendAndConfirm().empty());
    }
    EXPECT_EQ(take(*h.engine).status, STATUS_NOERROR);
}

TEST_F(SegmentedFixture, NBsOnTheHostClock) {
    start();
    h.sendAndConfirm();
    // The limit itself still counts as in time: at exactly 1000000 us nothing is reported, and one
    // microsecond later the wait has failed. A timeout has no confirmed last frame, so its
    // timestamp stays 0.
    h.advance(1000000);
    h.tick();
    EXPECT_FALSE(take(*h.engine).ready);
    h.advance(1);
    h.tick();
    const Result r = take(*h.engine);
    EXPECT_TRUE(r.ready);
    EXPECT_EQ(r.status, ERR_TIMEOUT);
    EXPECT_EQ(r.timestamp, 0u);
    EXPECT_TRUE(h.engine->idle());
}

TEST_F(SegmentedFixture, NBsOnTheAdapterClock) {
    start();
    h.sendAndConfirm(50000);
    // Flow control read in the same pass, but stamped 1 s + 1 us after the confirmation.
    flow({0x30, 0x00, 0x00, 0, 0, 0, 0, 0}, 50000 + 1000001);
    const Result r = take(*h.engine);
    EXPECT_TRUE(r.ready);
    EXPECT_EQ(r.status, ERR_TIMEOUT);
    EXPECT_EQ(h.engine->headFrame(), nullptr);
}

TEST_F(SegmentedFixture, WaitFramesRestartTheAdapterClockNBs) {
    // WAIT frames are refused when the maximum is 0, so the two below need a higher limit. The
    // stamps are 900000 us apart, each within 1 s of the one before, although the last is 2.7 s
    // after the confirmation. Measuring from the confirmation alone would time out.
    h.engine->params.wftMax = 3;
    start();
    h.sendAndConfirm(0);
    flow({0x31, 0x00, 0x00, 0, 0, 0, 0, 0}, 900000);
    flow({0x31, 0x00, 0x00, 0, 0, 0, 0, 0}, 1800000);
    flow({0x30, 0x00, 0x00, 0, 0, 0, 0, 0}, 2700000);
    EXPECT_FALSE(take(*h.engine).ready);
    h.tick();
    EXPECT_NE(h.engine->headFrame(), nullptr);
}

struct FailureCase {
    const char* name;
    uint8_t wftMax;
    std::vector<Bytes> flows;
    uint32_t status;
};

TEST(EngineTransmitFailures, FlowStatusOutcomes) {
    const std::vector<FailureCase> cases = {
        {"overflow", 0, {{0x32, 0, 0}}, ERR_FAILED},
        {"invalid flow status", 0, {{0x34, 0, 0}}, ERR_FAILED},
        {"WAIT with WFT_MAX 0", 0, {{0x31, 0, 0}}, ERR_FAILED},
        {"WAIT over WFT_MAX", 2, {{0x31, 0, 0}, {0x31, 0, 0}, {0x31, 0, 0}}, ERR_FAILED},
    };
    for (const auto& c : cases) {
        EngineHarness h(GM_ISO15765_FD);
        ASSERT_EQ(h.add11(1, 0x7E8, 0x7E0), STATUS_NOERROR);
        h.engine->params.wftMax = c.wftMax;
        // 30 bytes do not fit one frame, so the engine is waiting for flow control when the cases
        // are fed in.
        ASSERT_EQ(h.engine->startTransmission(makeMsg(GM_ISO15765_FD, 0, concat(kTx, pattern(30))), 0), STATUS_NOERROR);
        h.sendAndConfirm();
        for (const auto& f : c.flows) h.receive(concat(kRx, f));
        EXPECT_FALSE(take(*h.engine).ready) << c.name;  // reported by the next tick
        h.tick();
        const Result r = take(*h.engine);
        EXPECT_TRUE(r.ready) << c.name;
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_TRUE(h.engine->idle()) << c.name;
    }
}

TEST_F(SegmentedFixture, FlowControlInTheWrongFormatIsDropped) {
    start();
    h.sendAndConfirm();
    // One or two bytes are too short for flow control, which needs status, block size and
    // separation time. They are ignored without ending the transfer, so the complete frame that
    // follows still starts it.
    flow({0x30}, h.now);
    flow({0x30, 0x00}, h.now);
    h.receive(concat(kRx, {0x30, 0, 0, 0, 0, 0, 0, 0}), FD_FRAME);  // FD_PS bit means nothing on ISO15765
    h.tick();
    EXPECT_NE(h.engine->headFrame(), nullptr);

    EngineHarness fd(ISO15765_FD_PS);
    ASSERT_EQ(fd.add11(1, 0x7E8, 0x7E0), STATUS_NOERROR);
    fd.engine->params.txDl = 64;
    ASSERT_EQ(fd.engine->startTransmission(makeMsg(ISO15765_FD_PS, FD_FRAME, concat(kTx, pattern(200))), 0), STATUS_NOERROR);
    fd.sendAndConfirm();
    // An FD sender expects its flow control in FD format. The classic one leaves it waiting, and
    // the same bytes with FD_FRAME release the next frame.
    fd.receive(concat(kRx, {0x30, 0, 0, 0, 0, 0, 0, 0}));  // classic answer to a CAN FD sender
    fd.tick();
    EXPECT_EQ(fd.engine->headFrame(), nullptr);
    fd.receive(concat(kRx, {0x30, 0, 0, 0, 0, 0, 0, 0}), FD_FRAME);
    fd.tick();
    ASSERT_NE(fd.engine->headFrame(), nullptr);
    // The first frame took 62 of the 200 bytes, and more than the 63 a consecutive frame can hold
    // remain, so this frame is full.
    EXPECT_EQ(fd.engine->headFrame()->length, 64);
}

TEST_F(SegmentedFixture, DroppedFrameEndsWithTheWorkersStatus) {
    start();
    h.sendAndConfirm();
    flow({0x30, 0x00, 0x00, 0, 0, 0, 0, 0});
    h.tick();
    h.engine->dropHeadFrame(ERR_DEVICE_NOT_CONNECTED, h.now);
    Result r = take(*h.engine);
    EXPECT_TRUE(r.ready);
    EXPECT_EQ(r.status, ERR_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(h.engine->idle());

    // A drop never reads as success.
    start();
    // The caller passes success for a frame that was never sent; the engine turns it into
    // ERR_FAILED so the message cannot count as delivered.
    h.engine->dropHeadFrame(STATUS_NOERROR, h.now);
    r = take(*h.engine);
    EXPECT_EQ(r.status, ERR_FAILED);
}

TEST_F(SegmentedFixture, RemovingTheFilterEndsTheTransmission) {
    start();
    h.sendAndConfirm();
    flow({0x30, 0x00, 0x00, 0, 0, 0, 0, 0});
    h.tick();
    ASSERT_NE(h.engine->headFrame(), nullptr);
    // The queued frame belongs to this session and has to leave the queue with it; otherwise it
    // would go out for a filter that no longer exists. The extra tick checks that no new frame
    // takes its place.
    h.engine->removeSession(1, h.now);
    EXPECT_FALSE(h.engine->hasSession(1));
    EXPECT_EQ(h.engine->headFrame(), nullptr);
    h.tick();
    EXPECT_EQ(h.engine->headFrame(), nullptr);
    const Result r = take(*h.engine);
    EXPECT_TRUE(r.ready);
    EXPECT_EQ(r.status, ERR_NO_FLOW_CONTROL);
    EXPECT_TRUE(h.engine->idle());
}

TEST_F(SegmentedFixture, ClearingAllFiltersEndsTheTransmission) {
    ASSERT_EQ(h.add11(2, 0x7E9, 0x7E1), STATUS_NOERROR);
    start();
    // The first frame has not been sent yet, so clearing the filters also has to end a transfer
    // that is still at its start.
    h.engine->removeAllSessions(h.now);
    EXPECT_EQ(h.engine->sessionCount(), 0u);
    EXPECT_EQ(take(*h.engine).status, ERR_NO_FLOW_CONTROL);
    EXPECT_TRUE(h.engine->idle());
}

TEST_F(SegmentedFixture, RemovingAnotherFilterLeavesItAlone) {
    ASSERT_EQ(h.add11(2, 0x7E9, 0x7E1), STATUS_NOERROR);
    start();
    h.engine->removeSession(2, h.now);
    EXPECT_FALSE(take(*h.engine).ready);
    EXPECT_NE(h.engine->headFrame(), nullptr);
}

TEST_F(SegmentedFixture, CancelTransmissions) {
    start();
    h.sendAndConfirm();
    flow({0x30, 0x00, 0x00, 0, 0, 0, 0, 0});
    h.tick();
    // Unlike removing the filter, cancelling leaves no result to collect, and the filter's session
    // stays usable.
    h.engine->cancelTransmissions();
    EXPECT_EQ(h.engine->headFrame(), nullptr);
    EXPECT_FALSE(take(*h.engine).ready);
    EXPECT_TRUE(h.engine->idle());
    EXPECT_TRUE(h.engine->consistent());
    start();  // the session is free again
    EXPECT_EQ(h.sendAndConfirm()[0], 0x10);
}

TEST_F(SegmentedFixture, AbortCurrentTransmission) {
    h.engine->abortCurrentTransmission(true);  // nothing to abort
    start();
    IsoTpFrame f;
    // The first frame is handed to the adapter without being confirmed. Aborting with true then
    // empties the queue at once and reports nothing, whereas the failure in the next test keeps
    // such a frame at the head.
    ASSERT_TRUE(h.submit(f));
    h.engine->abortCurrentTransmission(true);
    EXPECT_FALSE(take(*h.engine).ready);
    EXPECT_EQ(h.engine->headFrame(), nullptr);
    EXPECT_TRUE(h.engine->idle());
    EXPECT_TRUE(h.engine->consistent());
}

// A transmission that fails while one of its frames is in the adapter: the
// frame stays at the head until the adapter answers, and that answer is not
// taken for the next frame.
TEST_F(SegmentedFixture, FrameInTheAdapterOutlivesItsTransmission) {
    start();
    IsoTpFrame first;
    ASSERT_TRUE(h.submit(first));
    flow({0x32, 0x00, 0x00, 0, 0, 0, 0, 0});  // overflow before the echo
    h.tick();
    Result r = take(*h.engine);
    EXPECT_EQ(r.status, ERR_FAILED);
    ASSERT_NE(h.engine->headFrame(), nullptr);
    EXPECT_TRUE(h.engine->headFrame()->submitted);
    EXPECT_TRUE(h.engine->headFrame()->detached);
    EXPECT_TRUE(h.engine->consistent());

    // The new single frame queues behind the detached one. Were the confirmation at 7000 credited
    // to it, the message would be reported as sent before leaving the queue; its result must come
    // from the one at 8000.
    ASSERT_EQ(h.engine->startTransmission(makeMsg(ISO15765, 0, concat(kTx, {1, 2})), h.now), STATUS_NOERROR);
    h.engine->frameConfirmed(7000, h.now);  // the old first frame
    EXPECT_FALSE(take(*h.engine).ready);
    EXPECT_EQ(h.sendAndConfirm(8000), (Bytes{0x02, 1, 2}));
    r = take(*h.engine);
    EXPECT_EQ(r.status, STATUS_NOERROR);
    EXPECT_EQ(r.timestamp, 8000u);

    // A drop of a detached frame reports nothing either.
    start();
    ASSERT_TRUE(h.submit(first));
    flow({0x32, 0x00, 0x00, 0, 0, 0, 0, 0});
    h.tick();
    EXPECT_EQ(take(*h.engine).status, ERR_FAILED);
    h.engine->dropHeadFrame(ERR_TIMEOUT, h.now);
    EXPECT_FALSE(take(*h.engine).ready);
    EXPECT_TRUE(h.engine->idle());
}

// The session's own flow control queued behind its last data frame does not
// hold the transmission's completion back.
TEST_F(SegmentedFixture, CompletionWithTheSessionsFlowControlStillQueued) {
    // 13 bytes are 6 + 7, so a single consecutive frame finishes the message.
    payload = pattern(13);
    start();
    h.sendAndConfirm();
    flow({0x30, 0x00, 0x00, 0, 0, 0, 0, 0});
    h.tick();
    IsoTpFrame last;
    ASSERT_TRUE(h.submit(last));
    h.receive(concat(kRx, {0x10, 20, 1, 2, 3, 4, 5, 6}));  // the peer starts its answer
    h.engine->frameConfirmed(900, h.now);
    const Result r = take(*h.engine);
    EXPECT_TRUE(r.ready);
    EXPECT_EQ(r.status, STATUS_NOERROR);
    EXPECT_EQ(r.timestamp, 900u);
    EXPECT_EQ(h.sendAndConfirm()[0], 0x30);
}

// Single frames to 0x7DF go through the session of filter 4 instead of a temporary one with id 0,
// even though that filter cannot carry segmented messages.
TEST(EngineTransmit, SameIdentifierSessionCarriesSingleFrames) {
    EngineHarness h(ISO15765);
    ASSERT_EQ(h.add11(4, 0x7DF, 0x7DF, ISO15765_FRAME_PAD), STATUS_NOERROR);
    ASSERT_EQ(h.engine->startTransmission(makeMsg(ISO15765, 0, concat(idBytes(0x7DF), {0x3E, 0x00})), 0), STATUS_NOERROR);
    EXPECT_EQ(h.engine->headFrameFilterId(), 4u);
    // Padding follows the message, not the filter.
    EXPECT_EQ(h.engine->headFrame()->length, 3);
}

TEST(EngineTransmit, SessionsTakeTheirSettingsFromEachMessage) {
    EngineHarness h(ISO15765_FD_PS);
    ASSERT_EQ(h.add11(1, 0x7E8, 0x7E0), STATUS_NOERROR);
    h.engine->params.txDl = 64;
    ASSERT_EQ(h.engine->startTransmission(makeMsg(ISO15765_FD_PS, FD_FRAME, concat(kTx, pattern(100))), 0), STATUS_NOERROR);
    EXPECT_EQ(h.engine->headFrame()->length, 64);
    // The session has to be free before it can start again. The second message lacks FD_FRAME, so
    // its frames are classic and 8 bytes long although txDl is still 64; nothing carries over from
    // the first.
    h.engine->cancelTransmissions();
    ASSERT_EQ(h.engine->startTransmission(makeMsg(ISO15765_FD_PS, 0, concat(kTx, pattern(100))), 0), STATUS_NOERROR);
    EXPECT_EQ(h.engine->headFrame()->length, 8);
    EXPECT_EQ(h.engine->headFrame()->txFlags, 0u);
}

TEST(EngineTransmit, TransmitOverridesFromParameters) {
    EngineHarness h(ISO15765);
    ASSERT_EQ(h.add11(1, 0x7E8, 0x7E0), STATUS_NOERROR);
    // These values replace what the peer asks for. Its flow control allows unlimited blocks with a
    // 0x7F (127 ms) gap, yet the next frame is ready without the clock moving, and sending stops
    // after one frame with data still left.
    h.engine->params.bsTx = 1;
    h.engine->params.stminTx = 0;
    ASSERT_EQ(h.engine->startTransmission(makeMsg(ISO15765, 0, concat(kTx, pattern(30))), 0), STATUS_NOERROR);
    h.sendAndConfirm();
    h.receive(concat(kRx, {0x30, 0x00, 0x7F, 0, 0, 0, 0, 0}));
    h.tick();
    EXPECT_FALSE(h.sendAndConfirm().empty());
    h.tick();
    EXPECT_EQ(h.engine->headFrame(), nullptr);  // block of one
}

}  // namespace
}  // namespace qvj::isotp::test
