// ISO 15765 channels end to end: the simulated node answers a single-frame
// request; two provider channels carry a segmented message between them.
#include <gtest/gtest.h>

#include "channel_fixture.h"

namespace qvj::test {
namespace {

using IsoTpChannel = ChannelTest;

uint32_t flowControlFilter(uint32_t channel, uint32_t protocol, uint32_t receiveId, uint32_t sendId) {
    PASSTHRU_MSG mask = canMessage(protocol, 0xFFFFFFFF, {});
    PASSTHRU_MSG pattern = canMessage(protocol, receiveId, {});
    PASSTHRU_MSG flowControl = canMessage(protocol, sendId, {});
    uint32_t id = 0;
    EXPECT_EQ(provider().PassThruStartMsgFilter(channel, FLOW_CONTROL_FILTER, &mask, &pattern, &flowControl, &id),
              STATUS_NOERROR)
        << provider().lastError();
    return id;
}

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
    flowControlFilter(tester, ISO15765, 0x7E8, 0x7E0);
    flowControlFilter(ecu, ISO15765, 0x7E0, 0x7E8);

    std::vector<uint8_t> payload(100);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7);
    ASSERT_EQ(write(tester, canMessage(ISO15765, 0x7E0, payload), 3000), STATUS_NOERROR) << lastError();

    // The receiver sees the first-frame indication, then the whole message.
    const auto got = read(ecu, 2, 3000);
    ASSERT_EQ(got.size(), 2u) << lastError();
    EXPECT_EQ(got[0].RxStatus & ISO15765_FIRST_FRAME, ISO15765_FIRST_FRAME);
    ASSERT_EQ(got[1].DataSize, 104u);
    EXPECT_EQ(readBigEndian32(got[1].Data), 0x7E0u);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), got[1].Data + 4));

    // Without a filter for the destination a multi-frame message is refused.
    EXPECT_EQ(write(tester, canMessage(ISO15765, 0x7E5, payload), 0), ERR_NO_FLOW_CONTROL);
}

}  // namespace
}  // namespace qvj::test
