/*
 * Pins down the exact text of the log's JSON lines: session header, event, the two counting
 * reports and the session end. Two sample builders supply filled records, and tests change single
 * fields to reach limits or special cases. Expected lines are mostly compared as whole strings, so
 * member order and number format are part of the contract. Some lines also go through a JSON
 * parser to show that they are well formed.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>

#include "log_lines.h"
#include "log_test_support.h"

namespace qvj::diagnostic {
namespace {

using test::log::parseLine;

SessionHeader sampleHeader() {
    SessionHeader h;
    h.pid = 4660;
    h.pointerBits = 64;
    h.qpcFrequency = 10000000;
    // Larger than 2^53, so a detour through double could lose the low digits; the exact text
    // comparison would expose that for the odd value used in sampleEntry.
    h.filetime = 133500000000000000ull;
    h.version = "1.0.3.1";
    h.module = "C:\\Program Files\\QUARVIS\\QVJ2534.dll";
    h.moduleSha256 = std::string(64, 'a');
    h.qvapiSha256 = "unavailable";
    // The three escaped bytes form one UTF-8 character, which must reach the line unescaped while
    // the backslashes around it are doubled.
    h.host = "C:\\Apps\\\xE5\xB7\xA5\\inca.exe";
    return h;
}

LogEntry sampleEntry() {
    LogEntry e;
    e.filetime = 133500000000000001ull;
    e.qpc = 987654321;
    e.thread = 77;
    e.scopeId = 3;
    e.a = 1;
    e.b = 2;
    e.c = 3;
    // The texts are copied into the entry's own buffers with no length check, so a sample text
    // must fit its buffer including the final zero.
    std::strcpy(e.scopeName, "PassThruConnect");
    std::strcpy(e.eventName, "CONNECT");
    std::strcpy(e.detail, "500000 bit/s");
    return e;
}

// The single version field is printed twice, as "version" and as "qvj2534_version".
TEST(SessionHeaderLine, HasEveryMemberInOrder) {
    EXPECT_EQ(formatSessionHeader(sampleHeader()),
              "{\"schema\":1,\"event\":\"SESSION_BEGIN\",\"pid\":4660,\"pointer_bits\":64,"
              "\"qpc_frequency\":10000000,\"filetime\":133500000000000000,\"version\":\"1.0.3.1\","
              "\"qvj2534_version\":\"1.0.3.1\","
              "\"module\":\"C:\\\\Program Files\\\\QUARVIS\\\\QVJ2534.dll\","
              "\"module_sha256\":\"" +
                  std::string(64, 'a') +
                  "\","
                  "\"qvapi_sha256\":\"unavailable\","
                  "\"host\":\"C:\\\\Apps\\\\\xE5\xB7\xA5\\\\inca.exe\"}\n");
}

TEST(SessionHeaderLine, CarriesThe32BitFlavourAndExtremeNumbers) {
    SessionHeader h = sampleHeader();
    h.pointerBits = 32;
    h.pid = std::numeric_limits<uint32_t>::max();
    // The frequency is signed, and its minimum has no positive counterpart. A formatter that
    // negates the value before printing would overflow here.
    h.qpcFrequency = std::numeric_limits<int64_t>::min();
    h.filetime = std::numeric_limits<uint64_t>::max();
    h.module.clear();
    const std::string line = formatSessionHeader(h);
    EXPECT_NE(
        line.find("\"pid\":4294967295,\"pointer_bits\":32,\"qpc_frequency\":-9223372036854775808,"
                  "\"filetime\":18446744073709551615,"),
        std::string::npos)
        << line;
    // An empty text keeps its member with an empty string, so the set of members stays the same.
    EXPECT_NE(line.find("\"module\":\"\","), std::string::npos);
    const auto parsed = parseLine(line);
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)["pointer_bits"], 32);
}

TEST(EventLine, HasEveryMemberInOrder) {
    EXPECT_EQ(formatEventLine(sampleEntry()),
              "{\"filetime\":133500000000000001,\"qpc\":987654321,\"tid\":77,\"target\":3,\"a\":1,"
              "\"b\":2,\"c\":3,\"api\":\"PassThruConnect\",\"event\":\"CONNECT\","
              "\"detail\":\"500000 bit/s\",\"detail_truncated\":false}\n");
}

TEST(EventLine, PrintsFullRangeNumbersAndTheTruncationFlag) {
    LogEntry e = sampleEntry();
    e.qpc = -5;
    e.thread = e.scopeId = e.a = e.b = e.c = std::numeric_limits<uint32_t>::max();
    e.filetime = std::numeric_limits<uint64_t>::max();
    // The flag is taken from the entry and not worked out from the text: here it prints true
    // beside an empty detail.
    e.detailTruncated = true;
    e.detail[0] = '\0';
    EXPECT_EQ(
        formatEventLine(e),
        "{\"filetime\":18446744073709551615,\"qpc\":-5,\"tid\":4294967295,\"target\":4294967295,"
        "\"a\":4294967295,\"b\":4294967295,\"c\":4294967295,\"api\":\"PassThruConnect\","
        "\"event\":\"CONNECT\",\"detail\":\"\",\"detail_truncated\":true}\n");
}

TEST(EventLine, RuntimeVersionEventSpellsOutItsFourBytes) {
    LogEntry e = sampleEntry();
    std::strcpy(e.eventName, "QVAPI_RUNTIME_VERSION");
    e.a = 0x01020304;
    const std::string line = formatEventLine(e);
    EXPECT_NE(line.find(",\"detail_truncated\":false,\"qvapi_runtime_version\":\"1.2.3.4\"}\n"),
              std::string::npos)
        << line;
    // Bytes above 127 must print as unsigned: FF, FE, 0A and 00 give 255, 254, 10 and 0.
    e.a = 0xFFFE0A00;
    EXPECT_NE(formatEventLine(e).find("\"qvapi_runtime_version\":\"255.254.10.0\""),
              std::string::npos);
}

TEST(EventLine, OtherEventsHaveNoRuntimeVersion) {
    LogEntry e = sampleEntry();
    // One extra letter at the end shows that the event name is compared whole and not as a prefix.
    std::strcpy(e.eventName, "QVAPI_RUNTIME_VERSIONX");
    EXPECT_EQ(formatEventLine(e).find("qvapi_runtime_version"), std::string::npos);
}

TEST(EventLine, QuotesItsTexts) {
    LogEntry e = sampleEntry();
    // FF cannot occur in UTF-8, so it is escaped like a control byte, and the line still parses.
    std::strcpy(e.detail, "say \"hi\"\t\xFF");
    const std::string line = formatEventLine(e);
    EXPECT_NE(line.find("\"detail\":\"say \\\"hi\\\"\\u0009\\u00FF\""), std::string::npos) << line;
    EXPECT_TRUE(parseLine(line));
}

TEST(ReportLines, AreExact) {
    EXPECT_EQ(formatDropReport(72), "{\"event\":\"LOG_RECORDS_DROPPED\",\"count\":72}\n");
    EXPECT_EQ(formatSkippedReport(1), "{\"event\":\"LOG_OPEN_ATTEMPTS_SKIPPED\",\"count\":1}\n");
    EXPECT_EQ(formatDropReport(std::numeric_limits<uint64_t>::max()),
              "{\"event\":\"LOG_RECORDS_DROPPED\",\"count\":18446744073709551615}\n");
    EXPECT_EQ(formatSessionEnd(), "{\"event\":\"SESSION_END\"}\n");
}

TEST(Lines, AreOneJsonObjectEndedByOneLineFeed) {
    for (const std::string& line :
         {formatSessionHeader(sampleHeader()), formatEventLine(sampleEntry()), formatDropReport(1),
          formatSkippedReport(2), formatSessionEnd()}) {
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(line.back(), '\n');
        // The first line feed is also the last character, so no text inside a record can split it
        // for a reader that works line by line.
        EXPECT_EQ(line.find('\n'), line.size() - 1);
        EXPECT_TRUE(parseLine(line.substr(0, line.size() - 1))) << line;
    }
}

}  // namespace
}  // namespace qvj::diagnostic
