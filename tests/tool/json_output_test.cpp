// The JSON texts of --enumerate-json and the strict UTF-8 check behind them.
#include "json_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "utf8.h"

namespace qvj::test {
namespace {

using namespace tool;

// The second argument bounds a fixed-size field: the text ends at the first NUL or after `max`
// bytes, whichever comes first. So "abcdef" with 3 gives abc, and the five bytes ab, NUL, cd give
// only ab.
TEST(ToolJsonString, EscapesOnlyQuoteBackslashAndControlBytes) {
    const struct {
        std::string in;
        size_t max;
        std::string out;
    } cases[] = {
        {"plain", 64, "\"plain\""},
        {"a\"b\\c", 64, "\"a\\\"b\\\\c\""},
        {"\t\n\x01\x1F", 64, "\"\\u0009\\u000A\\u0001\\u001F\""},
        {"\x7F \xCE\xA9 \xE4\xB8\xAD", 64, "\"\x7F \xCE\xA9 \xE4\xB8\xAD\""},
        {"\x80\xFF", 64, "\"\x80\xFF\""},  // copied as they are; the caller checks UTF-8
        {"", 64, "\"\""},
        {"abcdef", 3, "\"abc\""},
        {std::string("ab\0cd", 5), 5, "\"ab\""},
    };
    // In most rows `max` is larger than the string, so the reader has to stop at the NUL that
    // std::string keeps behind its text.
    for (const auto& c : cases) EXPECT_EQ(jsonString(c.in.data(), c.max), c.out) << c.in;
}

TEST(ToolUtf8, StrictCheck) {
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"ASCII", true},
        {"\xCE\xA9", true},          // U+03A9
        {"\xE4\xB8\xAD", true},      // U+4E2D
        {"\xF0\x9F\x98\x80", true},  // U+1F600
        {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
        {"\x80", false},             // stray continuation byte
        {"A\xBF", false},
        {"\xC3", false},  // cut short
        {"\xE4\xB8", false},
        {"\xC0\xAF", false},  // overlong
        {"\xE0\x80\xAF", false},
        {"\xF0\x80\x80\xAF", false},
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\xFF", false},
        {"\xC3\x28", false},  // lead without continuation
    };
    // Each row runs through both the check and the conversion, so the two cannot come to disagree
    // about what is valid.
    for (const auto& [bytes, valid] : cases) {
        EXPECT_EQ(isStrictUtf8(bytes), valid) << testing::PrintToString(bytes);
        // Starts non-empty so that a rejected input is seen to clear the output, not merely to
        // leave it alone.
        std::u16string wide = u"x";
        EXPECT_EQ(utf8ToUtf16(bytes, wide), valid);
        if (!valid) {
            EXPECT_TRUE(wide.empty());
        }
    }
    std::u16string wide;
    // Mixes sequences of one, two and four bytes. The last becomes a surrogate pair, so the seven
    // bytes turn into four UTF-16 units.
    ASSERT_TRUE(utf8ToUtf16("a\xCE\xA9\xF0\x9F\x98\x80", wide));
    EXPECT_EQ(wide, u"a\u03A9\U0001F600");
}

TEST(ToolErrorObjects, AreOneCompactLine) {
    EXPECT_EQ(errorMessageObject("Cannot parse command line"),
              "{\"status\":\"error\",\"message\":\"Cannot parse command line\"}\n");
    EXPECT_EQ(errorMessageObject("say \"x\""),
              "{\"status\":\"error\",\"message\":\"say \\\"x\\\"\"}\n");
    // Codes are written in decimal: 0x1400 is 5120. The largest value shows that the code is
    // treated as unsigned, since a signed one would print -1.
    EXPECT_EQ(errorCodeObject(0x1400), "{\"status\":\"error\",\"code\":5120}\n");
    EXPECT_EQ(errorCodeObject(0xFFFFFFFF), "{\"status\":\"error\",\"code\":4294967295}\n");
}

// Builds a channel whose unset bytes are zero. The name copy is cut at the field size, so a name
// of 64 characters fills the field and leaves no NUL, which the cut-sequence case below depends
// on. The identifiers here must match the decimal texts in expectedChannel: 0x1D50 is 7504 and
// 0x6099 is 24729.
ChannelInfo port(const char* name, uint16_t number) {
    ChannelInfo info{};
    std::memcpy(info.modelName, name, std::min(std::strlen(name), sizeof info.modelName));
    std::memcpy(info.serialNumber, "SN0001", 6);
    // The single-digit bytes show that every UID byte prints as two hex digits, 1 as 01, and the
    // differing ends show the byte order.
    const uint8_t uid[12] = {0xC0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xAB};
    std::memcpy(info.deviceUid, uid, 12);
    const uint8_t firmware[4] = {1, 2, 0, 7};
    std::memcpy(info.firmware, firmware, 4);
    info.vendorId = 0x1D50;
    info.productId = 0x6099;
    info.port = number;
    info.capabilities = 6;
    return info;
}

// The object for port("QV", number), compared byte for byte, so key order and spacing count. The
// serial number is printed as the whole 16-byte field: SN0001 gives 534E30303031, followed by ten
// zero bytes, 32 digits in all.
std::string expectedChannel(int number) {
    return "{\"uid\":\"C00102030405060708090AAB\",\"name\":\"QV\",\"port\":" +
           std::to_string(number) +
           ",\"vid\":7504,\"pid\":24729,\"cap\":6,\"firmware\":\"1.2.0.7\","
           "\"sn_hex\":\"534E3030303100000000000000000000\"}";
}

const std::string kHead =
    "{\"schema\":\"quarvis-j2534-channels-v1\",\"status\":\"ok\",\"hardware_opened\":false,"
    "\"channels\":[";

// The exact comparison fixes order and separators; the parser then confirms independently that the
// expected text is itself valid JSON.
TEST(ToolChannelDocument, HoldsEveryPortInOrder) {
    std::string document;
    ASSERT_TRUE(buildChannelDocument({port("QV", 1), port("QV", 2)}, document));
    EXPECT_EQ(document, kHead + expectedChannel(1) + "," + expectedChannel(2) + "]}\n");
    EXPECT_TRUE(nlohmann::json::accept(document));
}

// No ports is a success with an empty array, not an error.
TEST(ToolChannelDocument, EmptyListClosesAtOnce) {
    std::string document;
    ASSERT_TRUE(buildChannelDocument({}, document));
    EXPECT_EQ(document, kHead + "]}\n");
}

TEST(ToolChannelDocument, ExtremeFieldsFitTheirFormats) {
    // 65535 is the largest port number the 16-bit field holds. The empty name is only a
    // placeholder, overwritten on the next line.
    ChannelInfo info = port("", 65535);
    std::memset(info.modelName, 'N', sizeof info.modelName);  // 64 bytes, no NUL
    // Sixteen bytes of 0xFF become the 32 F digits expected below, so bytes above 0x7F must not be
    // sign-extended when they are printed.
    std::memset(info.serialNumber, 0xFF, sizeof info.serialNumber);
    std::memset(info.firmware, 0xFF, sizeof info.firmware);
    info.vendorId = 0xFFFF;
    info.productId = 0;
    info.capabilities = 0xFFFF;
    EXPECT_EQ(modelName(info).size(), 64u);
    EXPECT_EQ(channelObject(info), "{\"uid\":\"C00102030405060708090AAB\",\"name\":\"" +
                                       std::string(64, 'N') +
                                       "\",\"port\":65535,\"vid\":65535,\"pid\":0,\"cap\":65535,"
                                       "\"firmware\":\"255.255.255.255\","
                                       "\"sn_hex\":\"" +
                                       std::string(32, 'F') + "\"}");
}

// The first port is good and the second bad, so a builder that appended as it went would be caught
// leaving half a document behind.
TEST(ToolChannelDocument, AnyBadNameDiscardsTheWholeDocument) {
    // 63 plus 1 bytes fill the 64-byte name field exactly, so the sequence is broken by the end of
    // the field and not by a NUL.
    std::string cut(63, 'C');
    cut += '\xE4';  // first byte of a three-byte sequence, then the field ends
    for (const std::string& bad :
         {std::string(""), std::string("QV \x80"), cut, std::string("\xC0\xAF")}) {
        // Old content makes the emptiness check below meaningful: a failure has to clear the
        // caller's string.
        std::string document = "stale";
        EXPECT_FALSE(buildChannelDocument({port("QV", 1), port(bad.c_str(), 2)}, document)) << bad;
        EXPECT_TRUE(document.empty());
    }
}

}  // namespace
}  // namespace qvj::test
