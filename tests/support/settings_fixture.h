// Direct access to the settings store for tests: values of any type and size.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform.h"

namespace qvj::test {

inline constexpr const char* kTestKeyPath = "Software\\QUARVIS\\J2534";

inline void clearSettings() { (void)platform::deleteSettingsTree(kTestKeyPath); }

// Type and size reach the store as given, so a test can write malformed values. An ASSERT failure
// returns from this helper only; the calling test runs on.
inline void setRaw(const char* name, uint32_t type, const void* data, uint32_t size) {
    platform::SettingsKey key;
    ASSERT_EQ(platform::SettingsKey::createForWrite(kTestKeyPath, key), platform::StoreResult::Ok);
    ASSERT_EQ(key.setValue(name, type, data, size), platform::StoreResult::Ok);
}

// The size counts the terminating NUL: "v2;auto;0" has 9 characters and is stored as 10 bytes.
inline void setString(const char* name, const std::string& text) {
    setRaw(name, platform::kTypeString, text.c_str(), static_cast<uint32_t>(text.size() + 1));
}

inline void setDword(const char* name, uint32_t value) {
    // Lowest byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
    const uint8_t bytes[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    setRaw(name, platform::kTypeDword, bytes, 4);
}

inline std::string readString(const char* name) {
    platform::SettingsKey key;
    if (platform::SettingsKey::openForQuery(kTestKeyPath, key) != platform::StoreResult::Ok) return "<no key>";
    // Zero-filled, and the query is offered one byte less, so up to 511 bytes of value stay
    // terminated.
    char buffer[512] = {};
    uint32_t type = 0, size = 0;
    if (key.query(name, buffer, sizeof buffer - 1, type, size) != platform::StoreResult::Ok) return "<no value>";
    return std::string(buffer);
}

// Clears the store before and after each test.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override { clearSettings(); }
    void TearDown() override { clearSettings(); }
};

}  // namespace qvj::test
