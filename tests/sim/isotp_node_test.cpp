// The diagnostic node's ISO-TP side, driven through the QVAPI with port 1 as
// the tester. The clock is frozen throughout, so every timer is exact.
#include <algorithm>
#include <cstdio>
#include <deque>
#include <optional>
#include <ostream>
#include <string>

#include "sim_fixture.h"

namespace qvsim_test {
namespace {

using Bytes = std::vector<uint8_t>;

// The index is the length code and the value is the number of data bytes. Codes 0 to 8 stand for
// their own length, and after that the steps widen. fdCode takes the first entry that is large
// enough, so the table must stay in ascending order.
constexpr uint8_t kFdLengths[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
// The two sides pad with different bytes. receiveAnswer compares the unused tail of the node's
// frames with kNodePadding, so a node that filled up with the tester's 0x55 would be reported.
constexpr uint8_t kTesterPadding = 0x55;
constexpr uint8_t kNodePadding = 0xCC;
// The timeout tests treat this as an exclusive limit: one microsecond less is still in time,
// exactly this long is too late.
constexpr uint64_t kTimeoutUs = 1'000'000;
// 17 characters. vinAnswer copies that count and leaves out the terminator, so a VIN of another
// length needs a change there and in the frame counts of the answer cases.
constexpr const char* kVin = "QVSIM0FD2CAN00042";

// An identifier as the record carries it: 29-bit ones in the split form.
constexpr uint32_t recordId(uint32_t id, bool extended) {
    // The upper 11 of the 29 bits go to bits 0 to 10 and the lower 18 go above them. 0x18DA10F1
    // splits into 0x636 and 0x210F1 and becomes 0x10878E36. Tests compare record identifiers
    // directly, so expected values must go through this too.
    return extended ? ((id >> 18) & 0x7FF) | ((id & 0x3FFFF) << 11) : id;
}

// Gives the smallest code whose length holds `n` bytes: 13 bytes give code 10, a frame of 16.
uint8_t fdCode(std::size_t n) {
    for (uint8_t code = 0; code < 16; ++code)
        if (kFdLengths[code] >= n) return code;
    // Reached only for more than 64 bytes. Since frame() resizes to the length of the code, its
    // callers must keep FD data within 64.
    return 15;
}
// Rounds up to a length an FD frame can have: 21 becomes 24, 64 stays 64.
std::size_t fdLength(std::size_t n) { return kFdLengths[fdCode(n)]; }

// Where a tester talks to the node: requests to `request`, flow controls to
// `physical` (they differ for functional requests), answers from `response`.
struct Link {
    uint32_t request;
    uint32_t physical;
    uint32_t response;
    // receiveAnswer also demands exactly these bits in the node's frames, so a link fixes the
    // format of both directions.
    uint32_t flags;  // IDE, FDF, BRS of the tester's frames
    // BRS does not count here: kFd and kFdNoBrs follow the same length rules.
    bool fd() const { return (flags & kFdf) != 0; }
};

const Link kClassic{0x7E0, 0x7E0, 0x7E8, 0};
// The identifiers are stored already split, since they are written to records and compared with
// received ones without further conversion.
const Link kClassic29{recordId(0x18DA10F1, true), recordId(0x18DA10F1, true),
                      recordId(0x18DAF110, true), kIde};
const Link kFunctional{0x7DF, 0x7E0, 0x7E8, 0};
const Link kFd{0x7E0, 0x7E0, 0x7E8, kFdf | kBrs};
const Link kFdNoBrs{0x7E0, 0x7E0, 0x7E8, kFdf};

// A record of this format; FD frames are padded up to a valid length.
QvCanRecord frame(uint32_t id, uint32_t flags, Bytes data) {
    // On classic CAN the code is the byte count itself, so the data must not exceed 8 bytes. No
    // padding is added here, which lets tests send short classic frames on purpose.
    uint8_t code = static_cast<uint8_t>(data.size());
    if (flags & kFdf) {
        // The code is worked out before the resize, from the real size: 11 bytes give code 9, and
        // the data grows to 12.
        code = fdCode(data.size());
        data.resize(kFdLengths[code], kTesterPadding);
    }
    // The length code sits in the low four bits of the control word, below the format flags.
    return txRecord(id, flags | code, data);
}

Bytes pad8(Bytes data) {
    // The maximum keeps resize from cutting longer data. Anything over 8 bytes passes through
    // unchanged, and on FD frame() pads it further.
    data.resize(std::max<std::size_t>(data.size(), 8), kTesterPadding);
    return data;
}

Bytes pattern(std::size_t n) {
    Bytes out(n);
    // Byte i holds i modulo 256, so a lost, repeated or swapped piece of a frame's size shows up
    // as a mismatch in the payload.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i & 0xFF);
    return out;
}

// `head`, then `n` bytes from `tail`. Built at its full size: GCC 12 at -O3
// wrongly sees inserting into a short vector write out of bounds.
Bytes concat(const Bytes& head, const uint8_t* tail, std::size_t n) {
    Bytes out(head.size() + n);
    std::copy(head.begin(), head.end(), out.begin());
    // Reads `n` bytes from `tail` unchecked, so the caller must know that many are there.
    std::copy_n(tail, n, out.begin() + static_cast<std::ptrdiff_t>(head.size()));
    return out;
}

// 3 bytes of positive response and identifier plus 17 of VIN make 20, too many for a classic
// single frame. The VIN therefore exercises segmentation with only two consecutive frames.
Bytes vinAnswer() { return concat({0x62, 0xF1, 0x90}, reinterpret_cast<const uint8_t*>(kVin), 17); }

// The positive answer to a read: 62, the identifier with its high byte first, then the pattern.
// For 0x0200 and 200 bytes that is 62 02 00 followed by 00 to C7, 203 bytes in all.
Bytes recordAnswer(uint16_t did, std::size_t length) {
    const Bytes data = pattern(length);
    return concat({0x62, static_cast<uint8_t>(did >> 8), static_cast<uint8_t>(did & 0xFF)},
                  data.data(), data.size());
}

// TransferData of `length` bytes in all: 36 01 and a pattern.
Bytes transfer(std::size_t length) {
    // The first two pattern bytes are overwritten rather than prepended, so `length` is the full
    // request size and must be at least 2.
    Bytes r = pattern(length);
    r[0] = 0x36;
    r[1] = 0x01;
    return r;
}

// A consecutive frame carrying `n` bytes of `from` at `offset`.
Bytes consecutive(uint8_t sn, const Bytes& from, std::size_t offset, std::size_t n) {
    // `sn` must already be wrapped to 0 to 15, because it is combined with the type nibble by OR:
    // 17 would turn the type from 2 into 3. `offset` plus `n` must stay within `from`.
    return concat({static_cast<uint8_t>(0x20 | sn)}, from.data() + offset, n);
}

// Plain 32-bit values, so tests can also pass settings that do not fit a byte, such as a block
// size of 256.
QvsimIsoTpSettings settings(uint32_t bs, uint32_t stMin, uint32_t wait, uint32_t txDl) {
    return QvsimIsoTpSettings{bs, stMin, wait, txDl};
}

struct Answer {
    Bytes payload;
    // Counts each frame taken from the node, single and first frames included. Error texts use it
    // as a frame number starting at 1.
    std::size_t frames = 0;
    // Sent by the tester, one for each block it asked for.
    std::size_t flowControls = 0;
    std::string error;  // the first rule the node broke
};

// The two flow control vectors run in parallel: entry i of the delays belongs to entry i of the
// records. If the node refuses or stays silent, `answer` stays empty.
struct SentRequest {
    std::vector<QvCanRecord> flowControls;
    std::vector<uint64_t> flowControlDelaysUs;  // after the frame that asked for it
    std::vector<QvCanRecord> answer;            // what came after the last CF
};

// Common base of the node tests. With the clock frozen, time moves only through
// QVSIM_AdvanceClock, and fromNode() empties the receive queue, so each call shows just what
// arrived since the one before. Tests rely on both: they read after each step, and an empty result
// means the node sent nothing in that step.
class NodeIsoTpTest : public SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        // Frozen before the port is opened and before any frame is sent, so no node timer can run
        // on real time.
        ASSERT_EQ(QVSIM_FreezeClock(1), 0);
        tester_ = open(1);
    }

    void send(uint32_t id, uint32_t flags, const Bytes& data) {
        // A failed ASSERT in a helper leaves only the helper. The test itself runs on and is
        // marked as failed.
        ASSERT_EQ(write(tester_, frame(id, flags, data)), 0u);
    }
    void sendFlowControl(const Link& link, uint8_t status, uint8_t bs = 0, uint8_t stMin = 0) {
        // Goes to the physical address even on a functional link. The status is combined by OR
        // into the low nibble, so tests can pass values up to 0xF, including ones without a
        // meaning.
        send(link.physical, link.flags, pad8({static_cast<uint8_t>(0x30 | status), bs, stMin}));
    }
    // Uses the short form only, with the length in the first byte. The request must therefore fit
    // in 7 bytes, on FD links too.
    void sendSingleFrame(const Link& link, const Bytes& request) {
        send(link.request, link.flags,
             pad8(concat({static_cast<uint8_t>(request.size())}, request.data(), request.size())));
    }
    // The first frame of `length` bytes in frames of `dl`, carrying `data`.
    void sendFirstFrame(const Link& link, std::size_t length, const Bytes& data, std::size_t dl) {
        Bytes f;
        // 12 bits hold lengths up to 4095, sent as 1F FF. Above that the 12-bit field is zero and
        // a 32-bit length follows, high byte first: 8192 becomes 10 00 00 00 20 00. The header
        // then takes 6 bytes instead of 2.
        if (length > 4095)
            f = {0x10,
                 0x00,
                 static_cast<uint8_t>(length >> 24),
                 static_cast<uint8_t>(length >> 16),
                 static_cast<uint8_t>(length >> 8),
                 static_cast<uint8_t>(length)};
        else
            f = {static_cast<uint8_t>(0x10 | length >> 8), static_cast<uint8_t>(length & 0xFF)};
        // A first frame is filled completely, so `data` must hold at least `dl` less the header: 6
        // bytes on classic CAN, 58 or 62 in an FD frame of 64.
        send(link.physical, link.flags, concat(f, data.data(), dl - f.size()));
    }

    // The node's frames that arrived by now.
    std::vector<QvCanRecord> fromNode() {
        // Keeps received records in order and drops the other kinds. Identifiers are not checked,
        // so frames that QVSIM_SendOnBus puts on the bus appear here as well.
        std::vector<QvCanRecord> out;
        for (const auto& r : readAll(tester_))
            if (r.header == kReceived) out.push_back(r);
        return out;
    }

    Answer receiveAnswer(const Link& link, std::size_t txDl, uint8_t bs);
    SentRequest sendRequest(const Link& link, const Bytes& request, std::size_t dl);
    // Asks for the VIN and checks it comes whole: the link is not stuck.
    void expectVinReadable(const Link& link = kClassic) {
        // The VIN takes a first frame, a flow control and two consecutive frames, so this fails if
        // the node is left with a stale answer or reception that blocks new ones. The 8 passed
        // below matters only for FD links, where it must match the node's frame length.
        sendSingleFrame(link, {0x22, 0xF1, 0x90});
        const Answer a = receiveAnswer(link, 8, 0);
        EXPECT_EQ(a.error, "");
        EXPECT_EQ(a.payload, vinAnswer());
    }

    // Opened in SetUp. A test that resets the simulator or loads another bench opens the port
    // again and stores the new handle here, since the helpers use this one.
    QV_HANDLE tester_ = nullptr;
};

// Reads the node's answer as a tester would, with a flow control (BS `bs`,
// STmin 0) after the first frame and after each block, and checks every frame
// the node sent against the framing rules.
Answer NodeIsoTpTest::receiveAnswer(const Link& link, std::size_t txDl, uint8_t bs) {
    Answer a;
    // Keeps the first violation only, because later ones are often just its consequences. The
    // frame number is the one take() counted last.
    auto broke = [&](const std::string& why) {
        if (a.error.empty()) a.error = why + " in frame " + std::to_string(a.frames);
    };
    std::deque<QvCanRecord> inbox;
    for (const auto& r : fromNode()) inbox.push_back(r);
    // Takes the next frame and checks what applies to each one: identifier, format, and 8 bytes on
    // classic CAN. It must not be called with an empty inbox.
    auto take = [&]() -> Bytes {
        const QvCanRecord r = inbox.front();
        inbox.pop_front();
        ++a.frames;
        if (r.identifier != link.response) broke("identifier");
        if ((r.control & (kIde | kFdf | kBrs)) != link.flags) broke("frame format");
        const Bytes d = payload(r);
        if (!link.fd() && d.size() != 8) broke("classic length");
        return d;
    };
    // `used` comes from a length the node claimed and can exceed the frame, so it is clamped
    // before it becomes an iterator.
    auto padded = [&](const Bytes& d, std::size_t used) {
        if (std::any_of(d.begin() + static_cast<std::ptrdiff_t>(std::min(used, d.size())), d.end(),
                        [](uint8_t b) { return b != kNodePadding; }))
            broke("padding");
    };
    if (inbox.empty()) {
        a.error = "no answer";
        return a;
    }
    Bytes d = take();
    // The high nibble of the first byte is the frame type: 0 for a single frame, 1 for a first
    // frame, 2 for a consecutive one.
    if (d[0] >> 4 == 0) {
        std::size_t length = d[0] & 0x0F;
        std::size_t offset = 1;
        if (length == 0) {
            length = d[1];
            offset = 2;
            // The escaped form is accepted only on FD, only for lengths the short form cannot
            // hold, and only in the smallest frame that fits. The VIN answer has 20 bytes, plus 2
            // of header makes 22, so the frame must have 24.
            if (!link.fd() || length <= 7 || d.size() != fdLength(length + 2))
                broke("escaped single frame");
        } else if (d.size() != 8) {
            // The short form holds at most 7 bytes, so it belongs in a frame of 8 on FD as well.
            broke("single frame length");
        }
        // Clamped to the frame, so a length that is too large yields a short payload for the
        // caller to compare instead of a read past the end.
        a.payload.assign(
            d.begin() + static_cast<std::ptrdiff_t>(offset),
            d.begin() + static_cast<std::ptrdiff_t>(std::min(d.size(), offset + length)));
        padded(d, offset + length);
        if (!inbox.empty()) broke("frames after a single frame");
        return a;
    }
    // Without a valid first frame there is no total length to read towards, so the rest is not
    // examined.
    if (d[0] >> 4 != 1) {
        broke("neither single nor first frame");
        return a;
    }
    // The low nibble is the upper part of the 12-bit length: 10 14 means 20 bytes, 1F FF means
    // 4095.
    std::size_t total = std::size_t{d[0] & 0x0Fu} << 8 | d[1];
    std::size_t offset = 2;
    // A zero 12-bit length announces the 32-bit one in bytes 2 to 5. It is accepted only on FD and
    // only above 4095, since shorter lengths have to use the short form.
    if (total == 0) {
        total = std::size_t{d[2]} << 24 | std::size_t{d[3]} << 16 | std::size_t{d[4]} << 8 | d[5];
        offset = 6;
        if (!link.fd() || total <= 4095) broke("escaped first frame");
    }
    if (d.size() != (link.fd() ? txDl : 8)) broke("first frame length");
    // All bytes after the header are payload, as a first frame has no padding.
    a.payload.assign(d.begin() + static_cast<std::ptrdiff_t>(offset), d.end());
    // One byte of each consecutive frame is the sequence byte: 7 bytes of data on classic CAN, 63
    // in FD frames of 64.
    const std::size_t perFrame = (link.fd() ? txDl : 8) - 1;
    uint8_t sn = 1;
    // Stops at the first violation too, since frames from a node that is out of step could not be
    // assigned to offsets any more.
    while (a.payload.size() < total && a.error.empty()) {
        // An empty inbox means the first frame or a whole block has been used up, so the node is
        // due a flow control. The clock is not advanced here: with STmin 0 and no bus timing, the
        // complete block must be there at once.
        if (inbox.empty()) {
            sendFlowControl(link, 0, bs);
            ++a.flowControls;
            for (const auto& r : fromNode()) inbox.push_back(r);
            // Rounds up to the frames still needed: after the first frame of a 203-byte answer 197
            // bytes are left, (197 + 6) / 7 = 29. With a block size the node must send exactly
            // that many, or fewer in the last block.
            const std::size_t left = (total - a.payload.size() + perFrame - 1) / perFrame;
            if (inbox.size() != (bs == 0 ? left : std::min<std::size_t>(bs, left))) {
                broke("block of " + std::to_string(inbox.size()) + " frames");
                break;
            }
        }
        d = take();
        // Compares the whole byte, so a wrong frame type is reported here as well as a wrong
        // number.
        if (d[0] != (0x20 | sn)) broke("sequence number");
        const std::size_t remaining = total - a.payload.size();
        // Exactly `perFrame` bytes left is handled by the other branch: that frame is full but
        // also the last one.
        if (remaining > perFrame) {
            if (d.size() != perFrame + 1) broke("consecutive frame length");
            a.payload.insert(a.payload.end(), d.begin() + 1, d.end());
        } else {
            // On FD the last frame shrinks to the smallest valid length, though not below 8. With
            // 15 bytes left it has 16, with 1 byte left it has 8.
            const std::size_t expected =
                link.fd() ? std::max<std::size_t>(8, fdLength(remaining + 1)) : 8;
            if (d.size() != expected) broke("last frame length " + std::to_string(d.size()));
            // Clamped so that a last frame that is too short is reported by the check above and
            // not read past its end.
            a.payload.insert(
                a.payload.end(), d.begin() + 1,
                d.begin() + 1 + static_cast<std::ptrdiff_t>(std::min(remaining, d.size() - 1)));
            padded(d, remaining + 1);
        }
        // Starts at 1 after the first frame and wraps from 15 to 0.
        sn = (sn + 1) & 0x0F;
    }
    if (!inbox.empty()) broke("frames after the end");
    return a;
}

// Sends a segmented request in frames of `dl` bytes as the node's flow
// controls allow, waiting for them in 1 ms steps (2 s at most each).
SentRequest NodeIsoTpTest::sendRequest(const Link& link, const Bytes& request, std::size_t dl) {
    SentRequest s;
    std::deque<QvCanRecord> inbox;
    // The moment the pending flow control was asked for: by the first frame here, later by the
    // last consecutive frame of a block.
    uint64_t askedUs = QVSIM_Now();
    sendFirstFrame(link, request.size(), request, dl);
    // The request bytes the first frame already carried, after its header of 2 or 6 bytes.
    std::size_t offset = dl - (request.size() > 4095 ? 6 : 2);
    uint8_t sn = 1;
    while (offset < request.size()) {
        std::optional<QvCanRecord> fc;
        // Looks before it advances, so a flow control sent at once is found with a delay of 0. The
        // loop ends as soon as one is found, and frames that came with it stay in the inbox.
        for (int ms = 0; ms <= 2000 && !fc; ++ms) {
            for (const auto& r : fromNode()) inbox.push_back(r);
            if (inbox.empty()) {
                EXPECT_EQ(QVSIM_AdvanceClock(1000), 0);
                continue;
            }
            fc = inbox.front();
            inbox.pop_front();
        }
        if (!fc) {
            ADD_FAILURE() << "no flow control at byte " << offset;
            return s;
        }
        s.flowControls.push_back(*fc);
        // Taken from the record's own timestamp, not from the time the poll noticed it, so the 1
        // ms steps do not blur the result.
        s.flowControlDelaysUs.push_back(fc->timestamp - askedUs);
        const uint8_t status = fc->data[0];
        // After a WAIT the start time stays as it is. The delays of several WAITs and the final
        // clear-to-send are thus all counted from the same frame: 0, 20000 and 40000 for two
        // WAITs.
        if (status == 0x31) continue;
        // Any other status ends the request unfinished, with that flow control as the last entry
        // and no answer.
        if (status != 0x30) return s;
        const uint8_t bs = fc->data[1];
        // `n` counts frames within this block only. A block size of 0 sets no limit, so the rest
        // of the request goes out in one run.
        for (int n = 0; offset < request.size() && (bs == 0 || n < bs); ++n) {
            const std::size_t carried = std::min(dl - 1, request.size() - offset);
            const Bytes cf = consecutive(sn, request, offset, carried);
            askedUs = QVSIM_Now();
            // An FD frame is padded by frame(), a classic one has to be filled up here.
            send(link.physical, link.flags, link.fd() ? cf : pad8(cf));
            offset += carried;
            sn = (sn + 1) & 0x0F;
        }
    }
    // A flow control the node sent after the last frame would end up here too and spoil the tests
    // that expect a single answer frame.
    for (const auto& r : fromNode()) inbox.push_back(r);
    s.answer.assign(inbox.begin(), inbox.end());
    return s;
}

// ------------------------------------------------------------ answers

struct AnswerCase {
    const char* name;
    Link link;
    uint32_t txDl;  // the node's, on FD
    uint8_t bs;     // the tester's
    Bytes request;
    Bytes expected;
    std::size_t frames;  // counted by hand: first frame plus CFs
};
// GoogleTest uses PrintTo to show a parameter in its output. Without it the whole struct would
// appear as raw bytes.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class SegmentedAnswer : public NodeIsoTpTest, public testing::WithParamInterface<AnswerCase> {};

TEST_P(SegmentedAnswer, ArrivesWholeInFramesOfTheRequestsFormat) {
    const AnswerCase& c = GetParam();
    // Only TX_DL varies. The classic cases leave it at 64 and still expect frames of 8, so they
    // also show that the setting does not reach classic answers.
    const QvsimIsoTpSettings s = settings(0, 0, 0, c.txDl);
    ASSERT_EQ(QVSIM_SetNodeIsoTp("bus0", 0, &s), 0);
    sendSingleFrame(c.link, c.request);
    const Answer a = receiveAnswer(c.link, c.txDl, c.bs);
    EXPECT_EQ(a.error, "");
    EXPECT_EQ(a.payload, c.expected);
    EXPECT_EQ(a.frames, c.frames);
    const std::size_t cfs = c.frames - 1;
    // A single frame needs no flow control and block size 0 needs one. Otherwise it is the
    // consecutive frames divided by the block size, rounded up: 29 frames in blocks of 3 give (29
    // + 2) / 3 = 10.
    const std::size_t blocks = c.frames == 1 ? 0 : c.bs == 0 ? 1 : (cfs + c.bs - 1) / c.bs;
    EXPECT_EQ(a.flowControls, blocks);
}

// The last argument turns the case name into the test's name, so names must be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(
    NodeReads, SegmentedAnswer,
    testing::Values(
        // 20 bytes: 6 in the first frame, 7 and 7.
        AnswerCase{"Vin", kClassic, 64, 0, {0x22, 0xF1, 0x90}, vinAnswer(), 3},
        AnswerCase{"Vin29Bit", kClassic29, 64, 0, {0x22, 0xF1, 0x90}, vinAnswer(), 3},
        AnswerCase{"VinAskedFunctionally", kFunctional, 64, 0, {0x22, 0xF1, 0x90}, vinAnswer(), 3},
        AnswerCase{"VinOnFdFramesOf8", kFd, 8, 0, {0x22, 0xF1, 0x90}, vinAnswer(), 3},
        // Fits one escaped single frame of 24 bytes; no BRS as the request had none.
        AnswerCase{"VinOnFdWithoutBrs", kFdNoBrs, 64, 0, {0x22, 0xF1, 0x90}, vinAnswer(), 1},
        // 203 bytes: 6, then 28 CFs of 7 and one of 1; 10 blocks of 3.
        AnswerCase{"Record200InBlocksOf3",
                   kClassic,
                   64,
                   3,
                   {0x22, 0x02, 0x00},
                   recordAnswer(0x0200, 200),
                   30},
        // 203 bytes: 62, 63, 63, and 15 in a frame of 16.
        AnswerCase{"Record200OnFd", kFd, 64, 0, {0x22, 0x02, 0x00}, recordAnswer(0x0200, 200), 4},
        // 4095 bytes: 6, then 584 CFs of 7 and one of 1; the sequence wraps 36 times.
        AnswerCase{
            "Record4095", kClassic, 64, 0, {0x22, 0x02, 0x01}, recordAnswer(0x0201, 4092), 586},
        AnswerCase{"Record4095InBlocksOf16On29Bit",
                   kClassic29,
                   64,
                   16,
                   {0x22, 0x02, 0x01},
                   recordAnswer(0x0201, 4092),
                   586},
        // 62, then 64 CFs of 63 and one of 1 (padded to 8).
        AnswerCase{
            "Record4095OnFd64", kFd, 64, 0, {0x22, 0x02, 0x01}, recordAnswer(0x0201, 4092), 66},
        // 10, then 371 CFs of 11 and one of 4.
        AnswerCase{
            "Record4095OnFd12", kFd, 12, 0, {0x22, 0x02, 0x01}, recordAnswer(0x0201, 4092), 373},
        // 18, then 214 CFs of 19 and one of 11 (a frame of 12), in blocks of 7.
        AnswerCase{"Record4095OnFd20InBlocksOf7",
                   kFd,
                   20,
                   7,
                   {0x22, 0x02, 0x01},
                   recordAnswer(0x0201, 4092),
                   216},
        AnswerCase{
            "Record4095OnFd8", kFd, 8, 0, {0x22, 0x02, 0x01}, recordAnswer(0x0201, 4092), 586},
        // 8189 bytes need the escaped first frame: 58, then 129 CFs of 63 and one of 4.
        AnswerCase{"TwoRecordsOnFdPastTheShortLength",
                   kFd,
                   64,
                   0,
                   {0x22, 0x02, 0x01, 0x02, 0x01},
                   [] {
                       const Bytes one = recordAnswer(0x0201, 4092);
                       // One answer to two identifiers: a single 62, then identifier and data
                       // twice. The second copy skips its 62, which gives 4095 + 4094 = 8189
                       // bytes.
                       return concat(one, one.data() + 1, one.size() - 1);  // one 62
                   }(),
                   131}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ requests

Bytes flowControlBytes(uint8_t status, uint8_t bs, uint8_t stMin) {
    // What the node's flow control must look like in full: 3 bytes, then node padding up to 8. An
    // overflow carries the configured block size and STmin as well.
    return {static_cast<uint8_t>(0x30 | status), bs, stMin, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC};
}

struct RequestCase {
    const char* name;
    Link link;
    std::size_t dl;  // the tester's frames
    std::size_t length;
    uint8_t bs, stMin, wait;  // the node's
    // The node turns down the first frame with an overflow, so no consecutive frame is sent.
    bool refused;
};
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class SegmentedRequest : public NodeIsoTpTest, public testing::WithParamInterface<RequestCase> {};

TEST_P(SegmentedRequest, GoesInUnderTheNodesFlowControl) {
    const RequestCase& c = GetParam();
    const QvsimIsoTpSettings s = settings(c.bs, c.stMin, c.wait, 64);
    ASSERT_EQ(QVSIM_SetNodeIsoTp("bus0", 0, &s), 0);
    const SentRequest r = sendRequest(c.link, transfer(c.length), c.dl);
    ASSERT_FALSE(r.flowControls.empty());
    for (const QvCanRecord& fc : r.flowControls) {
        EXPECT_EQ(fc.identifier, c.link.response);
        // Length code 8 means 8 bytes on both formats, so an FD flow control is not sent in a
        // longer frame. The format bits must be those of the request.
        EXPECT_EQ(fc.control & (kIde | kFdf | kBrs | 0xF), c.link.flags | 8)
            << "3 bytes padded to 8";
    }
    if (c.refused) {
        // sendRequest stops at the overflow, so there must be exactly one flow control. Here the
        // waits do not apply: the refusal is expected first and alone.
        ASSERT_EQ(r.flowControls.size(), 1u);
        EXPECT_EQ(payload(r.flowControls[0]), flowControlBytes(2, c.bs, c.stMin));
        EXPECT_TRUE(r.answer.empty());
        return;
    }
    const std::size_t inFirst = c.dl - (c.length > 4095 ? 6 : 2);
    // Rounded up, like the node's own answers: 4095 bytes in classic frames leave 4089, (4089 + 6)
    // / 7 = 585. Blocks of 8 make 74 of them, and with 2 WAITs each the node sends 222 flow
    // controls.
    const std::size_t cfs = (c.length - inFirst + c.dl - 2) / (c.dl - 1);
    const std::size_t blocks = c.bs == 0 ? 1 : (cfs + c.bs - 1) / c.bs;
    ASSERT_EQ(r.flowControls.size(), blocks * (c.wait + 1u));
    for (std::size_t i = 0; i < r.flowControls.size(); ++i) {
        // Each block: the WAITs 20 ms apart, then the clear-to-send.
        const std::size_t k = i % (c.wait + 1u);
        EXPECT_EQ(payload(r.flowControls[i]), flowControlBytes(k < c.wait ? 1 : 0, c.bs, c.stMin))
            << i;
        EXPECT_EQ(r.flowControlDelaysUs[i], 20'000u * k) << i;
    }
    ASSERT_EQ(r.answer.size(), 1u);
    EXPECT_EQ(r.answer[0].control & (kIde | kFdf | kBrs), c.link.flags);
    // A single frame of 2 bytes: the positive response 76 and the block number 01 that transfer()
    // put in the request.
    EXPECT_EQ(payload(r.answer[0]), (Bytes{0x02, 0x76, 0x01, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC}));
}

// The last two cases sit on either side of the node's limit: 8192 bytes go in, 8193 are refused at
// the first frame. The shortest case, 8 bytes, is one more than a classic single frame holds.
INSTANTIATE_TEST_SUITE_P(
    NodeTransfers, SegmentedRequest,
    testing::Values(RequestCase{"Classic4095WithWaitsInBlocksOf8", kClassic, 8, 4095, 8, 0x0A, 2,
                                false},
                    RequestCase{"Classic29Bit", kClassic29, 8, 100, 0, 0, 0, false},
                    RequestCase{"ShortestSegmented", kClassic, 8, 8, 0, 0, 0, false},
                    RequestCase{"FdFramesOf12", kFd, 12, 300, 4, 0xF5, 1, false},
                    RequestCase{"FdFramesOf8", kFd, 8, 50, 0, 0, 0, false},
                    RequestCase{"FdWithoutBrs", kFdNoBrs, 64, 200, 2, 0x7F, 0, false},
                    RequestCase{"FdLongestAccepted", kFd, 64, 8192, 0, 0, 0, false},
                    RequestCase{"FdPastTheLongest", kFd, 64, 8193, 0, 0, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ timing

struct StMinCase {
    uint8_t stMin;
    uint64_t gapUs;
};
void PrintTo(const StMinCase& c, std::ostream* os) { *os << "STmin " << int{c.stMin}; }

class StMinGap : public NodeIsoTpTest, public testing::WithParamInterface<StMinCase> {};

TEST_P(StMinGap, SpacesTheNodesConsecutiveFrames) {
    const StMinCase& c = GetParam();
    sendSingleFrame(kClassic, {0x22, 0x02, 0x00});
    // Reads the first frame away, so that what follows contains consecutive frames only.
    ASSERT_EQ(fromNode().size(), 1u);
    sendFlowControl(kClassic, 0, 0, c.stMin);
    // The first consecutive frame follows the flow control at once, since STmin applies between
    // consecutive frames. With a gap of 0 all 29 come together.
    const auto first = fromNode();
    if (c.gapUs == 0) {
        EXPECT_EQ(first.size(), 29u) << "all at once";
        return;
    }
    ASSERT_EQ(first.size(), 1u);
    uint32_t last = first[0].timestamp;
    for (uint8_t i = 2; i <= 4; ++i) {
        // One microsecond before the gap ends nothing may have come, and the next microsecond must
        // bring exactly one frame. This pins the gap from both sides.
        ASSERT_EQ(QVSIM_AdvanceClock(c.gapUs - 1), 0);
        EXPECT_TRUE(fromNode().empty()) << "CF " << int{i} << " early";
        ASSERT_EQ(QVSIM_AdvanceClock(1), 0);
        const auto next = fromNode();
        ASSERT_EQ(next.size(), 1u);
        EXPECT_EQ(next[0].data[0], 0x20 | i);
        EXPECT_EQ(next[0].timestamp - last, c.gapUs);
        last = next[0].timestamp;
    }
}

// 0x00 to 0x7F count milliseconds and 0xF1 to 0xF9 count steps of 100 us, so 0x7F is 127 ms and
// 0xF9 is 900 us. The cases take both ends of each range and the reserved values next to them.
INSTANTIATE_TEST_SUITE_P(NodeStMin, StMinGap,
                         testing::Values(StMinCase{0x00, 0}, StMinCase{0x01, 1000},
                                         StMinCase{0x7F, 127'000}, StMinCase{0xF1, 100},
                                         StMinCase{0xF9, 900},
                                         // Reserved values: the longest gap.
                                         StMinCase{0x80, 127'000}, StMinCase{0xF0, 127'000},
                                         StMinCase{0xFA, 127'000}, StMinCase{0xFF, 127'000}),
                         [](const auto& info) {
                             char name[16];
                             std::snprintf(name, sizeof name, "StMin%02X", info.param.stMin);
                             return std::string(name);
                         });

TEST_F(NodeIsoTpTest, OnTheWireEachConsecutiveFrameWaitsForThePreviousEndPlusStMin) {
    // From here on frames take time on the bus, so sending and arriving are no longer the same
    // moment.
    ASSERT_EQ(QVSIM_SetBusTiming("bus0", 1), 0);
    sendSingleFrame(kClassic, {0x22, 0x02, 0x00});
    // The request and the first frame take 230 us each, so 1 ms is enough for both.
    ASSERT_EQ(QVSIM_AdvanceClock(1000), 0);
    ASSERT_EQ(fromNode().size(), 1u);
    const uint64_t fcAt = QVSIM_Now();
    sendFlowControl(kClassic, 0, 0, 0x05);
    // Looked at once, long after: the frames still carry their own times.
    ASSERT_EQ(QVSIM_AdvanceClock(kTimeoutUs), 0);
    // One second covers the whole answer: the first frame ends after 460 us, and 28 more at 5230
    // us each bring it to about 147 ms.
    const auto cfs = fromNode();
    ASSERT_EQ(cfs.size(), 29u);
    // An 8-byte frame with an 11-bit identifier takes 230 us at 500 kbit/s.
    EXPECT_EQ(cfs[0].timestamp, fcAt + 230 + 230);
    for (std::size_t i = 1; i < cfs.size(); ++i)
        EXPECT_EQ(cfs[i].timestamp - cfs[i - 1].timestamp, 5000u + 230u) << i;
}

struct LateFlowControlCase {
    const char* name;
    // False: the late flow control follows the first frame. True: it follows a block of four
    // consecutive frames.
    bool afterBlock;
    uint64_t delayUs;
    bool answered;
};
void PrintTo(const LateFlowControlCase& c, std::ostream* os) { *os << c.name; }

class LateFlowControl : public NodeIsoTpTest,
                        public testing::WithParamInterface<LateFlowControlCase> {};

TEST_P(LateFlowControl, NodeWaitsOneSecondThenGivesUp) {
    const LateFlowControlCase& c = GetParam();
    sendSingleFrame(kClassic, {0x22, 0x02, 0x00});
    ASSERT_EQ(fromNode().size(), 1u);
    // Half a second passes before the block. If the timer still ran from the first frame, the
    // in-time case would come to almost 1.5 s and fail.
    if (c.afterBlock) {
        // The timer starts again with the block, not with the first frame.
        ASSERT_EQ(QVSIM_AdvanceClock(kTimeoutUs / 2), 0);
        sendFlowControl(kClassic, 0, 4);
        ASSERT_EQ(fromNode().size(), 4u);
    }
    ASSERT_EQ(QVSIM_AdvanceClock(c.delayUs), 0);
    EXPECT_TRUE(fromNode().empty()) << "nothing without a flow control";
    sendFlowControl(kClassic, 0, 4);
    // In time, the next block of four comes. Too late, the same flow control finds no answer to
    // continue.
    EXPECT_EQ(fromNode().size(), c.answered ? 4u : 0u);
    // In the in-time cases the long answer is still unfinished at this point, and the new request
    // has to replace it.
    expectVinReadable();
}

INSTANTIATE_TEST_SUITE_P(
    NodeTimeouts, LateFlowControl,
    testing::Values(LateFlowControlCase{"AfterFirstFrameInTime", false, kTimeoutUs - 1, true},
                    LateFlowControlCase{"AfterFirstFrameLate", false, kTimeoutUs, false},
                    LateFlowControlCase{"AfterBlockInTime", true, kTimeoutUs - 1, true},
                    LateFlowControlCase{"AfterBlockLate", true, kTimeoutUs, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NodeIsoTpTest, WaitFromTheTesterRestartsTheNodesTimer) {
    sendSingleFrame(kClassic, {0x22, 0xF1, 0x90});
    ASSERT_EQ(fromNode().size(), 1u);
    // Three WAITs with 0.9 s before each and 0.9 s after the last make 3.6 s in all, far past the
    // limit, while no single gap reaches one second.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(QVSIM_AdvanceClock(900'000), 0);
        sendFlowControl(kClassic, 1);
    }
    ASSERT_EQ(QVSIM_AdvanceClock(900'000), 0);
    EXPECT_TRUE(fromNode().empty());
    sendFlowControl(kClassic, 0);
    // The 14 bytes left of the VIN answer, in two frames of 7.
    EXPECT_EQ(fromNode().size(), 2u);
}

class FlowStatus : public NodeIsoTpTest, public testing::WithParamInterface<uint8_t> {};

TEST_P(FlowStatus, OtherThanContinueOrWaitEndsTheAnswer) {
    sendSingleFrame(kClassic, {0x22, 0xF1, 0x90});
    ASSERT_EQ(fromNode().size(), 1u);
    sendFlowControl(kClassic, GetParam());
    // A valid clear-to-send right after the odd status. Silence now shows that the answer was
    // dropped and not just held back.
    sendFlowControl(kClassic, 0);
    EXPECT_TRUE(fromNode().empty());
    expectVinReadable();
}

// Overflow, and statuses that mean nothing.
INSTANTIATE_TEST_SUITE_P(NodeFlowStatus, FlowStatus, testing::Values(2, 3, 0xF));

struct LateConsecutiveCase {
    const char* name;
    // Both are waited out before the frame is sent. The first counts from the flow control, the
    // second from the first consecutive frame.
    uint64_t pauseUs[2];  // before the first CF, before the second
    bool answered;
};
void PrintTo(const LateConsecutiveCase& c, std::ostream* os) { *os << c.name; }

class LateConsecutiveFrame : public NodeIsoTpTest,
                             public testing::WithParamInterface<LateConsecutiveCase> {};

TEST_P(LateConsecutiveFrame, ReceptionWaitsOneSecondThenGivesUp) {
    const LateConsecutiveCase& c = GetParam();
    const Bytes request = transfer(20);  // 6 in the first frame, 7 and 7
    sendFirstFrame(kClassic, request.size(), request, 8);
    ASSERT_EQ(fromNode().size(), 1u);
    for (uint8_t sn = 1; sn <= 2; ++sn) {
        ASSERT_EQ(QVSIM_AdvanceClock(c.pauseUs[sn - 1]), 0);
        // The offsets are 6 and 13. Both frames are full, 6 + 7 + 7 = 20, so they need no padding.
        send(kClassic.physical, 0, consecutive(sn, request, 6 + 7 * (sn - 1u), 7));
    }
    // The flow control was read above, so a frame here can only be the answer to the completed
    // request.
    EXPECT_EQ(fromNode().size(), c.answered ? 1u : 0u);
    expectVinReadable();
}

INSTANTIATE_TEST_SUITE_P(
    NodeTimeouts, LateConsecutiveFrame,
    testing::Values(LateConsecutiveCase{"FirstInTime", {kTimeoutUs - 1, 0}, true},
                    LateConsecutiveCase{"FirstLate", {kTimeoutUs, 0}, false},
                    // The timer starts again with every CF.
                    LateConsecutiveCase{"SecondInTime", {kTimeoutUs / 2, kTimeoutUs - 1}, true},
                    LateConsecutiveCase{"SecondLate", {kTimeoutUs / 2, kTimeoutUs}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ faults

TEST_F(NodeIsoTpTest, DroppedFlowControlsAreLeftOutWaitsIncluded) {
    // The value is the number of flow controls to leave out.
    ASSERT_EQ(QVSIM_SetNodeFault("bus0", 0, QVSIM_FAULT_DROP_FLOW_CONTROL, 2), 0);
    const Bytes request = transfer(20);
    for (int i = 0; i < 2; ++i) {
        // Each first frame uses up one dropped flow control. The second starts a new reception
        // over the one still waiting for its frames.
        sendFirstFrame(kClassic, request.size(), request, 8);
        EXPECT_TRUE(fromNode().empty()) << i;
    }
    SentRequest r = sendRequest(kClassic, request, 8);
    ASSERT_EQ(r.flowControls.size(), 1u);
    EXPECT_EQ(r.answer.size(), 1u);

    const QvsimIsoTpSettings oneWait = settings(0, 0, 1, 64);
    ASSERT_EQ(QVSIM_SetNodeIsoTp("bus0", 0, &oneWait), 0);
    // With one WAIT configured, the single drop falls on that WAIT. The clear-to-send keeps its
    // place at 20 ms.
    ASSERT_EQ(QVSIM_SetNodeFault("bus0", 0, QVSIM_FAULT_DROP_FLOW_CONTROL, 1), 0);
    r = sendRequest(kClassic, request, 8);
    ASSERT_EQ(r.flowControls.size(), 1u) << "the WAIT is left out, not postponed";
    EXPECT_EQ(payload(r.flowControls[0])[0], 0x30);
    EXPECT_EQ(r.flowControlDelaysUs[0], 20'000u);
    EXPECT_EQ(r.answer.size(), 1u);
}

TEST_F(NodeIsoTpTest, DelayedFlowControlsComeThatMuchLater) {
    const QvsimIsoTpSettings oneWait = settings(0, 0, 1, 64);
    ASSERT_EQ(QVSIM_SetNodeIsoTp("bus0", 0, &oneWait), 0);
    ASSERT_EQ(QVSIM_SetNodeFault("bus0", 0, QVSIM_FAULT_DELAY_FLOW_CONTROL, 5000), 0);
    SentRequest r = sendRequest(kClassic, transfer(20), 8);
    // The value is in microseconds and shifts the WAIT and the clear-to-send alike, so they stay
    // 20 ms apart.
    EXPECT_EQ(r.flowControlDelaysUs, (std::vector<uint64_t>{5000, 25'000}));
    EXPECT_EQ(r.answer.size(), 1u);
    // Unlike the counted faults, the delay applies until it is set back to 0.
    ASSERT_EQ(QVSIM_SetNodeFault("bus0", 0, QVSIM_FAULT_DELAY_FLOW_CONTROL, 0), 0);
    r = sendRequest(kClassic, transfer(20), 8);
    EXPECT_EQ(r.flowControlDelaysUs, (std::vector<uint64_t>{0, 20'000}));
}

TEST_F(NodeIsoTpTest, OverflowFaultRefusesTheNextFirstFrames) {
    // The value is the number of first frames to refuse. The third one below is accepted again
    // without clearing the fault.
    ASSERT_EQ(QVSIM_SetNodeFault("bus0", 0, QVSIM_FAULT_OVERFLOW, 2), 0);
    const Bytes request = transfer(20);
    for (int i = 0; i < 2; ++i) {
        const SentRequest refused = sendRequest(kClassic, request, 8);
        ASSERT_EQ(refused.flowControls.size(), 1u);
        EXPECT_EQ(payload(refused.flowControls[0]), flowControlBytes(2, 0, 0));
    }
    // Nothing is being received: a consecutive frame now is ignored.
    send(kClassic.physical, 0, consecutive(1, request, 6, 7));
    EXPECT_TRUE(fromNode().empty());
    const SentRequest accepted = sendRequest(kClassic, request, 8);
    ASSERT_EQ(accepted.flowControls.size(), 1u);
    EXPECT_EQ(payload(accepted.flowControls[0]), flowControlBytes(0, 0, 0));
    EXPECT_EQ(accepted.answer.size(), 1u);
}

class WrongSequenceFault : public NodeIsoTpTest, public testing::WithParamInterface<uint32_t> {};

TEST_P(WrongSequenceFault, MarksOneConsecutiveFrameOfTheNextAnswer) {
    const uint32_t marked = GetParam();
    // The value picks the consecutive frame by position, counted from 1.
    ASSERT_EQ(QVSIM_SetNodeFault("bus0", 0, QVSIM_FAULT_WRONG_SEQUENCE, marked), 0);
    sendSingleFrame(kClassic, {0x22, 0x02, 0x00});
    ASSERT_EQ(fromNode().size(), 1u);
    sendFlowControl(kClassic, 0);
    const auto cfs = fromNode();
    ASSERT_EQ(cfs.size(), 29u) << "the node carries on regardless";
    for (uint32_t i = 1; i <= cfs.size(); ++i) {
        // Position 16 has sequence number 0, so 0x20 is right there.
        const uint8_t right = static_cast<uint8_t>(0x20 | (i & 0x0F));
        if (i == marked) {
            // Only that the byte differs is checked, not which wrong number the node chose. The
            // type nibble is checked separately below.
            EXPECT_NE(cfs[i - 1].data[0], right);
        } else {
            EXPECT_EQ(cfs[i - 1].data[0], right) << i;
        }
        EXPECT_EQ(cfs[i - 1].data[0] >> 4, 2) << i;
    }
    sendSingleFrame(kClassic, {0x22, 0x02, 0x00});
    const Answer next = receiveAnswer(kClassic, 8, 0);
    EXPECT_EQ(next.error, "") << "only the next answer";
    EXPECT_EQ(next.payload, recordAnswer(0x0200, 200));
}

// The first frame, one in the middle, the one where the number wraps to 0, and the last of the 29.
INSTANTIATE_TEST_SUITE_P(NodeFault, WrongSequenceFault, testing::Values(1u, 3u, 16u, 29u));

class StopAfterFault : public NodeIsoTpTest, public testing::WithParamInterface<uint32_t> {};

TEST_P(StopAfterFault, SendsThatManyFramesOfTheNextAnswer) {
    const uint32_t frames = GetParam();
    // The count includes the first frame: with 1, no consecutive frame follows at all.
    ASSERT_EQ(QVSIM_SetNodeFault("bus0", 0, QVSIM_FAULT_STOP_AFTER, frames), 0);
    sendSingleFrame(kClassic, {0x22, 0x02, 0x00});
    ASSERT_EQ(fromNode().size(), 1u);
    sendFlowControl(kClassic, 0, 2);
    // The first frame plus at most one block of 2.
    std::size_t got = 1 + fromNode().size();
    // The first round comes without a pause, so at most 1 + 2 + 2 = 5 frames arrive before two
    // seconds pass and the node has given up. This bounds the values the test can take. The later
    // rounds check that the answer does not resume.
    for (int i = 0; i < 3; ++i) {
        sendFlowControl(kClassic, 0, 2);
        got += fromNode().size();
        ASSERT_EQ(QVSIM_AdvanceClock(2 * kTimeoutUs), 0);
    }
    EXPECT_EQ(got, frames);
    sendSingleFrame(kClassic, {0x22, 0x02, 0x00});
    const Answer next = receiveAnswer(kClassic, 8, 0);
    EXPECT_EQ(next.error, "") << "only the next answer";
    EXPECT_EQ(next.payload, recordAnswer(0x0200, 200));
}

INSTANTIATE_TEST_SUITE_P(NodeFault, StopAfterFault, testing::Values(1u, 2u, 3u, 5u));

TEST_F(NodeIsoTpTest, ControlFunctionsNameTheNodeAndCheckValues) {
    const QvsimIsoTpSettings ok = settings(0, 0, 0, 64);
    EXPECT_EQ(QVSIM_SetNodeIsoTp("bus0", 0, &ok), 0);
    // The bus name and the node index are looked up, and a failure gives UNKNOWN, also for a null
    // name. A null settings pointer or a value out of range gives INVALID.
    EXPECT_EQ(QVSIM_SetNodeIsoTp("bus1", 0, &ok), QVSIM_E_UNKNOWN);
    EXPECT_EQ(QVSIM_SetNodeIsoTp(nullptr, 0, &ok), QVSIM_E_UNKNOWN);
    EXPECT_EQ(QVSIM_SetNodeIsoTp("bus0", 1, &ok), QVSIM_E_UNKNOWN);
    EXPECT_EQ(QVSIM_SetNodeIsoTp("bus0", 0, nullptr), QVSIM_E_INVALID);
    // Just outside each range: block size and waits above 255, reserved STmin values, and frame
    // lengths that are below 8, above 64 or not an FD length.
    for (const auto& bad :
         {settings(256, 0, 0, 64), settings(0, 0x80, 0, 64), settings(0, 0xF0, 0, 64),
          settings(0, 0xFA, 0, 64), settings(0, 0x100, 0, 64), settings(0, 0, 256, 64),
          settings(0, 0, 0, 0), settings(0, 0, 0, 7), settings(0, 0, 0, 10), settings(0, 0, 0, 65)})
        EXPECT_EQ(QVSIM_SetNodeIsoTp("bus0", 0, &bad), QVSIM_E_INVALID)
            << bad.blockSize << " " << bad.stMin << " " << bad.waitFrames << " " << bad.txDl;
    // The opposite edges, which must be accepted: 255 for block size and waits, both ends of the
    // microsecond range of STmin, and 8 as the shortest frame length.
    for (const auto& good :
         {settings(255, 0x7F, 255, 8), settings(0, 0xF1, 0, 12), settings(0, 0xF9, 0, 48)})
        EXPECT_EQ(QVSIM_SetNodeIsoTp("bus0", 0, &good), 0) << good.txDl;

    // A value of 0 is valid for each fault. The loop relies on the fault codes being consecutive,
    // and the codes 0 and 6 below are refused.
    for (uint32_t fault = QVSIM_FAULT_DROP_FLOW_CONTROL; fault <= QVSIM_FAULT_STOP_AFTER; ++fault)
        EXPECT_EQ(QVSIM_SetNodeFault("bus0", 0, fault, 0), 0) << fault;
    EXPECT_EQ(QVSIM_SetNodeFault("bus0", 0, 0, 1), QVSIM_E_UNKNOWN);
    EXPECT_EQ(QVSIM_SetNodeFault("bus0", 0, 6, 1), QVSIM_E_UNKNOWN);
    EXPECT_EQ(QVSIM_SetNodeFault("bus0", 1, QVSIM_FAULT_OVERFLOW, 1), QVSIM_E_UNKNOWN);
    EXPECT_EQ(QVSIM_SetNodeFault("bus9", 0, QVSIM_FAULT_OVERFLOW, 1), QVSIM_E_UNKNOWN);

    // Replaces the bench with one where bus0 exists but has no nodes, so the name is found and the
    // index is not.
    loadBench(R"({"adapters": [{"uid": "000000000000000000000001", "model": "m", "serial": "s",
      "vid": 1, "pid": 1, "ports": [{"number": 1, "capabilities": 6}]}],
      "buses": [{"name": "bus0", "nodes": []}]})");
    EXPECT_EQ(QVSIM_SetNodeIsoTp("bus0", 0, &ok), QVSIM_E_UNKNOWN) << "a bus without nodes";
}

TEST_F(NodeIsoTpTest, ResetRestoresTheConfiguredSettingsAndClearsFaults) {
    // Each value differs from what is expected after the reset, so a setting that survived would
    // show up below.
    const QvsimIsoTpSettings changed = settings(5, 0x20, 3, 8);
    ASSERT_EQ(QVSIM_SetNodeIsoTp("bus0", 0, &changed), 0);
    ASSERT_EQ(QVSIM_SetNodeFault("bus0", 0, QVSIM_FAULT_DROP_FLOW_CONTROL, 1), 0);
    ASSERT_EQ(QVSIM_SetNodeFault("bus0", 0, QVSIM_FAULT_DELAY_FLOW_CONTROL, 100'000), 0);
    ASSERT_EQ(QVSIM_SetNodeFault("bus0", 0, QVSIM_FAULT_OVERFLOW, 1), 0);
    ASSERT_EQ(QVSIM_SetNodeFault("bus0", 0, QVSIM_FAULT_WRONG_SEQUENCE, 1), 0);
    ASSERT_EQ(QVSIM_SetNodeFault("bus0", 0, QVSIM_FAULT_STOP_AFTER, 1), 0);
    ASSERT_EQ(QVSIM_Reset(), 0);
    // After the reset the library is initialised, the clock frozen and the port opened anew, and
    // tester_ is replaced because the helpers send through it.
    ASSERT_EQ(QV_Init(), 0u);
    ASSERT_EQ(QVSIM_FreezeClock(1), 0);
    tester_ = open(1);
    // A single immediate clear-to-send covers the dropped, delayed and refused flow controls as
    // well as the WAITs, the block size and STmin.
    const SentRequest r = sendRequest(kClassic, transfer(20), 8);
    ASSERT_EQ(r.flowControls.size(), 1u);
    EXPECT_EQ(payload(r.flowControls[0]), flowControlBytes(0, 0, 0));
    EXPECT_EQ(r.flowControlDelaysUs[0], 0u);
    sendSingleFrame(kFd, {0x22, 0x02, 0x00});
    const Answer a = receiveAnswer(kFd, 64, 0);
    EXPECT_EQ(a.error, "");
    // With a TX_DL of 8 the same 203 bytes would take 30 frames. The wrong sequence and stop
    // faults would show here as an error or a missing block.
    EXPECT_EQ(a.frames, 4u) << "TX_DL 64 again";
}

// ------------------------------------------------------------ broken framing

struct BrokenCase {
    const char* name;
    uint32_t id;
    uint32_t flags;
    Bytes data;  // FD frames are padded up to a valid length
};
void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }

class BrokenFrame : public NodeIsoTpTest, public testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenFrame, IsIgnoredAndLeavesTheLinkUsable) {
    const BrokenCase& c = GetParam();
    send(c.id, c.flags, c.data);
    // Silence is checked at once and again 100 ms later, in case the node reacts with a delay.
    EXPECT_TRUE(fromNode().empty());
    ASSERT_EQ(QVSIM_AdvanceClock(100'000), 0);
    EXPECT_TRUE(fromNode().empty());
    // First a request answered in a single frame, then the VIN, which also needs the flow control
    // to work.
    sendSingleFrame(kClassic, {0x3E, 0x00});
    const auto answer = fromNode();
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(payload(answer[0]), (Bytes{0x02, 0x7E, 0x00, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC}));
    expectVinReadable();
}

constexpr uint32_t kFdBrs = kFdf | kBrs;

// Sets exactly `n` bytes, unlike pad8, and would cut longer data. The cases use it to choose the
// frame length themselves.
Bytes withPadding(Bytes data, std::size_t n) {
    data.resize(n, kTesterPadding);
    return data;
}

// Many cases miss a valid frame by one rule. An escaped length of 7 would fit the short form, and
// 0x0B claims 11 bytes where a frame of 12 has room for 10. 0x3E is 62 bytes, which one FD frame
// of 64 can carry, and 0x0FFF is 4095, which needs no escape. The address cases send a well-formed
// request to an identifier the node must not listen to, including 0x7E0 in 29-bit form.
INSTANTIATE_TEST_SUITE_P(
    NodeFraming, BrokenFrame,
    testing::Values(
        BrokenCase{"EmptyFrame", 0x7E0, 0, {}},
        BrokenCase{"SingleFrameOfLengthZero", 0x7E0, 0, withPadding({0x00, 0x3E, 0x00}, 8)},
        BrokenCase{"SingleFrameLongerThanItsFrame", 0x7E0, 0, {0x05, 0x3E, 0x00}},
        BrokenCase{"SingleFrameOfEightOnClassic",
                   0x7E0,
                   0,
                   {0x08, 0x22, 0xF1, 0x90, 0x22, 0xF1, 0x90, 0x00}},
        BrokenCase{"EscapedSingleFrameOnClassic", 0x7E0, 0,
                   withPadding({0x00, 0x03, 0x22, 0xF1, 0x90}, 8)},
        BrokenCase{"EscapedSingleFrameInEightFdBytes", 0x7E0, kFdBrs,
                   withPadding({0x00, 0x03, 0x22, 0xF1, 0x90}, 8)},
        BrokenCase{"ShortSingleFrameInALongFdFrame", 0x7E0, kFdBrs,
                   withPadding({0x03, 0x22, 0xF1, 0x90}, 12)},
        BrokenCase{"EscapedSingleFrameOfSeven", 0x7E0, kFdBrs,
                   withPadding({0x00, 0x07, 0x22, 0xF1, 0x90, 0xF1, 0x90, 0xF1, 0x90}, 12)},
        BrokenCase{"EscapedSingleFrameLongerThanItsFrame", 0x7E0, kFdBrs,
                   withPadding({0x00, 0x0B, 0x22, 0xF1, 0x90}, 12)},
        BrokenCase{
            "FirstFrameOnSevenClassicBytes", 0x7E0, 0, {0x10, 0x14, 0x36, 0x01, 0x02, 0x03, 0x04}},
        BrokenCase{"FirstFrameThatFitsASingleFrame", 0x7E0, 0,
                   withPadding({0x10, 0x07, 0x36, 0x01}, 8)},
        // 4352 bytes: the escaped length is the only way to say it, but not on classic CAN.
        BrokenCase{"EscapedFirstFrameOnClassic",
                   0x7E0,
                   0,
                   {0x10, 0x00, 0x00, 0x00, 0x11, 0x00, 0x36, 0x01}},
        BrokenCase{"EscapedFirstFrameOfAShortLength", 0x7E0, kFdBrs,
                   withPadding({0x10, 0x00, 0x00, 0x00, 0x0F, 0xFF, 0x36, 0x01}, 64)},
        BrokenCase{"FdFirstFrameThatFitsASingleFrame", 0x7E0, kFdBrs,
                   withPadding({0x10, 0x3E, 0x36, 0x01}, 64)},
        BrokenCase{"FdFirstFrameUnderEightBytes", 0x7E0, kFdBrs, {0x10, 0x14, 0x36, 0x01, 0x02}},
        BrokenCase{"ConsecutiveFrameWithoutFirst", 0x7E0, 0, withPadding({0x21, 0x01, 0x02}, 8)},
        BrokenCase{"FlowControlWithNothingToSend", 0x7E0, 0, withPadding({0x30, 0x00, 0x00}, 8)},
        BrokenCase{"ReservedFrameType", 0x7E0, 0, withPadding({0x45, 0x3E, 0x00}, 8)},
        BrokenCase{"AnotherReservedFrameType", 0x7E0, 0, withPadding({0xF2, 0x3E, 0x00}, 8)},
        BrokenCase{"FirstFrameToTheFunctionalAddress", 0x7DF, 0,
                   withPadding({0x10, 0x14, 0x36, 0x01}, 8)},
        BrokenCase{"ConsecutiveFrameToTheFunctionalAddress", 0x7DF, 0,
                   withPadding({0x21, 0x01}, 8)},
        BrokenCase{"OtherIdentifier", 0x7E1, 0, withPadding({0x02, 0x3E, 0x00}, 8)},
        BrokenCase{"RequestIdentifierAs29Bit", recordId(0x7E0, true), kIde,
                   withPadding({0x02, 0x3E, 0x00}, 8)},
        BrokenCase{"ResponseIdentifier", 0x7E8, 0, withPadding({0x02, 0x3E, 0x00}, 8)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NodeIsoTpTest, BrokenConsecutiveFramesAreIgnoredMidReception) {
    const Bytes request = transfer(26);  // 6 in the first frame, 7, 7 and 6
    sendFirstFrame(kClassic, request.size(), request, 8);
    ASSERT_EQ(fromNode().size(), 1u);
    // The frames that follow carry the number expected next, so what must be ignored is their
    // length, format, address or type. A wrong number would end the reception instead, as the next
    // test shows.
    send(0x7E0, 0, consecutive(1, request, 6, 7));
    send(0x7E0, 0, consecutive(2, request, 13, 4));       // short, but not the last
    send(0x7E0, kFdBrs, consecutive(2, request, 13, 7));  // FD in a classic reception
    send(0x7DF, 0, consecutive(2, request, 13, 7));
    send(0x7E1, 0, consecutive(2, request, 13, 7));
    send(0x7E0, 0, {});
    send(0x7E0, 0, withPadding({0x30, 0x00, 0x00}, 8));
    EXPECT_TRUE(fromNode().empty());
    // The same frame in its proper form continues where the reception stood, so none of the
    // ignored ones used up the number.
    send(0x7E0, 0, consecutive(2, request, 13, 7));
    send(0x7E0, 0, consecutive(3, request, 20, 5));  // the last, but missing a byte
    EXPECT_TRUE(fromNode().empty());
    send(0x7E0, 0, consecutive(3, request, 20, 6));  // the last, unpadded
    const auto answer = fromNode();
    ASSERT_EQ(answer.size(), 1u);
    // Byte 0 of the single frame is its length, byte 1 the response code.
    EXPECT_EQ(payload(answer[0])[1], 0x76);
}

TEST_F(NodeIsoTpTest, WrongSequenceNumberAbandonsTheReception) {
    const Bytes request = transfer(20);
    sendFirstFrame(kClassic, request.size(), request, 8);
    ASSERT_EQ(fromNode().size(), 1u);
    // Number 2 where 1 is due. The two correct frames after it would complete the request if the
    // reception were still open.
    send(0x7E0, 0, consecutive(2, request, 6, 7));
    send(0x7E0, 0, consecutive(1, request, 6, 7));
    send(0x7E0, 0, consecutive(2, request, 13, 7));
    EXPECT_TRUE(fromNode().empty());
    EXPECT_EQ(sendRequest(kClassic, request, 8).answer.size(), 1u);
}

TEST_F(NodeIsoTpTest, NewFirstOrSingleFrameRestartsTheReception) {
    const Bytes first = transfer(20);
    Bytes second = transfer(14);  // 6 in the first frame, 7 and 1
    // Changes the block number from 1 to 2. The node returns it in its answer, which tells which
    // of the two requests was completed.
    second[1] = 0x02;
    sendFirstFrame(kClassic, first.size(), first, 8);
    ASSERT_EQ(fromNode().size(), 1u);
    send(0x7E0, 0, consecutive(1, first, 6, 7));
    sendFirstFrame(kClassic, second.size(), second, 8);
    ASSERT_EQ(fromNode().size(), 1u) << "a clear-to-send for the new one";
    send(0x7E0, 0, consecutive(1, second, 6, 7));
    // The last frame holds a single byte, padded to 8.
    send(0x7E0, 0, pad8(consecutive(2, second, 13, 1)));
    auto answer = fromNode();
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(payload(answer[0])[2], 0x02);

    sendFirstFrame(kClassic, first.size(), first, 8);
    ASSERT_EQ(fromNode().size(), 1u);
    // One frame short of completing the request. The remaining one is sent after the single frame
    // and must find nothing to complete.
    send(0x7E0, 0, consecutive(1, first, 6, 7));
    sendSingleFrame(kClassic, {0x3E, 0x00});
    answer = fromNode();
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(payload(answer[0])[1], 0x7E);
    send(0x7E0, 0, consecutive(2, first, 13, 7));
    EXPECT_TRUE(fromNode().empty()) << "the reception ended with the single frame";
}

TEST_F(NodeIsoTpTest, FlowControlOfOneOrTwoBytesIsIgnored) {
    sendSingleFrame(kClassic, {0x22, 0xF1, 0x90});
    ASSERT_EQ(fromNode().size(), 1u);
    send(0x7E0, 0, {0x30});
    send(0x7E0, 0, {0x30, 0x00});
    EXPECT_TRUE(fromNode().empty());
    // Three bytes are enough, without padding. Both frames arriving shows that the short ones
    // before neither released nor ended the answer.
    send(0x7E0, 0, {0x30, 0x00, 0x00});
    EXPECT_EQ(fromNode().size(), 2u);
}

TEST_F(NodeIsoTpTest, NewRequestReplacesAnAnswerGoingOut) {
    sendSingleFrame(kClassic, {0x22, 0x02, 0x01});
    ASSERT_EQ(fromNode().size(), 1u);
    // A block size of 1 stops the long answer after one consecutive frame, so it is still open
    // when the next request arrives.
    sendFlowControl(kClassic, 0, 1);
    ASSERT_EQ(fromNode().size(), 1u);
    sendSingleFrame(kClassic, {0x3E, 0x00});
    const auto answer = fromNode();
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(payload(answer[0])[1], 0x7E);
    // Would fetch the next frame of the old answer if it were still kept.
    sendFlowControl(kClassic, 0, 1);
    EXPECT_TRUE(fromNode().empty());
}

TEST_F(NodeIsoTpTest, RequestComesInWhileAnAnswerGoesOut) {
    sendSingleFrame(kClassic, {0x22, 0x02, 0x01});
    ASSERT_EQ(fromNode().size(), 1u);
    sendFlowControl(kClassic, 0, 1);
    ASSERT_EQ(fromNode().size(), 1u);
    const Bytes request = transfer(20);
    // Receiving a request does not disturb the answer in progress: the node grants the new request
    // with its own flow control and still obeys the tester's.
    sendFirstFrame(kClassic, request.size(), request, 8);
    auto got = fromNode();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data[0], 0x30);
    sendFlowControl(kClassic, 0, 1);
    got = fromNode();
    ASSERT_EQ(got.size(), 1u);
    // 0x22 is the second consecutive frame of the answer here, not a read request.
    EXPECT_EQ(got[0].data[0], 0x22) << "the answer goes on";
    send(0x7E0, 0, consecutive(1, request, 6, 7));
    send(0x7E0, 0, consecutive(2, request, 13, 7));
    got = fromNode();
    ASSERT_EQ(got.size(), 1u);
    // Only now, with the request complete, does its answer take the place of the long one.
    EXPECT_EQ(payload(got[0])[1], 0x76);
    sendFlowControl(kClassic, 0, 1);
    EXPECT_TRUE(fromNode().empty()) << "the new answer replaced the old";
}

TEST_F(NodeIsoTpTest, ConsecutiveFrameTheBusCannotTakeEndsTheAnswer) {
    ASSERT_EQ(QVSIM_SetBusTiming("bus0", 1), 0);
    sendSingleFrame(kClassic, {0x22, 0x02, 0x00});
    ASSERT_EQ(QVSIM_AdvanceClock(1000), 0);
    ASSERT_EQ(fromNode().size(), 1u);
    sendFlowControl(kClassic, 0, 0, 0x01);
    // The flow control and CF 1 end at 460 us. CF 2 starts at 1460 us at the earliest, so at 1300
    // us only CF 1 has arrived.
    ASSERT_EQ(QVSIM_AdvanceClock(1300), 0);
    ASSERT_EQ(fromNode().size(), 1u);
    // CF 2 is due 1 ms after CF 1 ended; fill the schedule before any room
    // comes free by then.
    const QvCanRecord filler = frame(0x123, 0, Bytes(8, 0));
    // Queues frames until the bus refuses one. The cap keeps the loop from running on if it never
    // does.
    int queued = 0;
    while (queued < 10'000 && QVSIM_SendOnBus("bus0", &filler) == 0) ++queued;
    ASSERT_LT(queued, 10'000);
    // At 230 us each, even 10,000 fillers take 2.3 s, so all of them have arrived after 3 s.
    ASSERT_EQ(QVSIM_AdvanceClock(3 * kTimeoutUs), 0);
    std::size_t fillers = 0;
    for (const auto& r : fromNode()) {
        EXPECT_EQ(r.identifier, 0x123u) << "nothing from the node after a lost frame";
        ++fillers;
    }
    EXPECT_EQ(fillers, static_cast<std::size_t>(queued));
    // expectVinReadable does not advance the clock, so frames must arrive at once again.
    ASSERT_EQ(QVSIM_SetBusTiming("bus0", 0), 0);
    expectVinReadable();
}

// ------------------------------------------------------------ bench

constexpr const char* kBenchHead =
    R"({"adapters": [{"uid": "000000000000000000000001", "model": "m",
  "serial": "s", "vid": 1, "pid": 1, "ports": [{"number": 1, "capabilities": 6}]}],
  "buses": [{"name": "bus0", "nodes": [)";
// Closes the node list, the bus, the bus list and the document that kBenchHead leaves open. What
// goes between the two is the content of the node list.
constexpr const char* kBenchTail = "]}]}";

TEST_F(NodeIsoTpTest, BenchSetsTheNodesIsoTpAndRecords) {
    loadBench(std::string(kBenchHead) +
              R"({"isotp": {"bs": 2, "stmin": "0xF3", "wait": "1", "txdl": 16},
                  "dids": [{"id": "0x1234", "length": 300}, {"id": "0x0200", "data": "AB"}]})" +
              kBenchTail);
    // The clock is frozen and the port opened again for the new bench.
    ASSERT_EQ(QVSIM_FreezeClock(1), 0);
    tester_ = open(1);
    // 40 bytes: 6 in the first frame, 5 CFs in blocks of 2.
    const SentRequest r = sendRequest(kClassic, transfer(40), 8);
    // 34 bytes after the first frame take 5 consecutive frames, which make 3 blocks of 2, each
    // with one WAIT and one clear-to-send.
    ASSERT_EQ(r.flowControls.size(), 6u);
    EXPECT_EQ(payload(r.flowControls[0]), flowControlBytes(1, 2, 0xF3));
    EXPECT_EQ(payload(r.flowControls[1]), flowControlBytes(0, 2, 0xF3));
    EXPECT_EQ(r.answer.size(), 1u);
    // 303 bytes in frames of 16: 14, then 19 CFs of 15 and one of 4.
    sendSingleFrame(kFd, {0x22, 0x12, 0x34});
    Answer a = receiveAnswer(kFd, 16, 0);
    EXPECT_EQ(a.error, "");
    EXPECT_EQ(a.payload, recordAnswer(0x1234, 300));
    EXPECT_EQ(a.frames, 21u);
    sendSingleFrame(kClassic, {0x22, 0x02, 0x00});
    a = receiveAnswer(kClassic, 8, 0);
    // Four bytes now fit a single frame, where the default record of 200 bytes needs 30 frames.
    EXPECT_EQ(a.payload, (Bytes{0x62, 0x02, 0x00, 0xAB}))
        << "a configured record replaces the default";
}

struct BadBenchCase {
    const char* name;
    const char* node;
    // A part of the message that must appear: the path of the offending key.
    const char* error;
};
void PrintTo(const BadBenchCase& c, std::ostream* os) { *os << c.name; }

// Built on SimTest directly, as refusing a bench needs neither an open port nor a frozen clock.
class BadBench : public SimTest, public testing::WithParamInterface<BadBenchCase> {};

TEST_P(BadBench, IsRefusedWithTheKeyNamed) {
    const BadBenchCase& c = GetParam();
    const std::string json = std::string(kBenchHead) + c.node + kBenchTail;
    EXPECT_EQ(QVSIM_LoadBench(json.c_str()), QVSIM_E_INVALID);
    char error[512] = {};
    QVSIM_GetLastError(error, sizeof error);
    // A substring search, so the wording around the path is free to change.
    EXPECT_NE(std::string(error).find(c.error), std::string::npos) << error;
}

// A record of 4093 bytes is refused since the 3 bytes before it would make the answer 4096, past
// the 4095 of a 12-bit length. A record needs either data or a length, and both or neither is an
// error reported for the record as a whole.
INSTANTIATE_TEST_SUITE_P(
    NodeBench, BadBench,
    testing::Values(
        BadBenchCase{"BlockSizeTooLarge", R"({"isotp": {"bs": 256}})", "nodes[0].isotp.bs"},
        BadBenchCase{"StMinReserved", R"({"isotp": {"stmin": "0x80"}})", "nodes[0].isotp.stmin"},
        BadBenchCase{"StMinBelowMicroseconds", R"({"isotp": {"stmin": 240}})",
                     "nodes[0].isotp.stmin"},
        BadBenchCase{"StMinPastMicroseconds", R"({"isotp": {"stmin": "0xFA"}})",
                     "nodes[0].isotp.stmin"},
        BadBenchCase{"WaitNegative", R"({"isotp": {"wait": -1}})", "nodes[0].isotp.wait"},
        BadBenchCase{"WaitTooMany", R"({"isotp": {"wait": 256}})", "nodes[0].isotp.wait"},
        BadBenchCase{"TxDlNotAnFdLength", R"({"isotp": {"txdl": 10}})", "nodes[0].isotp.txdl"},
        BadBenchCase{"TxDlPastFd", R"({"isotp": {"txdl": "0x80"}})", "nodes[0].isotp.txdl"},
        BadBenchCase{"TxDlNotANumber", R"({"isotp": {"txdl": "big"}})", "nodes[0].isotp.txdl"},
        BadBenchCase{"IsoTpNotAnObject", R"({"isotp": 8})", "nodes[0].isotp"},
        BadBenchCase{"RecordTooLong", R"({"dids": [{"id": 1, "length": 4093}]})", "dids[0].length"},
        BadBenchCase{"RecordWithDataAndLength",
                     R"({"dids": [{"id": 1, "data": "00", "length": 1}]})", "dids[0]"},
        BadBenchCase{"RecordWithNeither", R"({"dids": [{"id": 1}]})", "dids[0]"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qvsim_test
