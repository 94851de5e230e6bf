/*
 * Checks the provider's shared groundwork: turning native statuses into J2534 ones, the error
 * text, id allocation and the trace switch. The error text belongs to a thread, while the trace
 * state belongs to the process and outlives a test. The trace tests therefore run on a fixture
 * that resets it on both sides, and a changed setting counts only after readTraceSwitch().
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "failure.h"
#include "j2534/j2534.h"
#include "provider.h"
#include "settings_fixture.h"
#include "trace.h"

namespace qvj {
namespace {

using namespace j2534;

TEST(NativeStatus, Mapping) {
    // Whole values are matched before single bits. 0x400 alone means in use, but 0x401 matches no
    // whole value and its lowest bit gives ERR_BUFFER_FULL; 0x600 has no bit that maps, so it ends
    // as ERR_FAILED.
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0, STATUS_NOERROR},
        {0x400, ERR_DEVICE_IN_USE},
        {0x1400, ERR_DEVICE_NOT_CONNECTED},
        {0x1C00, ERR_DEVICE_NOT_CONNECTED},
        {0x1800, ERR_DEVICE_NOT_CONNECTED},
        {0x200, ERR_DEVICE_NOT_CONNECTED},
        {0x4000000, ERR_DEVICE_NOT_CONNECTED},
        {0x201, ERR_BUFFER_FULL},  // exact values first: 0x200 with another bit falls to the bits
        {0x80, ERR_BUFFER_FULL},
        {0x10, ERR_TIMEOUT},
        {0x80000, ERR_TIMEOUT},
        {0x40, ERR_BUFFER_OVERFLOW},
        {0x2000, ERR_EXCEEDED_LIMIT},
        {0x8000000, ERR_NOT_SUPPORTED},
        {0x8000, ERR_INVALID_IOCTL_VALUE},
        {0x1000000, ERR_INVALID_IOCTL_VALUE},
        {0x20000, ERR_FAILED},
        {0x401, ERR_BUFFER_FULL},
        {0x600, ERR_FAILED},
        {0x20, ERR_FAILED},
    };
    for (const auto& [native, status] : cases) EXPECT_EQ(mapNativeStatus(native), status) << std::hex << native;
}

TEST(LastError, PerThreadTruncatedAndKeptOnSuccess) {
    // A fresh thread is used because this one may already carry a text from an earlier test.
    std::thread([] { EXPECT_STREQ(lastErrorText(), "No error"); }).join();

    EXPECT_EQ(failCall(ERR_FAILED, "first failure"), ERR_FAILED);
    std::thread([] {
        failCall(ERR_TIMEOUT, "other thread");
        EXPECT_STREQ(lastErrorText(), "other thread");
    }).join();
    EXPECT_STREQ(lastErrorText(), "first failure");

    // 79 characters and the terminator fill the 80 bytes that J2534 callers provide for the text.
    const std::string longText(100, 'x');
    failCall(ERR_FAILED, longText.c_str());
    EXPECT_EQ(std::string(lastErrorText()), std::string(79, 'x'));

    EXPECT_EQ(failNative(0x1400, "Open"), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_STREQ(lastErrorText(), "Open: QVAPI status 0x1400");
    EXPECT_EQ(failNative(0x30000000, "Enumerate first selection"), ERR_FAILED);
    EXPECT_STREQ(lastErrorText(), "Enumerate first selection: QVAPI status 0x30000000");
}

TEST(Ids, OneCounterNeverReused) {
    Provider p;
    EXPECT_EQ(allocateId(p), 1u);
    EXPECT_EQ(allocateId(p), 2u);
    // 0xFFFFFFFE is the last id given out. The counter then rests at 0xFFFFFFFF and does not wrap,
    // since wrapping would hand out 1 again.
    p.nextId = 0xFFFFFFFEu;
    EXPECT_EQ(allocateId(p), 0xFFFFFFFEu);
    EXPECT_EQ(allocateId(p), 0u);  // exhausted, and stays so
    EXPECT_EQ(allocateId(p), 0u);
    EXPECT_EQ(p.nextId, 0xFFFFFFFFu);
}

class TraceSwitch : public test::SettingsTest {
protected:
    void SetUp() override {
        SettingsTest::SetUp();
        resetTraceStateForTest();
    }
    void TearDown() override {
        resetTraceStateForTest();
        SettingsTest::TearDown();
    }
};

TEST_F(TraceSwitch, OnOnlyForDwordOne) {
    readTraceSwitch();
    EXPECT_FALSE(traceSwitchOn());  // missing
    test::setDword("TraceEnabled", 1);
    readTraceSwitch();
    EXPECT_TRUE(traceSwitchOn());
    test::setDword("TraceEnabled", 2);
    readTraceSwitch();
    EXPECT_FALSE(traceSwitchOn());
    // The right digit in the wrong type does not count, and neither does a DWORD value of 8 bytes,
    // even though its first four read as 1.
    test::setString("TraceEnabled", "1");
    readTraceSwitch();
    EXPECT_FALSE(traceSwitchOn());
    const uint8_t eight[8] = {1};
    test::setRaw("TraceEnabled", platform::kTypeDword, eight, 8);
    readTraceSwitch();
    EXPECT_FALSE(traceSwitchOn());
}

TEST_F(TraceSwitch, LinesAreCappedPerProcess) {
    test::setDword("TraceEnabled", 1);
    readTraceSwitch();
    for (uint32_t i = 0; i < kTraceLineCap; ++i) ASSERT_TRUE(takeTraceLine()) << i;
    EXPECT_FALSE(takeTraceLine());  // the 513th
    // Reading the setting again must not refill the allowance; only the fixture's reset does.
    readTraceSwitch();
    EXPECT_FALSE(takeTraceLine());  // never reset
}

}  // namespace
}  // namespace qvj
