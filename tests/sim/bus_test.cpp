/*
 * Checks what the simulated bus does with a CAN record: who receives it, who gets the confirmation
 * and what is refused. A test opens ports through the fixture, writes a record on one and then
 * reads the queues, where received frames and confirmations of a port's own frames arrive side by
 * side. The parameterized test takes different shapes of frame along that path; the others cover
 * bus membership, bus names, full and cleared queues, and frames put on the bus without a port.
 */
#include <cstring>

#include "sim_fixture.h"

namespace qvsim_test {
namespace {

struct FrameCase {
    const char* name;
    uint32_t identifier;  // as encoded in the record
    // Holds the DLC in its low bits, plus the flags. Above 8 the DLC is a code and not a length:
    // with kFdf, 9 is 12 bytes, 11 is 20 and 15 is 64, while a classic 15 still carries eight.
    uint32_t control;     // without the sequence
    std::vector<uint8_t> data;
};

// Counts up from first, so swapped or shifted bytes show.
std::vector<uint8_t> bytes(std::size_t n, uint8_t first = 1) {
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
    return v;
}

class BusDelivery : public SimTest, public testing::WithParamInterface<FrameCase> {};

TEST_P(BusDelivery, ReachesTheOtherPortAndIsConfirmedToTheSenderOnly) {
    const FrameCase& c = GetParam();
    const QV_HANDLE sender = open(1);
    const QV_HANDLE receiver = open(2);
    // The sequence is the sender's own mark: 0xA5 from bit 9 up adds 0x14A00, which the
    // confirmation has to bring back and the receiver must not see.
    const uint32_t control = c.control | sequence(0xA5);
    ASSERT_EQ(write(sender, txRecord(c.identifier, control, c.data)), 0u);

    const auto confirmations = readAll(sender);
    ASSERT_EQ(confirmations.size(), 1u) << "the sender never receives its own frame";
    const QvCanRecord& conf = confirmations[0];
    EXPECT_EQ(conf.header, kConfirmation);
    EXPECT_EQ(conf.identifier, c.identifier);
    EXPECT_EQ(conf.control, control);
    EXPECT_EQ((conf.control & kSequenceMask) >> 9, 0xA5u);

    const auto received = readAll(receiver);
    ASSERT_EQ(received.size(), 1u);
    const QvCanRecord& rx = received[0];
    EXPECT_EQ(rx.header, kReceived);
    // The record has its full 72 bytes even for a frame without data.
    EXPECT_EQ(rx.length, 72);
    EXPECT_EQ(rx.identifier, c.identifier);
    EXPECT_EQ(rx.control, c.control) << "a received frame carries no sequence";
    EXPECT_EQ(rx.timestamp, conf.timestamp);
    std::vector<uint8_t> expected = c.data;
    // payload() sets the compared length; written data shorter than that is filled up with zeros.
    expected.resize(payload(rx).size());
    EXPECT_EQ(payload(rx), expected);
    // The count belongs to the port that wrote the frame; receiving does not raise it.
    EXPECT_EQ(QVSIM_TransmittedCount(0, 1), 1u);
    EXPECT_EQ(QVSIM_TransmittedCount(0, 2), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, BusDelivery,
    testing::Values(FrameCase{"Standard8", 0x123, 8, bytes(8)},
                    FrameCase{"StandardHighest", 0x7FF, 2, bytes(2)},
                    FrameCase{"StandardEmpty", 0x000, 0, {}},
                    FrameCase{"ClassicDlc15CarriesEight", 0x100, 15, bytes(8)},
                    // 0x18DAF110: top 11 bits 0x636 in bits 0-10, low 18 bits 0x2F110 in 11-28.
                    FrameCase{"Extended", 0x17888636, kIde | 3, bytes(3)},
                    FrameCase{"ExtendedHighest", 0x1FFFFFFF, kIde | 8, bytes(8)},
                    FrameCase{"FdBrs64", 0x321, kFdf | kBrs | 15, bytes(64)},
                    FrameCase{"FdNoBrs12", 0x321, kFdf | 9, bytes(12)},
                    FrameCase{"FdExtendedBrs20", 0x17888636, kIde | kFdf | kBrs | 11, bytes(20)}),
    [](const auto& info) { return std::string(info.param.name); });

using BusTest = SimTest;

// Three ports share one bus across two adapters. The fourth sits alone on the other bus and, with
// capabilities 2 where the rest have 6, takes no FD frames.
const char* kThreePortsAndAnotherBus = R"({"adapters": [
  {"uid": "000000000000000000000001", "model": "a", "serial": "1", "vid": 1, "pid": 1,
   "ports": [{"number": 1, "capabilities": 6, "bus": "shared"},
             {"number": 2, "capabilities": 6, "bus": "shared"}]},
  {"uid": "000000000000000000000002", "model": "b", "serial": "2", "vid": 1, "pid": 1,
   "ports": [{"number": 1, "capabilities": 6, "bus": "shared"},
             {"number": 2, "capabilities": 2, "bus": "other"}]}],
  "buses": [{"name": "shared", "nodes": []}, {"name": "other", "nodes": []}]})";

TEST_F(BusTest, FrameReachesEveryPortOfItsBusAcrossAdaptersAndNoOtherBus) {
    loadBench(kThreePortsAndAnotherBus);
    const QV_HANDLE a1 = open(1, true, bitrate(), 0);
    const QV_HANDLE a2 = open(2, true, bitrate(), 0);
    const QV_HANDLE b1 = open(1, true, bitrate(), 1);
    const QV_HANDLE b2 = open(2, true, bitrate(500, 0), 1);
    // The sender is on the second adapter, so a1 and a2 show delivery between adapters, and b2 on
    // the sender's own adapter shows that the bus decides, not the adapter.
    ASSERT_EQ(write(b1, txRecord(0x55, 1, {0x42})), 0u);
    EXPECT_EQ(readAll(a1).size(), 1u);
    EXPECT_EQ(readAll(a2).size(), 1u);
    const auto own = readAll(b1);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].header, kConfirmation);
    EXPECT_TRUE(readAll(b2).empty());
}

// What a client asks to name a port that shares a bus with another.
TEST_F(BusTest, EachPortTellsItsBusAndTheLengthOfItsName) {
    loadBench(kThreePortsAndAnotherBus);
    struct Case {
        int32_t adapter;
        uint32_t port;
        int32_t answer;
        const char* bus;
    } cases[] = {{0, 1, 6, "shared"}, {0, 2, 6, "shared"}, {1, 1, 6, "shared"}, {1, 2, 5, "other"},
                 {1, 3, QVSIM_E_UNKNOWN, ""}, {2, 1, QVSIM_E_UNKNOWN, ""}, {-1, 1, QVSIM_E_UNKNOWN, ""}};
    for (const Case& c : cases) {
        char name[16] = {};
        // The return value is the name's length without the terminator; for an unknown adapter or
        // port it is an error and the name stays empty.
        EXPECT_EQ(QVSIM_GetPortBus(c.adapter, c.port, name, sizeof name), c.answer) << c.adapter << ":" << c.port;
        EXPECT_STREQ(name, c.bus) << c.adapter << ":" << c.port;
    }
    // Too little room: cut and terminated, the whole length still answered.
    char small[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(QVSIM_GetPortBus(0, 1, small, sizeof small), 6);
    EXPECT_STREQ(small, "sha");
    // Without a buffer the call serves to ask for the length; the whole name then needs 6 + 1
    // bytes.
    EXPECT_EQ(QVSIM_GetPortBus(0, 1, nullptr, 0), 6);
}

TEST_F(BusTest, PortOffTheBusNeitherReceivesNorSends) {
    const QV_HANDLE running = open(1);
    const QV_HANDLE off = open(2, false);
    ASSERT_EQ(write(running, txRecord(0x10, 0, {})), 0u);
    EXPECT_TRUE(readAll(off).empty());
    EXPECT_EQ(write(off, txRecord(0x10, 0, {})), QVSIM_ST_OFF_BUS);
    EXPECT_EQ(readAll(running).size(), 1u);  // its own confirmation only
    // Back on the bus, it takes part again.
    ASSERT_EQ(QV_SetCanMode(off, 0), 0u);
    ASSERT_EQ(write(running, txRecord(0x10, 0, {})), 0u);
    // One frame, not two: the one sent while the port was off is not delivered later.
    EXPECT_EQ(readAll(off).size(), 1u);
}

TEST_F(BusTest, WriteRefusesRecordsThatAreNoFrame) {
    const QV_HANDLE h = open(1);
    struct Case {
        const char* name;
        QvCanRecord record;
    };
    std::vector<Case> cases{
        {"TypeThree", txRecord(0x10, 0, {})},
        {"BrsWithoutFdf", txRecord(0x10, kBrs | 1, {})},
        {"StandardAbove7FF", txRecord(0x800, 0, {})},
        {"ExtendedAbove29Bits", txRecord(0x20000000, kIde, {})},
        {"LengthShort", txRecord(0x10, 8, {})},
        {"LengthLong", txRecord(0x10, 0, {})},
    };
    // These fields are spoiled after txRecord() has built the record. The indices follow the order
    // of the list above, so a case put in the middle moves them.
    cases[0].record.header = 3;
    cases[4].record.length = 15;  // 8 data bytes need 16
    cases[5].record.length = 73;
    for (const auto& c : cases) EXPECT_EQ(write(h, c.record), QVSIM_ST_INVALID_VALUE) << c.name;
    EXPECT_EQ(QV_Write(h, nullptr, 0, 0), QVSIM_ST_NULL_POINTER);
    EXPECT_EQ(QVSIM_TransmittedCount(0, 1), 0u);
}

TEST_F(BusTest, CanOnlyPortRefusesFdFramesAndKeepsTheDataPhaseAsSet) {
    loadBench(kThreePortsAndAnotherBus);
    const QV_HANDLE h = open(2, true, bitrate(500, 2000), 1);
    EXPECT_EQ(write(h, txRecord(0x10, kFdf | 8, bytes(8))), QVSIM_ST_NOT_SUPPORTED);
    EXPECT_EQ(write(h, txRecord(0x10, 8, bytes(8))), 0u);
    QvBitrate t{};
    ASSERT_EQ(QV_GetBitrate(h, &t), 0u);
    EXPECT_EQ(t.nominalKbps, 500);
    EXPECT_EQ(t.dataKbps, 2000);  // stored, never used on the wire
}

TEST_F(BusTest, FullReceiveBufferDropsAndTheNextReadReportsOverflowOnce) {
    const QV_HANDLE sender = open(1);
    const QV_HANDLE receiver = open(2);
    constexpr uint32_t kCapacity = 4096;
    // The ten frames over the capacity are lost for the receiver, yet their writes still succeed.
    for (uint32_t i = 0; i < kCapacity + 10; ++i)
        ASSERT_EQ(write(sender, txRecord(i & 0x7FF, 0, {})), 0u) << i;
    EXPECT_EQ(QVSIM_ReceiveQueueLength(0, 2), kCapacity);
    QvCanRecord r{};
    // The overflow is reported in place of a record and takes none out: all 4096 are still read
    // afterwards, the last with identifier 4095 & 0x7FF = 0x7FF.
    EXPECT_EQ(QV_Read(receiver, &r), QVSIM_ST_OVERFLOW);
    const auto kept = readAll(receiver);
    ASSERT_EQ(kept.size(), kCapacity);
    EXPECT_EQ(kept.front().identifier, 0u);
    EXPECT_EQ(kept.back().identifier, (kCapacity - 1) & 0x7FF) << "the newest were dropped";
    EXPECT_EQ(QV_Read(receiver, &r), QVSIM_ST_NOTHING_TO_READ);
}

TEST_F(BusTest, ClearBufferExClearsWhatTheMaskSaysAndSaysWhenThereIsNothing) {
    const QV_HANDLE sender = open(1);
    const QV_HANDLE receiver = open(2);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(write(sender, txRecord(0x10, 0, {})), 0u);
    EXPECT_EQ(QV_ClearBufferEx(receiver, 0x1111), 0u);
    EXPECT_TRUE(readAll(receiver).empty());
    // The first clear emptied the buffer, so the same mask now finds nothing and gets
    // QVSIM_ST_NOT_SUPPORTED. QV_ClearBuffer below answers 0 even on an empty buffer.
    EXPECT_EQ(QV_ClearBufferEx(receiver, 0x1111), QVSIM_ST_NOT_SUPPORTED);
    EXPECT_EQ(QV_ClearBufferEx(receiver, 0x2222), QVSIM_ST_NOT_SUPPORTED);
    EXPECT_EQ(QV_ClearBufferEx(receiver, 0x4), QVSIM_ST_INVALID_VALUE);
    EXPECT_EQ(QV_ClearBufferEx(receiver, 0), QVSIM_ST_INVALID_VALUE);
    EXPECT_EQ(QV_ClearBuffer(receiver), 0u);
    // Confirmations wait in the same queue, so this drops the sender's three.
    EXPECT_EQ(QV_ClearBuffer(sender), 0u);
    EXPECT_TRUE(readAll(sender).empty());
}

TEST_F(BusTest, FrameSentOnTheBusFromOutsideReachesEveryRunningPort) {
    const QV_HANDLE p1 = open(1);
    const QV_HANDLE p2 = open(2);
    const QvCanRecord frame = txRecord(0x17888636, kIde | 2, {0xAB, 0xCD});
    ASSERT_EQ(QVSIM_SendOnBus("bus0", &frame), 0);
    // No port wrote the frame, so both get it as received and neither gets a confirmation.
    for (const QV_HANDLE h : {p1, p2}) {
        const auto got = readAll(h);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].header, kReceived);
        EXPECT_EQ(got[0].identifier, 0x17888636u);
        EXPECT_EQ(payload(got[0]), (std::vector<uint8_t>{0xAB, 0xCD}));
    }
    EXPECT_EQ(QVSIM_SendOnBus("nowhere", &frame), QVSIM_E_UNKNOWN);
    QvCanRecord bad = frame;
    bad.header = 7;
    EXPECT_EQ(QVSIM_SendOnBus("bus0", &bad), QVSIM_E_INVALID);
}

}  // namespace
}  // namespace qvsim_test
