/*
 * Checks the text form of channel UIDs and the listing of an adapter's ports. The UID tests call
 * the validator and the formatter directly. The listing tests put a scripted function into a
 * NativeApi, let one global script decide what it reports, and then look at the channels returned
 * and at the calls the script recorded. The fixture clears that script before each test, because
 * the object outlives them.
 */
#include "channel_info.h"

#include <gtest/gtest.h>

#include <cstring>

namespace qvj {
namespace {

TEST(ChannelUid, Syntax) {
    const std::pair<std::string, bool> cases[] = {
        {"0123456789ABCDEF01234567:1", true},      {"0123456789ABCDEF01234567:0", true},
        {"0123456789ABCDEF01234567:65535", true},  {"0123456789ABCDEF01234567:65536", false},
        {"0123456789ABCDEF01234567:01", false},    {"0123456789abcdef01234567:1", false},
        {"0123456789ABCDEF01234567:", false},      {"0123456789ABCDEF0123456:12", false},
        {"0123456789ABCDEF01234567;1", false},     {"0123456789ABCDEF01234567:1a", false},
        {"0123456789ABCDEF01234567:123456", false}, {"0123456789ABCDEF01234567:99999", false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(isValidChannelUid(text), valid) << text;
}

TEST(ChannelUid, TextFromPortRecord) {
    ChannelInfo info{};
    const uint8_t uid[12] = {0x00, 0x01, 0xAB, 0xCD, 0xEF, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0xFF};
    std::memcpy(info.deviceUid, uid, sizeof uid);
    info.port = 12;
    EXPECT_EQ(channelUidText(info), "0001ABCDEF102030405060FF:12");
    info.port = 65535;
    EXPECT_TRUE(isValidChannelUid(channelUidText(info)));
}

// A QV_Enumerate that behaves as the test says.
struct EnumerateScript {
    int32_t ports = 0;           // ports the adapter has
    int32_t reportCount = -99;   // when not -99: the count written back
    QvStatus status = 0;
    uint16_t capabilities = kCapCan;
    int calls = 0;
    int32_t lastRoom = 0;
};
EnumerateScript script;

QvStatus QVAPI_CALL scriptedEnumerate(ChannelInfo* infos, int32_t* count) {
    ++script.calls;
    script.lastRoom = *count;
    // A failing call leaves both the array and the count untouched, so the status is all the
    // caller has to go by.
    if (script.status != 0) return script.status;
    const int32_t n = std::min(*count, script.ports);
    for (int32_t i = 0; i < n; ++i) {
        infos[i] = ChannelInfo{};
        infos[i].port = static_cast<uint16_t>(i + 1);
        // Marks every third entry as excluded: indexes 2, 5, 8 and so on, which are ports 3, 6, 9.
        infos[i].capabilities = (i % 3 == 2) ? uint16_t(script.capabilities | kCapExcluded) : script.capabilities;
    }
    *count = script.reportCount != -99 ? script.reportCount : n;
    return 0;
}

class Enumerate : public ::testing::Test {
protected:
    void SetUp() override {
        script = {};
        api.QV_Enumerate = &scriptedEnumerate;
    }
    NativeApi api;
    std::vector<ChannelInfo> out;
};

TEST_F(Enumerate, KeepsCanPortsInOrderAndSkipsExcluded) {
    script.ports = 5;  // ports 3 is excluded (0xC000)
    ASSERT_EQ(enumerateChannels(api, out), 0u);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].port, 1);
    EXPECT_EQ(out[2].port, 4);
    EXPECT_EQ(script.lastRoom, kEnumerateFirstRoom);

    script.capabilities = 0x0001;  // neither CAN nor CAN FD
    ASSERT_EQ(enumerateChannels(api, out), 0u);
    EXPECT_TRUE(out.empty());
}

TEST_F(Enumerate, GrowsTheRoomWhenFull) {
    script.ports = 70;
    ASSERT_EQ(enumerateChannels(api, out), 0u);
    // A count equal to the room may hide more ports, so 32 of 32 and 64 of 64 each lead to another
    // call with double the room; 70 of 128 ends it. Of the 70, indexes 2 to 68 in steps of three
    // are excluded, 23 in all, which leaves 47.
    EXPECT_EQ(script.calls, 3);  // 32, 64, 128
    EXPECT_EQ(script.lastRoom, 128);
    EXPECT_EQ(out.size(), 70u - 70u / 3u);
}

TEST_F(Enumerate, OddCountsAndStatuses) {
    script.ports = 2;
    script.reportCount = -1;
    EXPECT_EQ(enumerateChannels(api, out), kQvBadCount);
    // One more than the room offered claims an entry that was not written, so it is refused like a
    // negative count.
    script.reportCount = kEnumerateFirstRoom + 1;
    EXPECT_EQ(enumerateChannels(api, out), kQvBadCount);
    EXPECT_TRUE(out.empty());
    script.reportCount = -99;
    script.status = 0x1400;
    EXPECT_EQ(enumerateChannels(api, out), 0x1400u);
    EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace qvj
