// PassThruConnect, PassThruDisconnect and the bit timing they program.
#include <gtest/gtest.h>

#include "channel_fixture.h"

namespace qvj::test {
namespace {

constexpr uint32_t BIT_SAMPLE_POINT_ID = 0x17;

using Connect = ChannelTest;

// With no device open, the device error has to win over the null output pointer, and a valid
// pointer must still be zeroed on failure.
TEST_F(Connect, NeedsAnOpenDeviceBeforeItsPointer) {
    EXPECT_EQ(provider().PassThruConnect(1, CAN, 0, 500000, nullptr), ERR_INVALID_DEVICE_ID);
    EXPECT_EQ(lastError(), "Call PassThruOpen first");
    uint32_t id = 7;
    EXPECT_EQ(provider().PassThruConnect(1, CAN, 0, 500000, &id), ERR_INVALID_DEVICE_ID);
    EXPECT_EQ(id, 0u);
}

TEST_F(Connect, ValidatesItsArguments) {
    const uint32_t device = open(uid(0).c_str());
    struct Case {
        uint32_t protocol, flags, baud, status;
        const char* text;
    };
    // The last three rows surround the accepted bit rates, which are whole kbit/s from 1 to 65535:
    // 999 is below the minimum, 500500 is not a multiple of 1000, and 65536000 is 65536 kbit/s,
    // one more than 16 bits can hold.
    const Case cases[] = {
        {0x07, 0, 500000, ERR_INVALID_PROTOCOL_ID, "Protocol is not implemented"},
        {0x07, 0x200, 500000, ERR_INVALID_PROTOCOL_ID, "Protocol is not implemented"},  // protocol first
        {CAN, 0x200, 500000, ERR_INVALID_FLAGS, "Invalid connect flags"},
        {CAN, 0, 999, ERR_INVALID_BAUDRATE, "Invalid nominal bit rate"},
        {CAN, 0, 500500, ERR_INVALID_BAUDRATE, "Invalid nominal bit rate"},
        {CAN, 0, 65536000, ERR_INVALID_BAUDRATE, "Invalid nominal bit rate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The helper checks the status and that the channel ID came back as 0; the detail text is
        // compared here, before another provider call can replace it.
        connect(device, c.protocol, c.flags, c.baud, c.status);
        EXPECT_EQ(lastError(), c.text);
    }
    uint32_t* none = nullptr;
    EXPECT_EQ(provider().PassThruConnect(device, CAN, 0, 500000, none), ERR_NULL_PARAMETER);
    EXPECT_EQ(lastError(), "Missing channel ID output");
    // device_ only serves as a valid output pointer here, so the unknown device is the one thing
    // wrong with the call.
    EXPECT_EQ(provider().PassThruConnect(device + 50, CAN, 0, 500000, &device_), ERR_INVALID_DEVICE_ID);
    EXPECT_EQ(lastError(), "Unknown device");

    // The extremes pass the check; whether the adapter can run them is its own answer.
    for (uint32_t baud : {1000u, 65535000u}) {
        uint32_t id = 0;
        const uint32_t s = provider().PassThruConnect(device, CAN, 0x900, baud, &id);
        EXPECT_NE(s, ERR_INVALID_BAUDRATE) << baud;
        // A port holds one channel, so a successful connect must be undone or the next bit rate
        // would be answered with ERR_CHANNEL_IN_USE.
        if (s == STATUS_NOERROR) {
            ASSERT_EQ(provider().PassThruDisconnect(id), STATUS_NOERROR);
        }
    }
    // Shows that the flags 0x900 are accepted at an ordinary bit rate, and that none of the
    // rejected calls above left a channel on the port.
    const uint32_t channel = connect(device, CAN, 0x900, 500000);
    ASSERT_NE(channel, 0u);
}

TEST_F(Connect, OneChannelPerPortAndIdsFromOneCounter) {
    const uint32_t device = open(uid(0).c_str());
    const uint32_t channel = connect(device, CAN);
    // Devices and channels draw their IDs from the same counter, so the first channel after this
    // open gets the next number.
    EXPECT_EQ(channel, device + 1);
    // A different protocol makes no difference: the port itself is taken until its channel is
    // disconnected.
    connect(device, ISO15765, 0, 500000, ERR_CHANNEL_IN_USE);
    EXPECT_EQ(lastError(), "The selected physical port already has a channel");
    ASSERT_EQ(provider().PassThruDisconnect(channel), STATUS_NOERROR);
    // The ID died with the first disconnect, so repeating the call is an error and not a silent
    // success.
    EXPECT_EQ(provider().PassThruDisconnect(channel), ERR_INVALID_CHANNEL_ID);
    EXPECT_EQ(lastError(), "Unknown channel");
    EXPECT_NE(connect(device, ISO15765), 0u);
}

TEST_F(Connect, CanFdNeedsACanFdPort) {
    // Replaces the bench with a single adapter whose only port has no CAN FD, so the uid opened
    // below is the one given in this JSON.
    ASSERT_EQ(simulator().LoadBench(R"({"adapters":[{"uid":"00112233445566778899AABB","model":"QV CAN","serial":"S1",)"
                                    R"("firmware":[1,0,0,0],"vid":1,"pid":2,"ports":[{"number":1,"capabilities":2,"bus":"bus0"}]}]})"),
              0);
    const uint32_t device = open("00112233445566778899AABB:1");
    for (uint32_t protocol : {CAN_FD_PS, ISO15765_FD_PS, GM_CAN_FD, GM_ISO15765_FD}) {
        connect(device, protocol, 0, 500000, ERR_INVALID_PROTOCOL_ID);
        EXPECT_EQ(lastError(), "The selected physical port does not support CAN FD");
    }
    // Classic CAN still connects, so the four refusals were about the protocol and did not occupy
    // the port.
    EXPECT_NE(connect(device, CAN), 0u);
}

TEST_F(Connect, ProgramsTimingTerminationAndControllerState) {
    // The selection has to be stored before the open, which passes no name and so depends on it
    // for the port and the termination setting.
    setString("Selection", "v2;manual;" + uid(0) + ";1");  // termination on
    const uint32_t device = open(nullptr);
    const uint32_t channel = connect(device, CAN, 0, 250000);
    NativeBitTiming timing{};
    // The mode starts at 9, which is neither of the values expected below, so a call that left it
    // unwritten would be noticed.
    uint32_t terminal = 0, mode = 9;
    int32_t isOpen = 0;
    ASSERT_EQ(simulator().GetPortState(0, 1, &timing, &terminal, &mode, &isOpen), 0);
    // Connect takes bit/s while the adapter is programmed in kbit/s, so 250000 reads back as 250.
    // A classic CAN channel gets the same figure for its data rate.
    EXPECT_EQ(timing.nominalKbps, 250);
    EXPECT_EQ(timing.dataKbps, 250);
    EXPECT_EQ(timing.nominalSamplePercent, 75);
    EXPECT_EQ(timing.dataSamplePercent, 80);
    EXPECT_EQ(terminal, 120u);
    EXPECT_EQ(mode, 0u);  // pins fixed: on the bus
    ASSERT_EQ(provider().PassThruDisconnect(channel), STATUS_NOERROR);
    ASSERT_EQ(simulator().GetPortState(0, 1, &timing, &terminal, &mode, &isOpen), 0);
    EXPECT_EQ(mode, 1u);  // off the bus again

    const uint32_t ps = connect(device, CAN_PS);  // pins not yet set: held off the bus
    ASSERT_EQ(simulator().GetPortState(0, 1, &timing, &terminal, &mode, &isOpen), 0);
    EXPECT_EQ(mode, 1u);
    const PASSTHRU_MSG m = canMessage(CAN_PS, 0x123, {1});
    // A channel held off the bus must refuse to send at once, with a text that tells the
    // application what to configure.
    EXPECT_EQ(write(ps, m), ERR_CHANNEL_IN_USE);
    EXPECT_EQ(lastError(), "Configure the channel pins and bit rates before transmission");

    // The port has to be freed first, because the GM_CAN_FD connect below uses the same one.
    ASSERT_EQ(provider().PassThruDisconnect(ps), STATUS_NOERROR);
    connect(device, GM_CAN_FD);
    ASSERT_EQ(simulator().GetPortState(0, 1, &timing, &terminal, &mode, &isOpen), 0);
    EXPECT_EQ(timing.dataKbps, 5000);  // GM FD: ten times the nominal rate
}

TEST_F(Connect, ReadBackWithinTwoPointsIsAcceptedBeyondIsRolledBack) {
    const uint32_t device = open(uid(0).c_str());
    // Connect asks for a nominal sample point of 75 percent. The simulator now reports 74, one
    // point off and inside the tolerance; the 72 used further down is three points off and has to
    // be refused.
    NativeBitTiming quantised{500, 500, 74, 80, {}};
    ASSERT_EQ(simulator().SetReadBackTiming(0, 1, &quantised), 0);
    const uint32_t channel = connect(device, CAN);
    ASSERT_NE(channel, 0u);
    uint32_t samplePoint = 0;
    SCONFIG config{BIT_SAMPLE_POINT_ID, 0};
    // Packing puts the pointer directly behind the 4-byte count, at offset 4. With natural
    // alignment a 64-bit build would move it to offset 8.
    struct {
        uint32_t count;
        SCONFIG* elements;
    } __attribute__((packed)) list{1, &config};
    ASSERT_EQ(provider().PassThruIoctl(channel, GET_CONFIG, &list, nullptr), STATUS_NOERROR) << lastError();
    samplePoint = config.Value;
    EXPECT_EQ(samplePoint, 74u);  // a classic channel reports what the adapter took
    // The accepted channel must go before the second half, or the connect would fail on the
    // occupied port and never reach the timing comparison.
    ASSERT_EQ(provider().PassThruDisconnect(channel), STATUS_NOERROR);

    NativeBitTiming off{500, 500, 72, 80, {}};
    ASSERT_EQ(simulator().SetReadBackTiming(0, 1, &off), 0);
    connect(device, CAN, 0, 500000, ERR_INVALID_IOCTL_VALUE);
    EXPECT_EQ(lastError(), "Apply CAN configuration: QVAPI status 0x1000000");
    // Null takes the override away. With 72 percent still reported, the next connect would be
    // refused again and say nothing about the rollback.
    ASSERT_EQ(simulator().SetReadBackTiming(0, 1, nullptr), 0);
    EXPECT_NE(connect(device, CAN), 0u);  // the port was restored and is still usable
}

TEST_F(Connect, FailedRollbackLosesTheDevice) {
    const uint32_t device = open(uid(0).c_str());
    // The first set and the restoring set both fail: nothing proves the old timing is back.
    ASSERT_EQ(simulator().FailNext("QV_SetBitrate", 0x8000, 2), 0);
    connect(device, CAN, 0, 500000, ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(lastError(), "Configuration rollback failed; close and reopen");
    // The two armed failures are used up by now, so this refusal comes from the provider
    // remembering that the device is lost, not from the adapter.
    connect(device, CAN, 0, 500000, ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(lastError(), "Device connection was lost");
    // One buffer can serve all three version outputs because only the status is checked.
    char v[80];
    EXPECT_EQ(provider().PassThruReadVersion(device, v, v, v), ERR_DEVICE_NOT_CONNECTED);
}

TEST_F(Connect, NativeFailuresDuringConnect) {
    const uint32_t device = open(uid(0).c_str());
    // This read happens before the port is changed, so there is nothing to roll back. Although the
    // status is ERR_DEVICE_NOT_CONNECTED, the device stays usable: the next connect gets as far as
    // the timestamp.
    ASSERT_EQ(simulator().FailNext("QV_GetBitrate", 0x1400, 1), 0);
    connect(device, CAN, 0, 500000, ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(lastError(), "Read configuration before update: QVAPI status 0x1400");

    // The timestamp is read after the port was configured, so this failure also has to undo the
    // configuration, which the mode check below confirms.
    ASSERT_EQ(simulator().FailNext("QV_GetTimestamp", 0x10, 1), 0);
    connect(device, CAN, 0, 500000, ERR_TIMEOUT);
    EXPECT_EQ(lastError(), "Read initial timestamp: QVAPI status 0x10");
    NativeBitTiming timing{};
    uint32_t terminal = 0, mode = 0;
    int32_t isOpen = 0;
    ASSERT_EQ(simulator().GetPortState(0, 1, &timing, &terminal, &mode, &isOpen), 0);
    EXPECT_EQ(mode, 1u);  // rolled back off the bus
    EXPECT_NE(connect(device, CAN), 0u);  // the failed connect left no channel behind
}

TEST_F(Connect, DisconnectReportsClearFailuresButRemovesTheChannel) {
    const uint32_t device = open(uid(0).c_str());
    const uint32_t channel = connect(device, CAN);
    // The failed clear is reported to the caller, yet the channel is removed all the same.
    // Otherwise the port would stay occupied by a channel the application believes it has closed.
    ASSERT_EQ(simulator().FailNext("QV_ClearBuffer", 0x1C00, 1), 0);
    EXPECT_EQ(provider().PassThruDisconnect(channel), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(lastError(), "Disconnect: QVAPI status 0x1C00");
    EXPECT_EQ(provider().PassThruDisconnect(channel), ERR_INVALID_CHANNEL_ID);
    EXPECT_EQ(lastError(), "Unknown channel");
}

TEST_F(Connect, ClosingTheDeviceRemovesItsChannel) {
    const uint32_t device = open(uid(0).c_str());
    // A second device stays open so that the failing disconnect below can only mean that the
    // channel is gone, not that no device is open at all.
    open(uid(1).c_str());
    const uint32_t channel = connect(device, CAN);
    ASSERT_EQ(provider().PassThruClose(device), STATUS_NOERROR);
    // The device was closed by hand, so its entry is dropped from the list of open ones. It is the
    // first entry because it was opened first.
    opened_.erase(opened_.begin());
    EXPECT_EQ(provider().PassThruDisconnect(channel), ERR_INVALID_CHANNEL_ID);
    EXPECT_EQ(lastError(), "Unknown channel");
}

}  // namespace
}  // namespace qvj::test
