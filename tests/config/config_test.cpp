// GET_CONFIG and SET_CONFIG through PassThruIoctl.
#include <gtest/gtest.h>

#include <map>

#include "config_fixture.h"

namespace qvj::test {
namespace {

using Config = ConfigTest;

// Kinds of answer in the matrix below. Yes means GET_CONFIG succeeds; No and Other both return
// ERR_NOT_SUPPORTED, so only the error text tells a parameter the protocol lacks from one that
// another FD extension owns.
enum Expect { Yes, No, Other };

// Connects one channel per protocol and reads each parameter of the matrix from it. The index i
// picks both the protocol and the column of each row, so the two must stay in step.
TEST_F(Config, EveryParameterOnEveryProtocol) {
    // The position here is the column number of the matrix. A protocol added to this list needs a
    // ninth entry in each row, because row[i] does no bounds check and would read past the end of
    // the vector.
    const uint32_t protocols[] = {CAN, ISO15765, CAN_PS, ISO15765_PS, CAN_FD_PS, ISO15765_FD_PS, GM_CAN_FD,
                                  GM_ISO15765_FD};
    // One row per parameter: its answer on each protocol above, in that order.
    const std::map<uint32_t, std::vector<Expect>> matrix = {
        {DATA_RATE, {Yes, Yes, Yes, Yes, Yes, Yes, Yes, Yes}},
        {BIT_SAMPLE_POINT, {Yes, No, Yes, No, No, No, No, No}},
        {LOOPBACK, {Yes, Yes, Yes, Yes, Yes, Yes, Yes, Yes}},
        {J1962_PINS, {No, No, Yes, Yes, Yes, Yes, Yes, Yes}},
        {FD_CAN_DATA_PHASE_RATE, {No, No, No, No, Yes, Yes, No, No}},
        {GM_FD_DATA_PHASE_RATE, {No, No, No, No, No, No, Yes, Yes}},
        {HS_CAN_TERMINATION, {Yes, Yes, Yes, Yes, Yes, Yes, Yes, Yes}},
        {GM_FD_TERMINATION, {No, No, No, No, No, No, Yes, Yes}},
        {GM_FD_FORMAT, {No, No, No, No, No, No, Yes, Yes}},
        {ISO15765_BS, {No, Yes, No, Yes, No, Yes, No, Yes}},
        {ISO15765_STMIN, {No, Yes, No, Yes, No, Yes, No, Yes}},
        {ISO15765_WFT_MAX, {No, Yes, No, Yes, No, Yes, No, Yes}},
        {BS_TX, {No, Yes, No, Yes, No, Yes, No, Yes}},
        {STMIN_TX, {No, Yes, No, Yes, No, Yes, No, Yes}},
        {ISO15765_PAD_VALUE, {No, Yes, No, Yes, No, Yes, No, Yes}},
        {ISO15765_N_CR, {No, Yes, No, Yes, No, Yes, No, Other}},
        {GM_FD_N_CR, {No, Other, No, Other, No, Other, No, Yes}},
        {FD_ISO15765_TX_DATA_LENGTH, {No, Other, No, Other, No, Yes, No, Other}},
        {GM_FD_TX_DATA_LENGTH, {No, Other, No, Other, No, Other, No, Yes}},
        {0x8000 /* CAN_MIXED_FORMAT */, {No, No, No, No, No, No, No, No}},
        {0x18 /* SYNC_JUMP_WIDTH */, {No, No, No, No, No, No, No, No}},
    };
    const uint32_t device = open(uid(0).c_str());
    for (size_t i = 0; i < std::size(protocols); ++i) {
        const uint32_t channel = connect(device, protocols[i]);
        ASSERT_NE(channel, 0u);
        for (const auto& [parameter, row] : matrix) {
            // All cells share the same few EXPECT lines, so the trace is what names the failing
            // protocol and parameter.
            SCOPED_TRACE(::testing::Message() << "protocol 0x" << std::hex << protocols[i] << " parameter 0x"
                                              << parameter);
            uint32_t value = 0;
            const uint32_t s = getConfig(channel, parameter, value);
            // These are EXPECT checks rather than ASSERT, so one wrong cell does not hide the rest
            // of the matrix.
            switch (row[i]) {
                case Yes: EXPECT_EQ(s, STATUS_NOERROR) << lastError(); break;
                case No:
                    EXPECT_EQ(s, ERR_NOT_SUPPORTED);
                    EXPECT_EQ(lastError(), "Configuration parameter is unsupported for this protocol");
                    break;
                case Other:
                    EXPECT_EQ(s, ERR_NOT_SUPPORTED);
                    EXPECT_EQ(lastError(), "Parameter belongs to another FD extension");
                    break;
            }
        }
        // The channel is given up before the next round connects its own, so each protocol is
        // judged with one channel open.
        ASSERT_EQ(provider().PassThruDisconnect(channel), STATUS_NOERROR);
    }
}

// Reads defaults before anything is set, from three channels connected one after the other on the
// same device.
TEST_F(Config, ValuesAfterConnect) {
    const uint32_t device = open(uid(0).c_str());
    // The last argument is the bit rate that DATA_RATE must report; the data phase rate is not
    // passed and comes from the provider.
    const uint32_t gm = connect(device, GM_ISO15765_FD, 0, 500000);
    EXPECT_EQ(get(gm, DATA_RATE), 500000u);
    // A GM channel starts with a usable data phase rate, whereas the CAN_FD_PS channel below
    // reports 0 until one is set.
    EXPECT_EQ(get(gm, GM_FD_DATA_PHASE_RATE), 5000000u);
    EXPECT_EQ(get(gm, GM_FD_TX_DATA_LENGTH), 64u);
    EXPECT_EQ(get(gm, GM_FD_N_CR), 150000u);
    EXPECT_EQ(get(gm, ISO15765_PAD_VALUE), 0xCCu);
    EXPECT_EQ(get(gm, J1962_PINS), 0u);
    // 0xFFFF is not a block size but the one value above 255 that BS_TX takes; ValueChecks shows
    // 256 being refused.
    EXPECT_EQ(get(gm, BS_TX), 0xFFFFu);
    ASSERT_EQ(provider().PassThruDisconnect(gm), STATUS_NOERROR);

    const uint32_t fd = connect(device, CAN_FD_PS);
    EXPECT_EQ(get(fd, FD_CAN_DATA_PHASE_RATE), 0u);  // not configured yet
    ASSERT_EQ(provider().PassThruDisconnect(fd), STATUS_NOERROR);
    const uint32_t can = connect(device, CAN);
    EXPECT_EQ(get(can, BIT_SAMPLE_POINT), 75u);
    EXPECT_EQ(get(can, HS_CAN_TERMINATION), 0u);
    // The write changes a value just read as 0, so reading 3 afterwards proves that it was stored.
    ASSERT_EQ(setConfig(can, {{HS_CAN_TERMINATION, 3}}), STATUS_NOERROR) << lastError();
    EXPECT_EQ(get(can, HS_CAN_TERMINATION), 3u);
}

// Tries values on both sides of each limit. The parameters are spread over three channels because
// a protocol refuses parameters it does not have before their values matter, as the matrix test
// shows.
TEST_F(Config, ValueChecks) {
    const uint32_t device = open(uid(0).c_str());
    const uint32_t iso = connect(device, ISO15765);
    // One SET_CONFIG attempt. The text is compared for refused values only, hence nullptr in the
    // accepted rows.
    struct Case {
        uint32_t parameter, value;
        bool accepted;
        const char* text;
    };
    // Rows sit at the edges of the ranges. STmin takes values up to 0x7F and 0xF1 to 0xF9, so
    // 0x80, 0xF0 and 0xFA are the nearest misses; 0xFFFF passes for STMIN_TX but not for
    // ISO15765_STMIN. The N_Cr limit 2147483647 is 0x7FFFFFFF, so 0x80000000 is the first value
    // too large.
    const Case cases[] = {
        {LOOPBACK, 2, false, "LOOPBACK must be 0 or 1"},
        {LOOPBACK, 1, true, nullptr},
        {HS_CAN_TERMINATION, 1, false, "HS_CAN_TERMINATION must be 0 (off) or 3 (120 ohms)"},
        {ISO15765_STMIN, 0x7F, true, nullptr},
        {ISO15765_STMIN, 0x80, false, "Invalid STmin encoding"},
        {ISO15765_STMIN, 0xF0, false, "Invalid STmin encoding"},
        {ISO15765_STMIN, 0xF1, true, nullptr},
        {ISO15765_STMIN, 0xF9, true, nullptr},
        {ISO15765_STMIN, 0xFA, false, "Invalid STmin encoding"},
        {ISO15765_STMIN, 0xFFFF, false, "Invalid STmin encoding"},
        {STMIN_TX, 0xFFFF, true, nullptr},
        {STMIN_TX, 0xFFFE, false, "Invalid STmin encoding"},
        {ISO15765_BS, 255, true, nullptr},
        {ISO15765_BS, 256, false, "ISO-TP parameter is out of range"},
        {BS_TX, 0xFFFF, true, nullptr},
        {BS_TX, 256, false, "ISO-TP parameter is out of range"},
        {ISO15765_WFT_MAX, 256, false, "ISO-TP parameter is out of range"},
        {ISO15765_PAD_VALUE, 0x100, false, "ISO-TP parameter is out of range"},
        {ISO15765_N_CR, 0, false, "N_Cr must be 1..2147483647 microseconds"},
        {ISO15765_N_CR, 0x80000000u, false, "N_Cr must be 1..2147483647 microseconds"},
        {ISO15765_N_CR, 2147483647u, true, nullptr},
    };
    // The rows run in order on one channel, so an accepted value stays set while later rows are
    // tried.
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.parameter << "=" << c.value);
        const uint32_t s = setConfig(iso, {{c.parameter, c.value}});
        if (c.accepted) {
            EXPECT_EQ(s, STATUS_NOERROR) << lastError();
            // Reading the value back catches a success status behind which nothing was stored.
            EXPECT_EQ(get(iso, c.parameter), c.value);
        } else {
            EXPECT_EQ(s, ERR_INVALID_IOCTL_VALUE);
            EXPECT_EQ(lastError(), c.text);
        }
    }
    ASSERT_EQ(provider().PassThruDisconnect(iso), STATUS_NOERROR);
    const uint32_t fd = connect(device, ISO15765_FD_PS);
    // CAN FD payloads above 8 bytes come in fixed sizes: 12, 16, 20, 24, 32, 48 and 64. So 12 and
    // 64 pass, while 9 and 63 fall between sizes and 65 is beyond the largest.
    for (uint32_t dl : {8u, 12u, 64u}) EXPECT_EQ(setConfig(fd, {{FD_ISO15765_TX_DATA_LENGTH, dl}}), STATUS_NOERROR);
    for (uint32_t dl : {0u, 9u, 63u, 65u}) {
        EXPECT_EQ(setConfig(fd, {{FD_ISO15765_TX_DATA_LENGTH, dl}}), ERR_INVALID_IOCTL_VALUE);
        EXPECT_EQ(lastError(), "Invalid ISO-TP TX data length");
    }
    ASSERT_EQ(provider().PassThruDisconnect(fd), STATUS_NOERROR);
    const uint32_t gm = connect(device, GM_CAN_FD);
    // A format other than ISO is answered as unsupported, not as a bad value, which is what the
    // termination check two lines down returns.
    EXPECT_EQ(setConfig(gm, {{GM_FD_FORMAT, 1}}), ERR_NOT_SUPPORTED);
    EXPECT_EQ(lastError(), "Only ISO CAN FD format is supported");
    EXPECT_EQ(setConfig(gm, {{GM_FD_TERMINATION, 2}}), ERR_INVALID_IOCTL_VALUE);
    EXPECT_EQ(lastError(), "GM CAN FD termination must be 0 or 1");
    ASSERT_EQ(setConfig(gm, {{GM_FD_TERMINATION, 1}}), STATUS_NOERROR) << lastError();
    EXPECT_EQ(get(gm, GM_FD_TERMINATION), 1u);
    // The same resistor is seen through two parameters with different scales: 1 written as
    // GM_FD_TERMINATION reads back as 3 from HS_CAN_TERMINATION.
    EXPECT_EQ(get(gm, HS_CAN_TERMINATION), 3u);
}

// The steps build on each other: the rate and loopback left by one are what the next ones read, so
// their order matters.
TEST_F(Config, AListIsAllOrNothing) {
    const uint32_t device = open(uid(0).c_str());
    const uint32_t can = connect(device, CAN);
    // Connecting may already have programmed a bit rate, so the count is taken here and compared,
    // not expected to be zero.
    const int64_t programmed = simulator().CallCount("QV_SetBitrate");
    // The valid rate comes first on purpose. If entries were applied one by one, 250000 would
    // already be set when LOOPBACK 2 is refused.
    EXPECT_EQ(setConfig(can, {{DATA_RATE, 250000}, {LOOPBACK, 2}}), ERR_INVALID_IOCTL_VALUE);
    EXPECT_EQ(lastError(), "LOOPBACK must be 0 or 1");
    EXPECT_EQ(get(can, DATA_RATE), 500000u);
    EXPECT_EQ(simulator().CallCount("QV_SetBitrate"), programmed);  // the device was not touched

    ASSERT_EQ(setConfig(can, {{DATA_RATE, 250000}, {LOOPBACK, 1}}), STATUS_NOERROR) << lastError();
    EXPECT_EQ(get(can, DATA_RATE), 250000u);
    EXPECT_EQ(get(can, LOOPBACK), 1u);

    // 250500 bit/s is 250.5 kbit/s, not a whole number of kbit/s. It gets the baud rate error, and
    // the previous 250000 stays in force.
    EXPECT_EQ(setConfig(can, {{DATA_RATE, 250500}}), ERR_INVALID_BAUDRATE);
    EXPECT_EQ(lastError(), "Bit rate cannot be represented by QVAPI");
    EXPECT_EQ(get(can, DATA_RATE), 250000u);

    // 64 entries is the largest list accepted, and naming the same parameter repeatedly is no
    // error.
    std::vector<SCONFIG> many(64, SCONFIG{LOOPBACK, 0});
    EXPECT_EQ(setConfig(can, many), STATUS_NOERROR);
    many.push_back({LOOPBACK, 0});
    EXPECT_EQ(setConfig(can, many), ERR_EXCEEDED_LIMIT);
    EXPECT_EQ(lastError(), "Too many configuration parameters");
    EXPECT_EQ(provider().PassThruIoctl(can, SET_CONFIG, nullptr, nullptr), ERR_NULL_PARAMETER);
    EXPECT_EQ(lastError(), "Missing SCONFIG_LIST");
    // A count of 2 with no array is refused, while the count of 0 below makes the missing array
    // harmless.
    SCONFIG_LIST noElements{2, nullptr};
    EXPECT_EQ(provider().PassThruIoctl(can, GET_CONFIG, &noElements, nullptr), ERR_NULL_PARAMETER);
    SCONFIG_LIST empty{0, nullptr};
    EXPECT_EQ(provider().PassThruIoctl(can, SET_CONFIG, &empty, nullptr), STATUS_NOERROR);

    // Unlike SET_CONFIG, GET_CONFIG is not all or nothing: entries ahead of the unsupported 0x18
    // are filled in even though the call fails. The rate starts at 0, so 250000 must have been
    // written by this call.
    SCONFIG three[3] = {{DATA_RATE, 0}, {LOOPBACK, 0}, {0x18, 0}};
    SCONFIG_LIST list{3, three};
    EXPECT_EQ(provider().PassThruIoctl(can, GET_CONFIG, &list, nullptr), ERR_NOT_SUPPORTED);
    EXPECT_EQ(three[0].Value, 250000u);
    EXPECT_EQ(three[1].Value, 0u);  // the 64-element list left loopback off
}

// Covers three pin-selectable protocols in turn, each on a fresh channel, as they differ in
// whether pins may be set twice and in what must come before them.
TEST_F(Config, PinsAndDataPhaseRate) {
    const uint32_t device = open(uid(0).c_str());
    const uint32_t can = connect(device, CAN_PS);
    // The value packs two pin numbers, one per byte: 0x060E is pins 6 and 14, while 0x0C06 is pins
    // 12 and 6 and is refused.
    EXPECT_EQ(setConfig(can, {{J1962_PINS, 0x0C06}}), ERR_PIN_INVALID);
    EXPECT_EQ(lastError(), "Only the selected port's fixed CAN pins 6/14 are supported");
    ASSERT_EQ(setConfig(can, {{J1962_PINS, 0x060E}}), STATUS_NOERROR) << lastError();
    ASSERT_EQ(setConfig(can, {{J1962_PINS, 0x060E}}), STATUS_NOERROR) << lastError();  // again: reprogrammed
    EXPECT_EQ(write(can, canMessage(CAN_PS, 0x123, {1})), STATUS_NOERROR) << lastError();
    ASSERT_EQ(provider().PassThruDisconnect(can), STATUS_NOERROR);

    const uint32_t iso = connect(device, ISO15765_FD_PS);
    // Entries are taken in list order, so pins ahead of the rate fail although both values are
    // valid. The next call only swaps them.
    EXPECT_EQ(setConfig(iso, {{J1962_PINS, 0x060E}, {FD_CAN_DATA_PHASE_RATE, 2000000}}), ERR_INVALID_IOCTL_VALUE);
    EXPECT_EQ(lastError(), "Set the data phase rate before pins");
    ASSERT_EQ(setConfig(iso, {{FD_CAN_DATA_PHASE_RATE, 2000000}, {J1962_PINS, 0x060E}}), STATUS_NOERROR)
        << lastError();
    NativeBitTiming timing{};
    // Mode starts at 9 so that reading 0 proves the simulator filled it in.
    uint32_t terminal = 0, mode = 9;
    int32_t isOpen = 0;
    ASSERT_EQ(simulator().GetPortState(0, 1, &timing, &terminal, &mode, &isOpen), 0);
    // The simulator keeps the rate in kbit/s, so 2000000 bit/s appears as 2000.
    EXPECT_EQ(timing.dataKbps, 2000);
    EXPECT_EQ(mode, 0u);
    ASSERT_EQ(provider().PassThruDisconnect(iso), STATUS_NOERROR);

    const uint32_t fd = connect(device, CAN_FD_PS);
    ASSERT_EQ(setConfig(fd, {{FD_CAN_DATA_PHASE_RATE, 2000000}, {J1962_PINS, 0x060E}}), STATUS_NOERROR);
    // A CAN_FD_PS channel refuses its pins a second time, even with the same value, whereas CAN_PS
    // above accepted the repeat.
    EXPECT_EQ(setConfig(fd, {{J1962_PINS, 0x060E}}), ERR_CHANNEL_IN_USE);
    EXPECT_EQ(lastError(), "Pins are already connected");
}

// Keeps one frame unconfirmed and checks which settings can still be changed meanwhile.
TEST_F(Config, ReconfiguringWaitsForPendingTraffic) {
    const uint32_t device = open(uid(0).c_str());
    const uint32_t can = connect(device, CAN);
    // A delay of -1 withholds the confirmation, so the frame written next stays pending for the
    // rest of the test.
    ASSERT_EQ(simulator().SetConfirmationDelay(0, 1, -1), 0);
    // With a timeout of 0 the write does not wait for the confirmation that will not come.
    ASSERT_EQ(write(can, canMessage(CAN, 0x100, {1}), 0), STATUS_NOERROR);
    EXPECT_EQ(setConfig(can, {{DATA_RATE, 250000}}), ERR_CHANNEL_IN_USE);
    EXPECT_EQ(lastError(), "Stop pending traffic before reconfiguring");
    EXPECT_EQ(setConfig(can, {{LOOPBACK, 1}}), STATUS_NOERROR);  // nothing to apply on a raw channel
    // An empty list asks for no change, so the pending frame does not stand in its way.
    EXPECT_EQ(setConfig(can, {}), STATUS_NOERROR);
}

}  // namespace
}  // namespace qvj::test
