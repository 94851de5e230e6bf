#include "json_quote.h"

#include <gtest/gtest.h>

#include <string>

namespace qvj::diagnostic {
namespace {

struct QuoteCase {
    const char* label;
    std::string input;
    std::string expected;  // without the surrounding quotes
};

class JsonQuoteTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(JsonQuoteTest, QuotesByteByByte) {
    const QuoteCase& c = GetParam();
    EXPECT_EQ(jsonQuote(c.input.c_str()), "\"" + c.expected + "\"") << c.label;
}

// After a bad lead byte, one byte is escaped and scanning resumes at the next, so C3 followed by
// "A" keeps its "A". E0 9F 80 would decode to 0x7C0, which fits in two bytes, and is refused as
// overlong; ED A0 80 would be the surrogate 0xD800, and F4 90 80 80 would be 0x110000, past the
// last code point. Some literals are split because a hex escape would swallow a following "A" as
// another digit.
INSTANTIATE_TEST_SUITE_P(
    Bytes, JsonQuoteTest,
    ::testing::Values(
        QuoteCase{"empty", "", ""}, QuoteCase{"plain", "PassThruOpen 0x1F", "PassThruOpen 0x1F"},
        QuoteCase{"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
        QuoteCase{"control bytes", "\x01\t\n\x1F", "\\u0001\\u0009\\u000A\\u001F"},
        QuoteCase{"delete", "\x7F", "\\u007F"}, QuoteCase{"slash kept", "a/b", "a/b"},
        QuoteCase{"two-byte letter", "\xC3\xA4", "\xC3\xA4"},
        QuoteCase{"lowest two-byte lead", "\xC2\x80", "\xC2\x80"},
        QuoteCase{"overlong leads", "\xC0\xAF\xC1\xBF", "\\u00C0\\u00AF\\u00C1\\u00BF"},
        QuoteCase{"stray continuation", "\x80", "\\u0080"},
        QuoteCase{"lead without continuation",
                  "\xC3"
                  "A",
                  "\\u00C3A"},
        QuoteCase{"lead at end", "x\xC3", "x\\u00C3"},
        QuoteCase{"three-byte", "\xE4\xB8\xAD", "\xE4\xB8\xAD"},
        QuoteCase{"E0 needs A0 or more", "\xE0\x9F\x80", "\\u00E0\\u009F\\u0080"},
        QuoteCase{"E0 at A0", "\xE0\xA0\x80", "\xE0\xA0\x80"},
        QuoteCase{"ED below A0", "\xED\x9F\xBF", "\xED\x9F\xBF"},
        QuoteCase{"ED surrogate", "\xED\xA0\x80", "\\u00ED\\u00A0\\u0080"},
        QuoteCase{"three-byte cut short",
                  "\xE4\xB8"
                  "A",
                  "\\u00E4\\u00B8A"},
        QuoteCase{"four-byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        QuoteCase{"F0 needs 90 or more", "\xF0\x8F\xBF\xBF", "\\u00F0\\u008F\\u00BF\\u00BF"},
        QuoteCase{"F4 below 90", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        QuoteCase{"F4 at 90", "\xF4\x90\x80\x80", "\\u00F4\\u0090\\u0080\\u0080"},
        QuoteCase{"F5 and FF", "\xF5\xFF", "\\u00F5\\u00FF"},
        QuoteCase{"four-byte cut at end", "\xF0\x9F\x98", "\\u00F0\\u009F\\u0098"},
        QuoteCase{"detail of the edge case", "\t\"\x7F\xC3\xA9\xC3",
                  "\\u0009\\\"\\u007F\xC3\xA9\\u00C3"}),
    [](const ::testing::TestParamInfo<QuoteCase>& info) {
        // GoogleTest names allow no spaces, so the index forms the name and the label appears in
        // the failure message.
        return "case" + std::to_string(info.index);
    });

TEST(JsonQuote, NullIsTheEmptyString) { EXPECT_EQ(jsonQuote(nullptr), "\"\""); }

TEST(JsonQuote, AppendsToWhatIsThere) {
    std::string out = "x:";
    appendJsonQuoted(out, "y");
    EXPECT_EQ(out, "x:\"y\"");
}

}  // namespace
}  // namespace qvj::diagnostic
