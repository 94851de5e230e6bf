// Records as a 32-bit application's own header declares them, with the
// compiler's default packing (no #pragma pack): on 32-bit x86 that layout is
// the provider's, so such an application's lists and message arrays work as
// they are. The records below are the application's, not include/j2534's.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "channel_fixture.h"
#include "configuration.h"

namespace qvj::test {
namespace {

namespace app {
struct SCONFIG {
    unsigned long Parameter;
    unsigned long Value;
};
// With 4-byte longs and pointers there is no gap and the list takes 8 bytes. An 8-byte pointer
// would be aligned to byte 8, with padding after the count.
struct SCONFIG_LIST {
    unsigned long NumOfParams;
    SCONFIG* ConfigPtr;
};
struct SPARAM {
    unsigned long Parameter;
    unsigned long Value;
    unsigned long Supported;
};
struct SPARAM_LIST {
    unsigned long NumOfParams;
    SPARAM* SParamPtr;
};
struct SBYTE_ARRAY {
    unsigned long NumOfBytes;
    unsigned char* BytePtr;
};
// With 4-byte longs the six fields take 24 bytes and the data 4128, which makes 4152. That is a
// multiple of 4, so no padding is added at the end.
struct PASSTHRU_MSG {
    unsigned long ProtocolID;
    unsigned long RxStatus;
    unsigned long TxFlags;
    unsigned long Timestamp;
    unsigned long DataSize;
    unsigned long ExtraDataIndex;
    unsigned char Data[4128];
};
}  // namespace app

#if defined(_WIN32) && !defined(_WIN64)
// The 32-bit caller's layout, and the provider's the same.
static_assert(sizeof(app::SCONFIG_LIST) == 8 && offsetof(app::SCONFIG_LIST, ConfigPtr) == 4);
static_assert(sizeof(app::SPARAM_LIST) == 8 && offsetof(app::SPARAM_LIST, SParamPtr) == 4);
static_assert(sizeof(app::SBYTE_ARRAY) == 8 && offsetof(app::SBYTE_ARRAY, BytePtr) == 4);
// Comparing with the provider's own types makes a packing change on either side fail the build.
static_assert(sizeof(j2534::SCONFIG_LIST) == sizeof(app::SCONFIG_LIST) &&
              offsetof(j2534::SCONFIG_LIST, ConfigPtr) == offsetof(app::SCONFIG_LIST, ConfigPtr));
static_assert(sizeof(j2534::SPARAM_LIST) == sizeof(app::SPARAM_LIST) &&
              offsetof(j2534::SPARAM_LIST, SParamPtr) == offsetof(app::SPARAM_LIST, SParamPtr));
static_assert(sizeof(j2534::SBYTE_ARRAY) == sizeof(app::SBYTE_ARRAY) &&
              offsetof(j2534::SBYTE_ARRAY, BytePtr) == offsetof(app::SBYTE_ARRAY, BytePtr));
// The element sizes are the array strides: a difference here would spoil every element after the
// first.
static_assert(sizeof(app::SCONFIG) == 8 && sizeof(app::SPARAM) == 12);
static_assert(sizeof(app::PASSTHRU_MSG) == 4152 && sizeof(j2534::PASSTHRU_MSG) == 4152);
static_assert(offsetof(app::PASSTHRU_MSG, RxStatus) == 4 && offsetof(app::PASSTHRU_MSG, TxFlags) == 8 &&
              offsetof(app::PASSTHRU_MSG, Timestamp) == 12 && offsetof(app::PASSTHRU_MSG, DataSize) == 16 &&
              offsetof(app::PASSTHRU_MSG, ExtraDataIndex) == 20 && offsetof(app::PASSTHRU_MSG, Data) == 24);
static_assert(offsetof(j2534::PASSTHRU_MSG, DataSize) == 16 && offsetof(j2534::PASSTHRU_MSG, Data) == 24);
constexpr bool kCallerPackingIsOurs = true;
#else
// Both tests then skip at run time, but their bodies are still compiled on every platform.
constexpr bool kCallerPackingIsOurs = false;
#endif

constexpr const char* kNot32 =
    "a 64-bit caller's default packing puts the list pointer at byte 8, which is refused (docs/client.md, 'For client "
    "authors'); that is tested with the list header tests";

using CallerLayout = ChannelTest;

TEST_F(CallerLayout, ConfigListsOfTheApplicationsOwnHeader) {
    if (!kCallerPackingIsOurs) GTEST_SKIP() << kNot32;
    const uint32_t device = open(uid(0).c_str());
    const uint32_t channel = connect(device, CAN, 0, 250000);
    app::SCONFIG set[1] = {{LOOPBACK, 1}};
    app::SCONFIG_LIST setList{1, set};
    ASSERT_EQ(provider().PassThruIoctl(channel, SET_CONFIG, &setList, nullptr), STATUS_NOERROR) << lastError();
    // Both values start at 0, which neither expected answer equals, so a pass proves that the
    // provider wrote into Value.
    app::SCONFIG get[2] = {{DATA_RATE, 0}, {LOOPBACK, 0}};
    app::SCONFIG_LIST getList{2, get};
    ASSERT_EQ(provider().PassThruIoctl(channel, GET_CONFIG, &getList, nullptr), STATUS_NOERROR) << lastError();
    EXPECT_EQ(get[0].Value, 250000u);
    EXPECT_EQ(get[1].Value, 1u);

    // Supported starts at 9, so the expected 1 cannot be a leftover. The second element's Value is
    // found only if the 12-byte stride is right.
    app::SPARAM info[2] = {{1, 0, 9}, {0x4C, 0, 9}};  // serial number, CAN FD capable
    app::SPARAM_LIST infoList{2, info};
    ASSERT_EQ(provider().PassThruIoctl(device, 0x800C /* GET_DEVICE_INFO */, &infoList, nullptr), STATUS_NOERROR)
        << lastError();
    EXPECT_EQ(info[0].Supported, 1u);
    EXPECT_EQ(info[1].Value, 1u);
}

// Messages written from and read into the application's arrays: each element
// where the provider puts it, the 4152-byte stride kept.
TEST_F(CallerLayout, MessageArraysOfTheApplicationsOwnHeader) {
    if (!kCallerPackingIsOurs) GTEST_SKIP() << kNot32;
    openBoth();
    const uint32_t channel = connect(device_);
    const uint32_t peer = connect(peerDevice_);
    // A J2534 channel receives no messages until a pass filter is set, so this must come before
    // the write.
    passAll(peer);
    app::PASSTHRU_MSG out[3]{};
    for (uint32_t i = 0; i < 3; ++i) {
        out[i].ProtocolID = CAN;
        // Four identifier bytes and 1 + i data bytes, giving sizes 5, 6 and 7, so that swapped
        // elements would be noticed.
        out[i].DataSize = 4 + 1 + i;
        // The identifier is stored with its high byte first: 00 00 01 20 is 0x120.
        out[i].Data[2] = 0x01;
        out[i].Data[3] = static_cast<unsigned char>(0x20 + i);  // identifier 0x120 + i
        std::memset(out[i].Data + 4, 0xA0 + i, 1 + i);
    }
    // In and out: the number of messages offered, then the number accepted.
    uint32_t count = 3;
    ASSERT_EQ(provider().PassThruWriteMsgs(channel, reinterpret_cast<const PASSTHRU_MSG*>(out), &count, 2000),
              STATUS_NOERROR)
        << lastError();
    ASSERT_EQ(count, 3u);

    app::PASSTHRU_MSG in[4]{};
    uint32_t got = 0;
    // The messages may arrive over several reads, so each round appends behind those already
    // received. At 200 ms a round, the wait ends after about 10 seconds.
    for (int round = 0; round < 50 && got < 3; ++round) {
        // Asks only for what is still missing. If the first read brings 2, the next one asks for 1
        // and stores it at in[2].
        uint32_t n = 3 - got;
        const uint32_t s = provider().PassThruReadMsgs(peer, reinterpret_cast<PASSTHRU_MSG*>(in + got), &n, 200);
        // An empty buffer or a timeout is no failure here, as n still tells how many messages
        // came.
        ASSERT_TRUE(s == STATUS_NOERROR || s == ERR_BUFFER_EMPTY || s == ERR_TIMEOUT) << s << " " << lastError();
        got += n;
    }
    ASSERT_EQ(got, 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(in[i].ProtocolID, CAN) << i;
        EXPECT_EQ(in[i].DataSize, 5 + i) << i;
        EXPECT_EQ(in[i].Data[3], 0x20 + i) << i;
        // The last data byte of each message: for i = 2 the data lies in bytes 4 to 6, and Data[6]
        // holds 0xA2.
        EXPECT_EQ(in[i].Data[4 + i], 0xA0 + i) << i;
    }
    // The fourth element was zeroed and never asked for, so a wrong stride or an overlong write
    // would show here.
    EXPECT_EQ(in[3].DataSize, 0u) << "nothing written past the count";
}

}  // namespace
}  // namespace qvj::test
