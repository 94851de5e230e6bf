// The IOCTL dispatcher: targets, capability lists, buffer clears; and FD
// traffic once pins and rates are configured.
#include <gtest/gtest.h>

#include <thread>

#include "config_fixture.h"

namespace qvj::test {
namespace {

// Both IOCTLs take an SPARAM_LIST, but their targets differ: GET_DEVICE_INFO wants a device ID and
// GET_PROTOCOL_INFO a channel ID.
constexpr uint32_t GET_DEVICE_INFO = 0x800C;
constexpr uint32_t GET_PROTOCOL_INFO = 0x800D;

using Ioctl = ConfigTest;

// Sends the vector's own storage as the list, without a copy, so the provider's answers land in
// params and the caller reads them there. An empty vector becomes a list with a count of 0.
uint32_t capabilities(uint32_t target, uint32_t ioctl, std::vector<SPARAM>& params) {
    SPARAM_LIST list{static_cast<uint32_t>(params.size()), params.data()};
    return provider().PassThruIoctl(target, ioctl, &list, nullptr);
}

// Shows that the target is checked before the IOCTL ID, and what each kind of wrong target
// answers.
TEST_F(Ioctl, TargetsAndUnsupportedIds) {
    const uint32_t device = open(uid(0).c_str());
    EXPECT_EQ(provider().PassThruIoctl(device, READ_VBATT, nullptr, nullptr), ERR_NOT_SUPPORTED);
    EXPECT_EQ(lastError(), "Voltage measurement is unavailable");
    // Adding 40 gives an ID that was not handed out. The unknown target is reported, although the
    // voltage could not be read on a known one either.
    EXPECT_EQ(provider().PassThruIoctl(device + 40, READ_PROG_VOLTAGE, nullptr, nullptr), ERR_INVALID_CHANNEL_ID);
    EXPECT_EQ(lastError(), "Unknown channel");
    std::vector<SPARAM> none;
    // A device ID is no channel, so this fails on the target even though the list is empty.
    EXPECT_EQ(capabilities(device, GET_PROTOCOL_INFO, none), ERR_INVALID_CHANNEL_ID);
    // The same IOCTL is reported as unsupported on the valid channel below; here the bad target is
    // found first.
    EXPECT_EQ(provider().PassThruIoctl(device + 40, FIVE_BAUD_INIT, nullptr, nullptr), ERR_INVALID_CHANNEL_ID);
    const uint32_t channel = connect(device, CAN);
    EXPECT_EQ(provider().PassThruIoctl(channel, FIVE_BAUD_INIT, nullptr, nullptr), ERR_INVALID_IOCTL_ID);
    EXPECT_EQ(lastError(), "Unsupported IOCTL");
    // READ_VBATT accepts a channel as its target as well as a device, with the same answer.
    EXPECT_EQ(provider().PassThruIoctl(channel, READ_VBATT, nullptr, nullptr), ERR_NOT_SUPPORTED);
}

TEST_F(Ioctl, DeviceInfo) {
    const uint32_t device = open(uid(0).c_str());
    // Each entry is parameter, value, supported. The last starts at 9, so finding 0 or 1 there
    // proves the provider wrote it; 1234 shows whether the value of an unknown parameter is left
    // alone.
    std::vector<SPARAM> params = {{1, 0, 9}, {6, 0, 9}, {7, 0, 9}, {0x4C, 0, 9}, {0x4D, 0, 9}, {0x99, 1234, 9}};
    ASSERT_EQ(capabilities(device, GET_DEVICE_INFO, params), STATUS_NOERROR) << lastError();
    EXPECT_EQ(params[0].Value, 0x8899AABBu);  // the UID's last four bytes
    EXPECT_EQ(params[0].Supported, 1u);
    EXPECT_EQ(params[1].Value, 1u);
    EXPECT_EQ(params[3].Value, 1u);  // CAN FD capable
    EXPECT_EQ(params[5].Supported, 0u);
    EXPECT_EQ(params[5].Value, 1234u);  // unknown: untouched

    // 128 entries is the limit, and a list made only of unknown parameters still succeeds.
    std::vector<SPARAM> max(128, SPARAM{0x99, 7, 7});
    EXPECT_EQ(capabilities(device, GET_DEVICE_INFO, max), STATUS_NOERROR);
    // Parameter 1 is one the device does answer, so a value still at 7 shows that the list was
    // refused before any entry was handled.
    std::vector<SPARAM> tooMany(129, SPARAM{1, 7, 7});
    EXPECT_EQ(capabilities(device, GET_DEVICE_INFO, tooMany), ERR_EXCEEDED_LIMIT);
    EXPECT_EQ(lastError(), "Too many capability parameters");
    EXPECT_EQ(tooMany[0].Value, 7u);  // nothing written
    EXPECT_EQ(provider().PassThruIoctl(device, GET_DEVICE_INFO, nullptr, nullptr), ERR_NULL_PARAMETER);
    EXPECT_EQ(lastError(), "Missing SPARAM_LIST");
    EXPECT_EQ(capabilities(device + 40, GET_DEVICE_INFO, params), ERR_INVALID_DEVICE_ID);
    EXPECT_EQ(lastError(), "Unknown device");
}

// Checks the sizes and limits each protocol reports, on a new channel per row.
TEST_F(Ioctl, ProtocolInfo) {
    const uint32_t device = open(uid(0).c_str());
    // Expected values for one protocol; fd is the expected Supported mark of parameter 0x6C, not a
    // value.
    struct Row {
        uint32_t protocol;
        uint32_t rxBuffer, passFilters, filterLength, periodicLength, flowControlFilters, fd;
    };
    // Message lengths include the 4-byte CAN ID: 12 is 4 + 8 and 68 is 4 + 64. A periodic ISO-TP
    // message must fit a single frame, which leaves 7 data bytes on classic CAN (4 + 7 = 11) and
    // 62 on FD (4 + 62 = 66).
    const Row rows[] = {
        {CAN, 3072, 10, 12, 12, 0, 0},
        {ISO15765, 1056768, 0, 5, 11, 10, 0},
        {CAN_FD_PS, 17408, 10, 68, 68, 0, 1},
        {GM_ISO15765_FD, 1056768, 0, 5, 66, 10, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.protocol);
        const uint32_t channel = connect(device, r.protocol);
        // The checks below use positions in this list, so its order must match them. The last
        // entry is unknown and starts at 5 and 5: Supported must drop to 0 while the value stays.
        std::vector<SPARAM> p = {{1, 0, 0}, {2, 0, 0}, {4, 0, 0}, {6, 0, 0}, {0x12, 0, 0}, {0x6C, 0, 0}, {0x77, 5, 5}};
        ASSERT_EQ(capabilities(channel, GET_PROTOCOL_INFO, p), STATUS_NOERROR) << lastError();
        EXPECT_EQ(p[0].Value, r.rxBuffer);
        EXPECT_EQ(p[1].Value, r.passFilters);
        EXPECT_EQ(p[2].Value, r.filterLength);
        EXPECT_EQ(p[3].Value, r.periodicLength);
        EXPECT_EQ(p[4].Value, r.flowControlFilters);
        EXPECT_EQ(p[5].Supported, r.fd);
        EXPECT_EQ(p[6].Supported, 0u);
        EXPECT_EQ(p[6].Value, 5u);
        ASSERT_EQ(provider().PassThruDisconnect(channel), STATUS_NOERROR);
    }
}

// Clears the receive buffer, then the filters, then the transmit buffer, each with something in
// place to be cleared.
TEST_F(Ioctl, ClearingBuffersAndFilters) {
    openBoth();
    const uint32_t tx = connect(device_, CAN);
    const uint32_t rx = connect(peerDevice_, CAN);
    passAll(rx);
    ASSERT_EQ(write(tx, canMessage(CAN, 0x100, {1})), STATUS_NOERROR);
    // Gives the frame time to reach the receiver's buffer. Cleared too early, the buffer would be
    // empty and the frame would turn up in the read that follows.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(provider().PassThruIoctl(rx, CLEAR_RX_BUFFER, nullptr, nullptr), STATUS_NOERROR) << lastError();
    EXPECT_TRUE(read(rx, 1, 0).empty());

    ASSERT_EQ(provider().PassThruIoctl(rx, CLEAR_MSG_FILTERS, nullptr, nullptr), STATUS_NOERROR);
    ASSERT_EQ(write(tx, canMessage(CAN, 0x100, {1})), STATUS_NOERROR);
    EXPECT_TRUE(read(rx, 1, 200).empty());  // no filters left

    ASSERT_EQ(simulator().SetConfirmationDelay(0, 1, -1), 0);
    std::atomic<uint32_t> writeStatus{0};
    // The write runs in its own thread because it blocks: without a confirmation it would wait up
    // to 5000 ms.
    std::thread writer([&] { writeStatus = write(tx, canMessage(CAN, 0x100, {1}), 5000); });
    // Lets the writer get inside its call first, so that there is a pending frame for
    // CLEAR_TX_BUFFER to drop.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(provider().PassThruIoctl(tx, CLEAR_TX_BUFFER, nullptr, nullptr), STATUS_NOERROR) << lastError();
    writer.join();
    // The dropped frame was not confirmed, so its write ends as a timeout, not as a success.
    EXPECT_EQ(writeStatus.load(), ERR_TIMEOUT);
}

// Sends a 64-byte FD frame and compares what the peer receives with the loopback copy the sender
// reads.
TEST_F(Ioctl, LoopbackCopiesAndCanFdTraffic) {
    openBoth();
    const uint32_t tx = connect(device_, GM_CAN_FD, CAN_ID_BOTH);
    const uint32_t rx = connect(peerDevice_, GM_CAN_FD, CAN_ID_BOTH);
    // Setting the pins is enough here, since GM channels start with a data phase rate; the
    // CAN_FD_PS test below has to set one first.
    for (uint32_t ch : {tx, rx}) ASSERT_EQ(setConfig(ch, {{J1962_PINS, 0x060E}}), STATUS_NOERROR) << lastError();
    ASSERT_EQ(setConfig(tx, {{LOOPBACK, 1}}), STATUS_NOERROR);
    passAll(rx, GM_CAN_FD);
    passAll(tx, GM_CAN_FD);

    const std::vector<uint8_t> payload(64, 0x5A);
    const PASSTHRU_MSG fd = canMessage(GM_CAN_FD, 0x7E0, payload, GM_FD_FRAME | GM_FD_BRS);
    ASSERT_EQ(write(tx, fd), STATUS_NOERROR) << lastError();
    const auto got = read(rx, 1);
    ASSERT_EQ(got.size(), 1u) << lastError();
    // 4 ID bytes plus 64 payload bytes.
    EXPECT_EQ(got[0].DataSize, 68u);
    EXPECT_EQ(got[0].RxStatus, GM_FD_FRAME | GM_FD_BRS);
    const auto loop = read(tx, 1);
    ASSERT_EQ(loop.size(), 1u) << lastError();
    // The copy is told from received traffic by TX_MSG_TYPE. The FD marks given in TxFlags on the
    // write come back in RxStatus, and TxFlags itself reads 0.
    EXPECT_EQ(loop[0].RxStatus, TX_MSG_TYPE | GM_FD_FRAME | GM_FD_BRS);
    EXPECT_EQ(loop[0].TxFlags, 0u);
    EXPECT_EQ(loop[0].ExtraDataIndex, 68u);

    // 9 is not a CAN FD payload size but 12 is. The same 12 bytes without GM_FD_FRAME are refused,
    // because a classic frame holds at most 8.
    EXPECT_EQ(write(tx, canMessage(GM_CAN_FD, 0x7E0, std::vector<uint8_t>(9), GM_FD_FRAME)), ERR_INVALID_MSG);
    EXPECT_EQ(lastError(), "Invalid frame payload length");
    EXPECT_EQ(write(tx, canMessage(GM_CAN_FD, 0x7E0, std::vector<uint8_t>(12), GM_FD_FRAME)), STATUS_NOERROR);
    EXPECT_EQ(write(tx, canMessage(GM_CAN_FD, 0x7E0, std::vector<uint8_t>(12))), ERR_INVALID_MSG);  // classic frame
}

// A classic CAN receiver must skip an FD frame without losing the classic frame that follows.
TEST_F(Ioctl, ClassicChannelDropsFdFrames) {
    openBoth();
    const uint32_t tx = connect(device_, CAN_FD_PS);
    const uint32_t rx = connect(peerDevice_, CAN);
    ASSERT_EQ(setConfig(tx, {{FD_CAN_DATA_PHASE_RATE, 2000000}, {J1962_PINS, 0x060E}}), STATUS_NOERROR);
    passAll(rx);
    ASSERT_EQ(write(tx, canMessage(CAN_FD_PS, 0x100, std::vector<uint8_t>(16), FD_FRAME)), STATUS_NOERROR);
    ASSERT_EQ(write(tx, canMessage(CAN_FD_PS, 0x101, {1})), STATUS_NOERROR);
    // Asks for two messages so that an FD frame wrongly delivered would show up; the ID then
    // proves which of the two came through.
    const auto got = read(rx, 2, 300);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(readBigEndian32(got[0].Data), 0x101u);
}

}  // namespace
}  // namespace qvj::test
