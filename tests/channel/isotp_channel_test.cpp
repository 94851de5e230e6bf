// ISO 15765 channels end to end: the simulated node answers a single-frame
// request; two provider channels carry segmented messages between them (on
// identifiers the node does not use).
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "channel_fixture.h"

namespace qvj::test {
namespace {

using IsoTpChannel = ChannelTest;

TEST_F(IsoTpChannel, SimulatedNodeAnswersTesterPresent) {
    const uint32_t device = open(uid(0).c_str());
    const uint32_t channel = connect(device, ISO15765);
    flowControlFilter(channel, ISO15765, 0x7E8, 0x7E0);
    ASSERT_EQ(write(channel, canMessage(ISO15765, 0x7E0, {0x3E, 0x00}, ISO15765_FRAME_PAD)), STATUS_NOERROR)
        << lastError();
    // The transmit-done indication of the request and the answer, in the order
    // the worker met them (an instant bus answers within the same pass).
    const auto got = read(channel, 2);
    ASSERT_EQ(got.size(), 2u) << lastError();
    const bool indicationFirst = got[0].RxStatus & TX_DONE;
    const PASSTHRU_MSG& indication = got[indicationFirst ? 0 : 1];
    const PASSTHRU_MSG& answer = got[indicationFirst ? 1 : 0];
    EXPECT_EQ(indication.RxStatus, TX_MSG_TYPE | TX_DONE);
    EXPECT_EQ(indication.DataSize, 4u);
    EXPECT_EQ(readBigEndian32(answer.Data), 0x7E8u);
    ASSERT_EQ(answer.DataSize, 6u);
    EXPECT_EQ(answer.Data[4], 0x7E);
    EXPECT_EQ(answer.Data[5], 0x00);
}

TEST_F(IsoTpChannel, SegmentedMessageBetweenTwoChannels) {
    openBoth();
    const uint32_t tester = connect(device_, ISO15765);
    const uint32_t ecu = connect(peerDevice_, ISO15765);
    flowControlFilter(tester, ISO15765, 0x608, 0x600);
    flowControlFilter(ecu, ISO15765, 0x600, 0x608);

    std::vector<uint8_t> payload(100);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7);
    ASSERT_EQ(write(tester, canMessage(ISO15765, 0x600, payload), 3000), STATUS_NOERROR) << lastError();

    // The receiver sees the first-frame indication, then the whole message.
    const auto got = read(ecu, 2, 3000);
    ASSERT_EQ(got.size(), 2u) << lastError();
    EXPECT_EQ(got[0].RxStatus & ISO15765_FIRST_FRAME, ISO15765_FIRST_FRAME);
    ASSERT_EQ(got[1].DataSize, 104u);
    EXPECT_EQ(readBigEndian32(got[1].Data), 0x600u);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), got[1].Data + 4));

    // Without a filter for the destination a multi-frame message is refused.
    EXPECT_EQ(write(tester, canMessage(ISO15765, 0x605, payload), 0), ERR_NO_FLOW_CONTROL);
}

// A sender whose first frame is still on the adapter (its confirmation held
// back): stopping the filter clears the adapter and ends the waiting message at
// once instead of after the flow-control time-out. The adapter having nothing
// left to clear (the frame went out, the confirmation is not read yet) is no
// failure; a real failure keeps the filter and the message.
TEST_F(IsoTpChannel, StoppingTheFilterEndsTheMessageBeingSent) {
    const uint32_t device = open(uid(0).c_str());
    const uint32_t channel = connect(device, ISO15765);
    ASSERT_EQ(simulator().SetConfirmationDelay(0, 1, -1), 0);
    const uint32_t filter = flowControlFilter(channel, ISO15765, 0x60D, 0x605);  // nobody listens on 0x605
    auto writing = std::async(std::launch::async, [&] {
        return write(channel, canMessage(ISO15765, 0x605, std::vector<uint8_t>(100, 0x42)), 10000);
    });
    for (int i = 0; i < 500 && simulator().TransmittedCount(0, 1) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(simulator().TransmittedCount(0, 1), 1u) << "the first frame is out";

    ASSERT_EQ(simulator().FailNext("QV_ClearBufferEx", 0x1400, 1), 0);
    EXPECT_EQ(provider().PassThruStopMsgFilter(channel, filter), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(lastError(), "Stop active flow control filter: QVAPI status 0x1400");
    EXPECT_EQ(writing.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << "still sending";

    ASSERT_EQ(provider().PassThruStopMsgFilter(channel, filter), STATUS_NOERROR) << lastError();
    ASSERT_EQ(writing.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(writing.get(), ERR_NO_FLOW_CONTROL);
    EXPECT_EQ(provider().PassThruStopMsgFilter(channel, filter), ERR_INVALID_FILTER_ID);
}

// The largest CAN FD message goes out with an escaped first frame and 64-byte
// frames and arrives whole.
TEST_F(IsoTpChannel, LargestFdMessageBetweenTwoChannels) {
    openBoth();
    const uint32_t tester = connect(device_, ISO15765_FD_PS);
    const uint32_t ecu = connect(peerDevice_, ISO15765_FD_PS);
    for (uint32_t channel : {tester, ecu})
        ASSERT_EQ(setConfig(channel, {{0x805C, 2000000}, {0x8001, 0x060E}, {0x805D, 64}}), STATUS_NOERROR)
            << lastError();
    flowControlFilter(tester, ISO15765_FD_PS, 0x608, 0x600, 0, FD_FRAME | FD_BRS);
    flowControlFilter(ecu, ISO15765_FD_PS, 0x600, 0x608, 0, FD_FRAME | FD_BRS);

    std::vector<uint8_t> payload(4124);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 31 + 7);
    ASSERT_EQ(write(tester, canMessage(ISO15765_FD_PS, 0x600, payload, FD_FRAME | FD_BRS), 5000), STATUS_NOERROR)
        << lastError();
    const auto got = read(ecu, 2, 5000);
    ASSERT_EQ(got.size(), 2u) << lastError();
    EXPECT_EQ(got[0].RxStatus & ISO15765_FIRST_FRAME, ISO15765_FIRST_FRAME);
    ASSERT_EQ(got[1].DataSize, 4128u);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), got[1].Data + 4));

    // The escaped first frame, as the adapter put it on the wire.
    NativeCanRecord first{};
    ASSERT_EQ(simulator().GetTransmitted(0, 1, 0, &first), 0);
    EXPECT_EQ(first.data[0], 0x10);
    EXPECT_EQ(first.data[1], 0x00);
    EXPECT_EQ(readBigEndian32(first.data + 2), 4124u);
}

struct PaddingCase {
    const char* name;
    bool padded;
    uint32_t expectedStatus;
};

void PrintTo(const PaddingCase& c, std::ostream* os) { *os << c.name; }

class IsoTpPadding : public ChannelTest, public testing::WithParamInterface<PaddingCase> {};

// A 10-byte message from a raw peer: first-frame indication, then the message;
// frames cut short of 8 bytes mark it with a padding error.
TEST_P(IsoTpPadding, ReceivedMessageReportsShortFrames) {
    openBoth();
    const uint32_t receiver = connect(device_, ISO15765);
    const uint32_t peer = connect(peerDevice_, CAN);
    passAll(peer);
    flowControlFilter(receiver, ISO15765, 0x608, 0x600);
    const bool padded = GetParam().padded;
    std::vector<uint8_t> first = {0x10, 0x0A, 1, 2, 3, 4, 5, 6};
    std::vector<uint8_t> consecutive = {0x21, 7, 8, 9, 10};
    if (padded) consecutive.resize(8, 0xAA);
    ASSERT_EQ(write(peer, canMessage(CAN, 0x608, first)), STATUS_NOERROR) << lastError();
    const auto flowControl = read(peer, 1);
    ASSERT_EQ(flowControl.size(), 1u);
    EXPECT_EQ(readBigEndian32(flowControl[0].Data), 0x600u);
    EXPECT_EQ(flowControl[0].Data[4], 0x30);
    ASSERT_EQ(write(peer, canMessage(CAN, 0x608, consecutive)), STATUS_NOERROR) << lastError();

    const auto got = read(receiver, 2);
    ASSERT_EQ(got.size(), 2u) << lastError();
    EXPECT_EQ(got[0].RxStatus, ISO15765_FIRST_FRAME);
    EXPECT_EQ(got[0].DataSize, 4u);
    EXPECT_EQ(readBigEndian32(got[0].Data), 0x608u);
    EXPECT_EQ(got[1].RxStatus, GetParam().expectedStatus);
    ASSERT_EQ(got[1].DataSize, 14u);
    for (uint8_t i = 0; i < 10; ++i) EXPECT_EQ(got[1].Data[4 + i], i + 1);
}

INSTANTIATE_TEST_SUITE_P(Frames, IsoTpPadding,
                         testing::Values(PaddingCase{"Padded", true, 0u},
                                         PaddingCase{"Short", false, ISO15765_PADDING_ERROR}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qvj::test
