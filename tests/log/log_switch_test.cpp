/*
 * Checks the rule that file logging is on unless the settings hold a four-byte DWORD of zero. The
 * table cases hand a read result, type, size and value straight to the decision, so a failed read
 * can be tried without causing one. The store tests write real values under kSettingsPath and then
 * ask fileLogEnabled(), which has to find them itself. The settings tree is deleted before and
 * after each store test, so each starts from a missing key.
 */
#include "log_switch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform.h"

namespace qvj::diagnostic {
namespace {

using platform::StoreResult;

struct SwitchCase {
    const char* label;
    StoreResult result;
    uint32_t type;
    uint32_t size;
    uint32_t value;
    bool enabled;
};

class FileLogSwitchDecision : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(FileLogSwitchDecision, IsOffOnlyForADwordZero) {
    const SwitchCase& c = GetParam();
    EXPECT_EQ(fileLogEnabledFrom(c.result, c.type, c.size, c.value), c.enabled) << c.label;
}

// The value is 0 in every row except "dword 1" and "dword 2", so the last five rows can come out
// on only through their type, size or result.
INSTANTIATE_TEST_SUITE_P(
    Values, FileLogSwitchDecision,
    ::testing::Values(
        SwitchCase{"dword 0", StoreResult::Ok, platform::kTypeDword, 4, 0, false},
        SwitchCase{"dword 1", StoreResult::Ok, platform::kTypeDword, 4, 1, true},
        SwitchCase{"dword 2", StoreResult::Ok, platform::kTypeDword, 4, 2, true},
        SwitchCase{"string", StoreResult::Ok, platform::kTypeString, 4, 0, true},
        SwitchCase{"dword of 2 bytes", StoreResult::Ok, platform::kTypeDword, 2, 0, true},
        SwitchCase{"missing", StoreResult::Missing, 0, 0, 0, true},
        SwitchCase{"too long", StoreResult::MoreData, platform::kTypeDword, 8, 0, true},
        SwitchCase{"error", StoreResult::Error, platform::kTypeDword, 4, 0, true}));

// The same through the settings store.
class FileLogSwitchStore : public ::testing::Test {
  protected:
    void SetUp() override { (void)platform::deleteSettingsTree(kSettingsPath); }
    void TearDown() override { (void)platform::deleteSettingsTree(kSettingsPath); }

    // A failed ASSERT leaves only this helper; the calling test runs on.
    void store(uint32_t type, const std::vector<unsigned char>& bytes) {
        platform::SettingsKey key;
        ASSERT_EQ(platform::SettingsKey::createForWrite(kSettingsPath, key), StoreResult::Ok);
        ASSERT_EQ(key.setValue(kFileLogEnabledValue, type, bytes.data(),
                               static_cast<uint32_t>(bytes.size())),
                  StoreResult::Ok);
    }
};

TEST_F(FileLogSwitchStore, MissingKeyOrValueIsOn) {
    EXPECT_TRUE(fileLogEnabled());
    store(platform::kTypeDword, {1, 0, 0, 0});
    // The key now exists and only its value goes, which is the second way to be missing.
    platform::SettingsKey key;
    ASSERT_EQ(platform::SettingsKey::createForWrite(kSettingsPath, key), StoreResult::Ok);
    ASSERT_EQ(key.deleteValue(kFileLogEnabledValue), StoreResult::Ok);
    EXPECT_TRUE(fileLogEnabled());
}

TEST_F(FileLogSwitchStore, DwordZeroIsOff) {
    store(platform::kTypeDword, {0, 0, 0, 0});
    EXPECT_FALSE(fileLogEnabled());
    // Read as little-endian this is 256: a check of the first byte alone would wrongly switch
    // logging off.
    store(platform::kTypeDword, {0, 1, 0, 0});
    EXPECT_TRUE(fileLogEnabled());
}

TEST_F(FileLogSwitchStore, OtherShapesOfZeroAreOn) {
    store(platform::kTypeString, {'0', 0});
    EXPECT_TRUE(fileLogEnabled());
    store(11 /* REG_QWORD */, {0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_TRUE(fileLogEnabled());
    store(platform::kTypeDword, {0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_TRUE(fileLogEnabled());
}

}  // namespace
}  // namespace qvj::diagnostic
