// The dialog's language: the command-line switch first, then the ETAS
// "Language" value in the current user's and the machine's keys.
#include "ui_language.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "tool_io.h"

namespace qvj::test {
namespace {

using namespace tool;
using platform::RegistryRoot;
using platform::RegistryView;

// The switch is found as plain text anywhere in the tail, without splitting it into arguments,
// which is why the quoted and the prefixed rows match. Case and spacing have to be exact.
TEST(ToolUiLanguage, CommandLineSwitchAnywhereInTheTail) {
    const std::pair<std::u16string, std::optional<uint16_t>> cases[] = {
        {u"", std::nullopt},
        {u"--language=en", kLanguageEnglish},
        {u"--language=zh", kLanguageChinese},
        {u"x --language=zhx", kLanguageChinese},  // also as the start of a longer argument
        {u"\"a--language=zh\"", kLanguageChinese},
        {u"--language=zh --language=en", kLanguageEnglish},  // English is looked for first
        {u"--LANGUAGE=zh", std::nullopt},
        {u"--language=de", std::nullopt},
        {u"--language= zh", std::nullopt},
    };
    for (const auto& [tail, language] : cases) EXPECT_EQ(languageFromTail(tail), language);
}

// The bytes a REG_SZ holds for a text: UTF-16LE with its NUL.
std::vector<unsigned char> regSz(std::u16string_view text, bool terminated = true) {
    std::vector<unsigned char> bytes;
    // Splits each unit by hand, low byte first, so the bytes do not depend on the machine's own
    // order: C, 0x0043, is stored as 43 00.
    for (char16_t c : text) {
        bytes.push_back(static_cast<unsigned char>(c & 0xFF));
        bytes.push_back(static_cast<unsigned char>(c >> 8));
    }
    if (terminated) bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

// Decodes a value as if it had just been read from the registry. The size is separate from the
// bytes so that a case can claim a length the data does not have; the default 0xFFFFFFFF means the
// real length.
std::optional<uint16_t> decode(uint32_t type, const std::vector<unsigned char>& stored,
                               uint32_t size = 0xFFFFFFFF) {
    unsigned char buffer[kEtasValueBytes] = {};
    // The copy is clipped to the buffer, and whatever it does not reach stays zero.
    std::memcpy(buffer, stored.data(), std::min<size_t>(stored.size(), sizeof buffer));
    return languageFromEtasValue(type, buffer,
                                 size == 0xFFFFFFFF ? static_cast<uint32_t>(stored.size()) : size);
}

TEST(ToolUiLanguage, EtasValueCountsOnlyWhenWellFormed) {
    // The name only labels a failure. Each rejected row breaks one condition: the text, the type,
    // the terminator or the length.
    const struct {
        const char* name;
        uint32_t type;
        std::vector<unsigned char> bytes;
        std::optional<uint16_t> language;
    } cases[] = {
        {"Chinese", 1, regSz(u"Chinese"), kLanguageChinese},
        {"chinese", 1, regSz(u"chinese"), kLanguageChinese},
        {"English", 1, regSz(u"English"), kLanguageEnglish},
        {"german", 1, regSz(u"german"), kLanguageEnglish},
        {"FRENCH", 1, regSz(u"FRENCH"), kLanguageEnglish},
        {"Japanese", 1, regSz(u"Japanese"), kLanguageEnglish},
        {"Klingon", 1, regSz(u"Klingon"), std::nullopt},
        {"Chinese2", 1, regSz(u"Chinese2"), std::nullopt},
        {"REG_EXPAND_SZ", 2, regSz(u"Chinese"), std::nullopt},
        {"no NUL", 1, regSz(u"Chinese", false), std::nullopt},
        {"empty text", 1, regSz(u""), std::nullopt},
        {"one byte", 1, {0}, std::nullopt},
        {"63 characters", 1, regSz(std::u16string(63, u'x')), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.type, c.bytes), c.language) << c.name;
    EXPECT_EQ(decode(1, regSz(u"Chinese"), 130), std::nullopt);  // larger than the buffer
    // The size decides which character must be the NUL.
    std::vector<unsigned char> padded = regSz(u"Chinese");
    // Chinese with its NUL takes 16 bytes, and four more make ten characters. The last one, number
    // 9, is a NUL, and the text still ends at the first.
    padded.insert(padded.end(), {0, 0, 0, 0});
    EXPECT_EQ(decode(1, padded), kLanguageChinese);
    EXPECT_EQ(decode(1, regSz(u"Chinese"), 17),
              kLanguageChinese);  // odd size: character 7 is the NUL
}

// Each test starts and ends with no ETAS key in either root or registry view, so a value from one
// test cannot decide the language in another.
class ToolEtasLanguage : public ::testing::Test {
  protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear() {
        // Removes the whole Software\ETAS tree, not just the language value. The result is dropped
        // because the key is often absent, and that is no failure.
        for (auto root : {RegistryRoot::CurrentUser, RegistryRoot::LocalMachine})
            for (auto view : {RegistryView::Bits64, RegistryView::Bits32})
                (void)platform::deleteRegistryTree(root, view, "Software\\ETAS");
    }
    // ASSERT_EQ returns from this helper only. After a failed write the calling test is marked as
    // failed but keeps running. Type 1 is REG_SZ; another type makes a value that has to be passed
    // over.
    static void store(RegistryRoot root, RegistryView view, std::u16string_view text,
                      uint32_t type = 1) {
        const auto bytes = regSz(text);
        ASSERT_EQ(platform::writeRegistryValue(root, view, kEtasKeyPath, kEtasLanguageValue, type,
                                               bytes.data(), static_cast<uint32_t>(bytes.size())),
                  platform::StoreResult::Ok);
    }
};

// Values are added from the place searched last to the one searched first and none is removed, so
// each changed answer proves that the new place takes precedence: the machine's 32-bit view, its
// 64-bit view, then the current user.
TEST_F(ToolEtasLanguage, FirstValueNamingAKnownLanguageWins) {
    EXPECT_EQ(etasLanguage(), std::nullopt);

    store(RegistryRoot::LocalMachine, RegistryView::Bits32, u"CHINESE");
    EXPECT_EQ(etasLanguage(), kLanguageChinese);

    store(RegistryRoot::LocalMachine, RegistryView::Bits64, u"german");
    EXPECT_EQ(etasLanguage(), kLanguageEnglish);

    store(RegistryRoot::CurrentUser, RegistryView::Bits64, u"Chinese");
    EXPECT_EQ(etasLanguage(), kLanguageChinese);
}

// The two earlier places hold an unknown name and a wrong type. Reaching Japanese in the last one
// shows that a bad value does not end the search.
TEST_F(ToolEtasLanguage, UnknownOrMalformedValuesArePassedOver) {
    store(RegistryRoot::CurrentUser, RegistryView::Bits64, u"Klingon");
    store(RegistryRoot::LocalMachine, RegistryView::Bits64, u"Chinese", 2);  // not REG_SZ
    store(RegistryRoot::LocalMachine, RegistryView::Bits32, u"Japanese");
    EXPECT_EQ(etasLanguage(), kLanguageEnglish);

    // Replaces the Japanese value, the only usable one, so the search now runs out. 80 characters
    // and the NUL take 162 bytes.
    store(RegistryRoot::LocalMachine, RegistryView::Bits32, std::u16string(80, u'x'));  // too long
    EXPECT_EQ(etasLanguage(), std::nullopt);
}

TEST_F(ToolEtasLanguage, SwitchBeatsTheSettingAndBecomesTheThreadLanguage) {
    store(RegistryRoot::CurrentUser, RegistryView::Bits64, u"Chinese");
    std::optional<uint16_t> chosen;
    // Filled inside the thread that made the choice, since the test's own thread would not see it.
    // Joining before the comparison makes the captured variables complete.
    std::optional<uint16_t> seen;
    // A fresh thread: the choice belongs to the thread that made it.
    std::thread([&] {
        chosen = selectUiLanguage(u"--language=en");
        seen = platform::chosenThreadUiLanguage();
    }).join();
    EXPECT_EQ(chosen, kLanguageEnglish);
    EXPECT_EQ(seen, kLanguageEnglish);

    // The same setting with no switch: Chinese was stored all along, and only the switch kept it
    // from being chosen above.
    std::thread([&] {
        chosen = selectUiLanguage(u"");
        seen = platform::chosenThreadUiLanguage();
    }).join();
    EXPECT_EQ(chosen, kLanguageChinese);
    EXPECT_EQ(seen, kLanguageChinese);

    // Without this the stored Chinese would still be there to answer for the unknown switch, and
    // the case with no choice at all could not be seen.
    clear();
    std::thread([&] {
        chosen = selectUiLanguage(u"--language=fr");
        seen = platform::chosenThreadUiLanguage();
    }).join();
    EXPECT_EQ(chosen, std::nullopt);
    EXPECT_EQ(seen, std::nullopt);  // nothing set: the system's choice stands
}

}  // namespace
}  // namespace qvj::test
