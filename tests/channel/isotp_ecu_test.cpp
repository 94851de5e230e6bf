// The provider's ISO 15765 channel against the simulated ECU, whose transport
// is written independently: long answers and requests in both frame formats,
// the ECU's own flow control, and its faults.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "channel_fixture.h"

namespace qvj::test {
namespace {

constexpr uint32_t kFdTxDataLength = 0x805D;

using Bytes = std::vector<uint8_t>;

struct Tester {
    uint32_t channel = 0;
    uint32_t protocol = ISO15765;
    uint32_t flags = 0;  // of every message: addressing and frame format
    uint32_t requestId = 0x7E0;
    uint32_t responseId = 0x7E8;
};

// The ECU's record 0x0200 / 0x0201 holds byte i = i & 0xFF.
Bytes record(uint16_t did, size_t length) {
    Bytes answer = {0x62, uint8_t(did >> 8), uint8_t(did)};
    for (size_t i = 0; i < length; ++i) answer.push_back(uint8_t(i));
    return answer;
}

Bytes transferData(size_t length) {
    Bytes request(length, 0xA5);
    request[0] = 0x36;
    request[1] = 0x01;
    return request;
}

const Bytes kVinAnswer = [] {
    const std::string vin = "QVSIM0FD2CAN00042";
    Bytes b = {0x62, 0xF1, 0x90};
    b.insert(b.end(), vin.begin(), vin.end());
    return b;
}();

class IsoTpEcu : public ChannelTest {
protected:
    Tester start(bool extended = false, bool fd = false, uint32_t txDl = 8) {
        Tester t;
        const uint32_t device = open(uid(0).c_str());
        t.protocol = fd ? ISO15765_FD_PS : ISO15765;
        t.flags = ISO15765_FRAME_PAD | (extended ? CAN_29BIT_ID : 0) | (fd ? FD_FRAME | FD_BRS : 0);
        if (extended) t.requestId = 0x18DA10F1, t.responseId = 0x18DAF110;
        t.channel = connect(device, t.protocol, extended ? CAN_29BIT_ID : 0);
        if (fd) {
            EXPECT_EQ(setConfig(t.channel, {{0x805C, 2000000}, {0x8001, 0x060E}, {kFdTxDataLength, txDl}}),
                      STATUS_NOERROR)
                << lastError();
        }
        const uint32_t fdBits = FD_FRAME | FD_BRS;
        flowControlFilter(t.channel, t.protocol, t.responseId, t.requestId, t.flags & ~fdBits, t.flags & fdBits);
        return t;
    }

    // Writes the request (the write waits until it is sent) and returns the
    // write's status; `answer` gets the ECU's answer, empty when none came.
    uint32_t exchange(const Tester& t, const Bytes& request, Bytes& answer, uint32_t readTimeout = 3000) {
        answer.clear();
        const uint32_t written = write(t.channel, canMessage(t.protocol, t.requestId, request, t.flags), 5000);
        if (written != STATUS_NOERROR) return written;
        for (;;) {
            const auto got = read(t.channel, 1, readTimeout);
            if (got.empty()) return written;
            const PASSTHRU_MSG& m = got[0];
            if ((m.RxStatus & (TX_MSG_TYPE | ISO15765_FIRST_FRAME)) != 0 || m.DataSize <= 4) continue;
            EXPECT_EQ(readBigEndian32(m.Data), t.responseId);
            answer.assign(m.Data + 4, m.Data + m.DataSize);
            return written;
        }
    }

    void setNode(const NodeIsoTpSettings& settings) {
        ASSERT_EQ(simulator().SetNodeIsoTp("bus0", 0, &settings), 0);
    }
    void armFault(uint32_t fault, uint32_t value) { ASSERT_EQ(simulator().SetNodeFault("bus0", 0, fault, value), 0); }
};

struct AnswerCase {
    const char* name;
    bool extended;
    bool fd;
    uint32_t txDl;  // ours and the ECU's
    NodeIsoTpSettings node;
    Bytes request;
    Bytes expected;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class IsoTpEcuAnswers : public IsoTpEcu, public testing::WithParamInterface<AnswerCase> {};

TEST_P(IsoTpEcuAnswers, ArriveWhole) {
    const AnswerCase& c = GetParam();
    NodeIsoTpSettings node = c.node;
    node.txDl = c.fd ? c.txDl : 64;
    setNode(node);
    const Tester t = start(c.extended, c.fd, c.txDl);
    Bytes answer;
    ASSERT_EQ(exchange(t, c.request, answer), STATUS_NOERROR) << lastError();
    EXPECT_EQ(answer, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Ecu, IsoTpEcuAnswers,
    testing::Values(
        AnswerCase{"VinClassic", false, false, 8, {}, {0x22, 0xF1, 0x90}, kVinAnswer},
        AnswerCase{"VinExtendedIds", true, false, 8, {}, {0x22, 0xF1, 0x90}, kVinAnswer},
        AnswerCase{"LongestRecordClassic", false, false, 8, {}, {0x22, 0x02, 0x01}, record(0x0201, 4092)},
        AnswerCase{"LongestRecordFd64", false, true, 64, {}, {0x22, 0x02, 0x01}, record(0x0201, 4092)},
        AnswerCase{"RecordFd12", true, true, 12, {}, {0x22, 0x02, 0x00}, record(0x0200, 200)},
        // The ECU's flow control: blocks of 8, frames 1 ms apart.
        AnswerCase{"TransferUnderTheEcusFlowControl", false, false, 8, {8, 1, 0, 64}, transferData(4095), {0x76, 0x01}},
        AnswerCase{"TransferFd64", false, true, 64, {}, transferData(4095), {0x76, 0x01}}),
    [](const auto& info) { return std::string(info.param.name); });

// WAIT flow controls are tolerated up to ISO15765_WFT_MAX, which starts at 0.
TEST_F(IsoTpEcu, WaitFramesBeyondWftMaxFailTheRequest) {
    setNode({4, 0, 2, 64});
    const Tester t = start();
    Bytes answer;
    EXPECT_EQ(exchange(t, transferData(100), answer), ERR_FAILED);
    ASSERT_EQ(setConfig(t.channel, {{0x25, 2}}), STATUS_NOERROR) << lastError();
    ASSERT_EQ(exchange(t, transferData(100), answer), STATUS_NOERROR) << lastError();
    EXPECT_EQ(answer, (Bytes{0x76, 0x01}));
}

struct FaultCase {
    const char* name;
    uint32_t fault;
    uint32_t value;
    uint32_t writeStatus;  // of a segmented request
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class IsoTpEcuRequestFaults : public IsoTpEcu, public testing::WithParamInterface<FaultCase> {};

// The ECU's flow control decides how a segmented request ends; the channel
// carries on with the next one.
TEST_P(IsoTpEcuRequestFaults, EndTheRequestAsTheFlowControlSays) {
    const FaultCase& c = GetParam();
    armFault(c.fault, c.value);
    const Tester t = start();
    Bytes answer;
    EXPECT_EQ(exchange(t, transferData(100), answer), c.writeStatus) << lastError();
    if (c.writeStatus == STATUS_NOERROR) {
        EXPECT_EQ(answer, (Bytes{0x76, 0x01}));
    }
    ASSERT_EQ(exchange(t, {0x22, 0xF1, 0x90}, answer), STATUS_NOERROR) << lastError();
    EXPECT_EQ(answer, kVinAnswer);
}

INSTANTIATE_TEST_SUITE_P(
    Ecu, IsoTpEcuRequestFaults,
    testing::Values(FaultCase{"FlowControlNeverComes", kNodeDropFlowControl, 1, ERR_TIMEOUT},
                    FaultCase{"FlowControlLateButInTime", kNodeDelayFlowControl, 500000, STATUS_NOERROR},
                    FaultCase{"Overflow", kNodeOverflow, 1, ERR_FAILED}),
    [](const auto& info) { return std::string(info.param.name); });

class IsoTpEcuAnswerFaults : public IsoTpEcu, public testing::WithParamInterface<FaultCase> {};

// A broken answer is abandoned without a message; the next one arrives.
TEST_P(IsoTpEcuAnswerFaults, LeaveNoMessageBehind) {
    const FaultCase& c = GetParam();
    armFault(c.fault, c.value);
    const Tester t = start();
    Bytes answer;
    EXPECT_EQ(exchange(t, {0x22, 0x02, 0x00}, answer, 1500), STATUS_NOERROR) << lastError();
    EXPECT_TRUE(answer.empty()) << answer.size() << " bytes delivered";
    ASSERT_EQ(exchange(t, {0x22, 0x02, 0x00}, answer), STATUS_NOERROR) << lastError();
    EXPECT_EQ(answer, record(0x0200, 200));
}

INSTANTIATE_TEST_SUITE_P(Ecu, IsoTpEcuAnswerFaults,
                         testing::Values(FaultCase{"WrongSequenceNumber", kNodeWrongSequence, 3, 0},
                                         FaultCase{"StopsMidMessage", kNodeStopAfter, 4, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The worker polls at the bus's pace during a transfer on the wire-timed bus;
// a stop or a lost adapter in the middle still ends the waiting writer at once
// with the status of what happened.
enum class Interruption { Disconnect, Close, Unplug };

class IsoTpEcuInterrupted : public IsoTpEcu, public ::testing::WithParamInterface<Interruption> {};

TEST_P(IsoTpEcuInterrupted, MidTransferEndsTheWriter) {
    ASSERT_EQ(simulator().SetBusTiming("bus0", 1), 0);
    const Tester t = start();
    const uint32_t device = opened_.back();
    std::atomic<uint32_t> written{0};
    const uint32_t before = simulator().TransmittedCount(0, 1);
    std::thread writer([&] {
        written = write(t.channel, canMessage(t.protocol, t.requestId, transferData(4095), t.flags), 20000);
    });
    // Interrupted once the transfer is under way (it takes about 140 ms), not
    // after a fixed time: a thread may start late on a busy machine or under Wine.
    for (int i = 0; i < 10000 && simulator().TransmittedCount(0, 1) < before + 8; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(simulator().TransmittedCount(0, 1), before + 8) << "the transfer started";
    const auto start = std::chrono::steady_clock::now();
    switch (GetParam()) {
    case Interruption::Disconnect: EXPECT_EQ(provider().PassThruDisconnect(t.channel), STATUS_NOERROR); break;
    case Interruption::Close: EXPECT_EQ(provider().PassThruClose(device), STATUS_NOERROR); break;
    case Interruption::Unplug: ASSERT_EQ(simulator().SetPlugged(0, 0), 0); break;
    }
    writer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));  // not the writer's deadline
    EXPECT_EQ(written.load(), GetParam() == Interruption::Unplug ? ERR_DEVICE_NOT_CONNECTED : ERR_INVALID_CHANNEL_ID)
        << lastError();
    (void)simulator().SetBusTiming("bus0", 0);
}

std::string interruptionName(const ::testing::TestParamInfo<Interruption>& info) {
    switch (info.param) {
    case Interruption::Disconnect: return "Disconnect";
    case Interruption::Close: return "Close";
    case Interruption::Unplug: return "Unplug";
    }
    return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(Worker, IsoTpEcuInterrupted,
                         ::testing::Values(Interruption::Disconnect, Interruption::Close, Interruption::Unplug),
                         interruptionName);

}  // namespace
}  // namespace qvj::test
