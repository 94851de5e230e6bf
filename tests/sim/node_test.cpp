/*
 * Sends diagnostic requests to the simulated bench as raw CAN records and compares what the bus
 * gives back. singleFrame builds a request, singleFramePayload takes an answer apart, and a table
 * of Exchange rows runs both through one parameterized test. The tests after it cover session
 * state, benches loaded from JSON and wire timing. Record counts matter throughout, because a
 * sender first reads the confirmation of its own request, then the answer.
 */
#include <optional>

#include "sim_fixture.h"

namespace qvsim_test {
namespace {

constexpr uint32_t kFunctional = 0x7DF;
constexpr uint32_t kPhysical = 0x7E0;
constexpr uint32_t kResponse = 0x7E8;
// 0x18DA10F1 and 0x18DAF110 in the record's split form.
constexpr uint32_t kPhysical29 = 0x10878E36;
// The record keeps the 11 base bits lowest and the 18 extension bits above them. 0x18DAF110 has
// base 0x636 and extension 0x2F110, so it becomes 0x2F110 << 11 | 0x636 = 0x17888636.
constexpr uint32_t kResponse29 = 0x17888636;
const std::string kVin = "QVSIM0FD2CAN00042";

using Bytes = std::vector<uint8_t>;

struct Exchange {
    const char* name;
    uint32_t identifier;
    uint32_t control;  // frame format of the request
    Bytes request;     // ISO-TP payload, sent as one single frame
    // nullopt means the node must stay silent, unlike a negative response such as 7F 22 31.
    std::optional<Bytes> response;
};

// A single frame: PCI with the length, payload, padding to 8 bytes.
QvCanRecord singleFrame(uint32_t identifier, uint32_t control, const Bytes& payload) {
    Bytes data;
    // Up to 7 bytes, the length fits the first byte. Longer payloads take the CAN FD escape form,
    // a zero byte and then the length, so 20 bytes start with 00 14.
    if (payload.size() <= 7) {
        data.push_back(static_cast<uint8_t>(payload.size()));
    } else {
        data.push_back(0);
        data.push_back(static_cast<uint8_t>(payload.size()));
    }
    data.insert(data.end(), payload.begin(), payload.end());
    // The max keeps data already longer than 8 bytes whole. The 0x55 filler differs from the 0xCC
    // expected in answers, so request padding can't pass for the node's.
    data.resize(std::max<std::size_t>(data.size(), 8), 0x55);
    return txRecord(identifier, control, data);
}

// The payload of a single frame, checking its PCI.
Bytes singleFramePayload(const QvCanRecord& r) {
    const Bytes data = payload(r);
    if (data.empty()) return {};
    // A non-zero first byte is the length itself, capped at the bytes that follow: a length of 7
    // in a 5-byte frame yields 4 bytes, not a read past the end.
    if (data[0] != 0)
        return Bytes(data.begin() + 1,
                     data.begin() + 1 + std::min<std::size_t>(data[0], data.size() - 1));
    return Bytes(data.begin() + 2,
                 data.begin() + 2 + std::min<std::size_t>(data[1], data.size() - 2));
}

// Service 0x22 + 0x40, the identifier echoed, then 17 VIN characters: 20 bytes, which fit one
// single frame on FD but not on classic CAN.
Bytes vinResponse() {
    Bytes r(3 + kVin.size());
    r[0] = 0x62;
    r[1] = 0xF1;
    r[2] = 0x90;
    std::copy(kVin.begin(), kVin.end(), r.begin() + 3);
    return r;
}

class NodeExchange : public SimTest, public testing::WithParamInterface<Exchange> {};

// Port 1 sends and port 2 listens. An answer reaches both as their second record; for a silent
// case the check ends at the counts, since one record on each side already proves that nothing was
// answered.
TEST_P(NodeExchange, AnswersEveryPortOnTheBus) {
    const Exchange& c = GetParam();
    const QV_HANDLE tester = open(1);
    const QV_HANDLE listener = open(2);
    ASSERT_EQ(write(tester, singleFrame(c.identifier, c.control, c.request)), 0u);
    const auto atTester = readAll(tester);
    const auto atListener = readAll(listener);
    ASSERT_EQ(atTester.size(), c.response ? 2u : 1u);
    EXPECT_EQ(atTester[0].header, kConfirmation);
    ASSERT_EQ(atListener.size(), c.response ? 2u : 1u) << "the request, then the answer";
    if (!c.response) return;
    const bool extended = (c.control & kIde) != 0;
    for (const QvCanRecord& answer : {atTester[1], atListener[1]}) {
        EXPECT_EQ(answer.header, kReceived);
        EXPECT_EQ(answer.identifier, extended ? kResponse29 : kResponse);
        // The answer must keep the request's frame format, so an FD request with bit rate
        // switching gets the same back.
        EXPECT_EQ(answer.control & (kIde | kFdf | kBrs), c.control & (kIde | kFdf | kBrs));
        EXPECT_EQ(singleFramePayload(answer), *c.response);
        const Bytes data = payload(answer);
        // Bytes taken by PCI and payload. The VIN answer uses 2 + 20 = 22, and CAN FD has no
        // 22-byte frame, so its last bytes are padding to check.
        const std::size_t used = c.response->size() + (c.response->size() <= 7 ? 1 : 2);
        EXPECT_GE(data.size(), std::max<std::size_t>(used, 8));
        for (std::size_t i = used; i < data.size(); ++i)
            EXPECT_EQ(data[i], 0xCC) << "padding " << i;
    }
}

// In the supported PIDs answer the highest bit stands for PID 01, so 08 18 00 00 marks 05, 0C and
// 0D. Coolant 0x82 is 130 - 40 = 90 degrees. Row names become test names, so they must be unique
// and free of spaces and dashes.
INSTANTIATE_TEST_SUITE_P(
    NodeRequests, NodeExchange,
    testing::Values(
        // 850 rpm in quarter revolutions: 3400 = 0x0D48.
        Exchange{"ObdEngineSpeedFunctional",
                 kFunctional,
                 8,
                 {0x01, 0x0C},
                 Bytes{0x41, 0x0C, 0x0D, 0x48}},
        Exchange{"ObdSupportedPidsPhysical",
                 kPhysical,
                 8,
                 {0x01, 0x00},
                 Bytes{0x41, 0x00, 0x08, 0x18, 0x00, 0x00}},
        Exchange{
            "ObdTwoPids", kFunctional, 8, {0x01, 0x0D, 0x05}, Bytes{0x41, 0x0D, 0x00, 0x05, 0x82}},
        Exchange{"ObdUnsupportedPidIsSilent", kFunctional, 8, {0x01, 0x42}, std::nullopt},
        Exchange{"TesterPresent", kPhysical, 8, {0x3E, 0x00}, Bytes{0x7E, 0x00}},
        Exchange{"TesterPresentSuppressed", kFunctional, 8, {0x3E, 0x80}, std::nullopt},
        Exchange{
            "TesterPresentBadSubFunction", kPhysical, 8, {0x3E, 0x01}, Bytes{0x7F, 0x3E, 0x12}},
        Exchange{"ExtendedSession",
                 kPhysical,
                 8,
                 {0x10, 0x03},
                 Bytes{0x50, 0x03, 0x00, 0x32, 0x01, 0xF4}},
        Exchange{"SessionWrongLength", kPhysical, 8, {0x10}, Bytes{0x7F, 0x10, 0x13}},
        Exchange{
            "ReadShortDid", kPhysical, 8, {0x22, 0x01, 0x00}, Bytes{0x62, 0x01, 0x00, 0x12, 0x34}},
        Exchange{"ReadUnknownDid", kPhysical, 8, {0x22, 0x12, 0x34}, Bytes{0x7F, 0x22, 0x31}},
        // 62 0201 <4092> 0100 1234 is 4099 bytes: past what classic ISO-TP carries.
        Exchange{"ReadPastTheClassicLimit",
                 kPhysical,
                 8,
                 {0x22, 0x02, 0x01, 0x01, 0x00},
                 Bytes{0x7F, 0x22, 0x14}},
        // Three 4092-byte records make 12283 bytes, more than the node sends on FD.
        Exchange{"ReadPastTheFdLimit",
                 kPhysical,
                 kFdf | kBrs | 8,
                 {0x22, 0x02, 0x01, 0x02, 0x01, 0x02, 0x01},
                 Bytes{0x7F, 0x22, 0x14}},
        Exchange{"ReadVinOverFd", kPhysical, kFdf | kBrs | 8, {0x22, 0xF1, 0x90}, vinResponse()},
        Exchange{"UnknownService", kPhysical, 8, {0x27, 0x01}, Bytes{0x7F, 0x27, 0x11}},
        Exchange{"TransferDataAnswersTheBlockSequence",
                 kPhysical,
                 8,
                 {0x36, 0xA5, 0x00, 0x11},
                 Bytes{0x76, 0xA5}},
        Exchange{"TransferDataEmptyBlock", kPhysical, 8, {0x36, 0x01}, Bytes{0x76, 0x01}},
        Exchange{"TransferDataWithoutSequence", kPhysical, 8, {0x36}, Bytes{0x7F, 0x36, 0x13}},
        Exchange{"Physical29Bit", kPhysical29, kIde | 8, {0x3E, 0x00}, Bytes{0x7E, 0x00}},
        Exchange{"OtherIdentifierIsIgnored", 0x7E1, 8, {0x3E, 0x00}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

using NodeTest = SimTest;

// Each request leaves a confirmation and an answer, so index 3 answers the second request. Its
// last byte is the session that the first one set.
TEST_F(NodeTest, SessionChangeIsRemembered) {
    const QV_HANDLE h = open(1);
    ASSERT_EQ(write(h, singleFrame(kPhysical, 8, {0x10, 0x03})), 0u);
    ASSERT_EQ(write(h, singleFrame(kPhysical, 8, {0x22, 0xF1, 0x86})), 0u);
    const auto records = readAll(h);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(singleFramePayload(records[3]), (Bytes{0x62, 0xF1, 0x86, 0x03}));
}

TEST_F(NodeTest, BenchWithoutNodesLeavesRequestsUnanswered) {
    loadBench(R"({"adapters": [{"uid": "000000000000000000000001", "model": "m", "serial": "s",
      "vid": 1, "pid": 1, "ports": [{"number": 1, "capabilities": 6, "bus": "quiet"}]}],
      "buses": [{"name": "quiet", "nodes": []}]})");
    const QV_HANDLE h = open(1);
    ASSERT_EQ(write(h, singleFrame(kFunctional, 8, {0x01, 0x0C})), 0u);
    // The one record is the sender's own confirmation.
    EXPECT_EQ(readAll(h).size(), 1u);
}

TEST_F(NodeTest, ConfiguredNodeAnswersOnItsOwnAddresses) {
    loadBench(R"({"adapters": [{"uid": "000000000000000000000001", "model": "m", "serial": "s",
      "vid": 1, "pid": 1, "ports": [{"number": 1, "capabilities": 6}]}],
      "buses": [{"name": "bus0", "nodes": [{"type": "diagnostic", "rpm": 1000,
        "addresses": [{"request": "0x700", "response": "0x708"}],
        "dids": [{"id": "0xF18C", "data": "414243"}]}]}]})");
    const QV_HANDLE h = open(1);
    // The loaded bench lists 0x700 alone, so this request adds just a confirmation. The two
    // requests to 0x700 add two records each, which makes five.
    ASSERT_EQ(write(h, singleFrame(kFunctional, 8, {0x01, 0x0C})), 0u);
    ASSERT_EQ(write(h, singleFrame(0x700, 8, {0x01, 0x0C})), 0u);
    ASSERT_EQ(write(h, singleFrame(0x700, 8, {0x22, 0xF1, 0x8C})), 0u);
    const auto records = readAll(h);
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[2].identifier, 0x708u);
    // 1000 rpm in quarter revolutions is 4000 = 0x0FA0.
    EXPECT_EQ(singleFramePayload(records[2]), (Bytes{0x41, 0x0C, 0x0F, 0xA0}));
    EXPECT_EQ(singleFramePayload(records[4]), (Bytes{0x62, 0xF1, 0x8C, 0x41, 0x42, 0x43}));
}

TEST_F(NodeTest, AnswerOnAWireTimedBusFollowsTheRequest) {
    // With the clock frozen, bus time moves by the explicit advances below, so a slow machine
    // can't let the answer through before the first read.
    ASSERT_EQ(QVSIM_FreezeClock(1), 0);
    ASSERT_EQ(QVSIM_SetBusTiming("bus0", 1), 0);
    const QV_HANDLE h = open(1);
    ASSERT_EQ(write(h, singleFrame(kPhysical, 8, {0x3E, 0x00})), 0u);
    ASSERT_EQ(QVSIM_AdvanceClock(230), 0);
    auto records = readAll(h);
    ASSERT_EQ(records.size(), 1u) << "the answer is still on the wire";
    ASSERT_EQ(QVSIM_AdvanceClock(230), 0);
    const auto answer = readAll(h);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].identifier, kResponse);
    EXPECT_EQ(answer[0].timestamp - records[0].timestamp, 230u);
}

}  // namespace
}  // namespace qvsim_test
