// --enumerate-json end to end: the program, copied beside a stub QVAPI, run
// with its standard output redirected, byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "platform.h"
#include "test_env.h"
#include "tool_process.h"

namespace qvj::test {
namespace {

// Everything before the first channel. A document is this, the entries joined by commas, then
// "]}\n"; with no ports it is kHead + "]}\n". Key order and spacing count, as the output is
// compared as bytes.
const std::string kHead =
    "{\"schema\":\"quarvis-j2534-channels-v1\",\"status\":\"ok\",\"hardware_opened\":false,"
    "\"channels\":[";

// Builds one entry with fixed vid, pid and firmware. The name goes in as it stands, so one that
// needs JSON escapes must be spelled out by the caller. The default serial is "SN0000" padded with
// zeros to 16 bytes, the same as serialHex(0).
std::string channel(const std::string& uid, const std::string& name, unsigned port, unsigned cap,
                    const std::string& serialHex = "534E3030303000000000000000000000") {
    return "{\"uid\":\"" + uid + "\",\"name\":\"" + name + "\",\"port\":" + std::to_string(port) +
           ",\"vid\":7504,\"pid\":24729,\"cap\":" + std::to_string(cap) +
           ",\"firmware\":\"1.2.0.7\",\"sn_hex\":\"" + serialHex + "\"}";
}

// Twelve bytes as 24 hex digits, where only the first byte varies: device 0 starts with C0, device
// 17 with D1.
std::string deviceUid(int device) {
    char text[8];
    std::snprintf(text, sizeof text, "%02X", 0xC0 + device);
    return text + std::string("0102030405060708090A0B");
}

// Six characters, then ten zero bytes: device 17 gives 534E30303137 followed by twenty zeros. The
// number must stay within four digits to fit the six characters.
std::string serialHex(int device) {  // "SN%04d"
    char sn[8];
    std::snprintf(sn, sizeof sn, "SN%04d", device);
    std::string hex;
    for (int i = 0; i < 16; ++i) {
        char byte[3];
        // The test on i also keeps the index inside sn, which is shorter than the 16 bytes
        // printed.
        std::snprintf(byte, sizeof byte, "%02X", i < 6 ? static_cast<unsigned char>(sn[i]) : 0u);
        hex += byte;
    }
    return hex;
}

// The expected list for the "many" bench, four ports to a device: entry 68 is QV-68 on device 17,
// port 1, cap 2.
std::string manyDocument() {
    std::string doc = kHead;
    bool first = true;
    for (int i = 0; i < 70; ++i) {
        // Drops 9, 19 and so on up to 69, which is seven entries, and 33 besides, leaving 62. The
        // numbers of the others do not close up.
        if (i % 10 == 9 || i == 33) continue;
        char name[8];
        std::snprintf(name, sizeof name, "QV-%02d", i);
        if (!first) doc += ",";
        first = false;
        doc += channel(deviceUid(i / 4), name, static_cast<unsigned>(i % 4 + 1), (i % 2) ? 6u : 2u,
                       serialHex(i / 4));
    }
    return doc + "]}\n";
}

const std::string kBadName =
    "{\"status\":\"error\",\"message\":\"QVAPI returned an empty or invalid UTF-8 channel "
    "name\"}\n";

// The test and the stub talk through two environment variables: one names the bench to play, the
// other the file where the stub logs its calls. Each run is judged by its exit code, its output
// and that log.
class ToolEnumerateProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        log_ = freshFolder("stub-log") / "calls.txt";
        platform::setEnvironment("QVAPI_STUB_LOG", log_.string().c_str());
    }
    // Runs after a failed assertion too, so neither variable depends on how the test body ended.
    void TearDown() override {
        platform::setEnvironment("QVAPI_STUB_LOG", nullptr);
        platform::setEnvironment("QVAPI_STUB_BENCH", nullptr);
    }
    ProgramRun enumerate(const std::string& fixture, const std::string& bench,
                         StdoutMode mode = StdoutMode::File) {
        // A test may run the program several times; without this, calls() would also show the
        // calls of earlier runs.
        std::remove(log_.string().c_str());
        platform::setEnvironment("QVAPI_STUB_BENCH", bench.c_str());
        return runProgram(toolProgram(fixture), {"--enumerate-json"}, mode);
    }
    // A log that was never created reads as an empty string, which is how the tests express that
    // the stub was not called.
    std::string calls() const {
        std::ifstream in(log_);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::filesystem::path log_;
};

TEST_F(ToolEnumerateProgram, BenchesAreListedByteForByte) {
    const std::string fd = deviceUid(0);
    const struct {
        const char* bench;
        std::string document;
    } cases[] = {
        {"zero", kHead + "]}\n"},
        {"one", kHead + channel(fd, "QV USB-CANFD", 1, 6) + "]}\n"},
        {"two", kHead + channel(fd, "QV USB-CANFD", 1, 6) + "," +
                    channel(fd, "QV USB-CANFD", 2, 2) + "]}\n"},
        {"odd", kHead + "{\"uid\":\"" + fd +
                    "\",\"name\":\"Q\\\"B\\\\T\\u0009X\\u0001\x7F \xCE\xA9 "
                    "\xE4\xB8\xAD\",\"port\":65535,\"vid\":65535,"
                    "\"pid\":0,\"cap\":16383,\"firmware\":\"255.255.255.255\",\"sn_hex\":\"" +
                    std::string(32, 'F') + "\"}," +
                    channel(deviceUid(1), std::string(63, 'N') + "Z", 0, 4, serialHex(1)) + "]}\n"},
        {"many", manyDocument()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bench);
        const ProgramRun run = enumerate("bench", c.bench);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.output, c.document);
        // The "many" bench takes three enumerate calls within one init and uninit pair, the others
        // one. The std::string is needed because comparing two char pointers would compare
        // addresses.
        EXPECT_EQ(calls(),
                  "init\nenumerate\n" +
                      std::string(c.bench == std::string("many") ? "enumerate\nenumerate\n" : "") +
                      "uninit\n");
        // Parsing throws on malformed text, so this also checks that the expected bytes above are
        // valid JSON.
        const auto parsed = nlohmann::json::parse(run.output);
        EXPECT_EQ(parsed["status"], "ok");
    }
}

TEST_F(ToolEnumerateProgram, ManyPortsParseAsTheSameList) {
    const ProgramRun run = enumerate("bench", "many");
    const auto parsed = nlohmann::json::parse(run.output);
    ASSERT_EQ(parsed["channels"].size(),
              62u);  // 70 entries less 7 excluded and one that is no CAN port
    EXPECT_EQ(parsed["channels"][0]["name"], "QV-00");
    // The last of 62 is QV-68, as entry 69 is among those left out.
    EXPECT_EQ(parsed["channels"][61]["name"], "QV-68");
    EXPECT_EQ(parsed["hardware_opened"], false);
}

// The log shows how far each run came: empty when binding fails, "init" alone when QV_Init fails,
// since there is then nothing to release, and a closing "uninit" for every failure after a good
// init.
TEST_F(ToolEnumerateProgram, FailuresWriteOnlyTheirErrorObject) {
    const struct {
        const char* fixture;
        const char* bench;
        std::string object;
        const char* calls;
    } cases[] = {
        {"bench", "empty-name", kBadName, "init\nenumerate\nuninit\n"},
        {"bench", "empty-only", kBadName, "init\nenumerate\nuninit\n"},
        {"bench", "stray-byte", kBadName, "init\nenumerate\nuninit\n"},
        {"bench", "cut-sequence", kBadName, "init\nenumerate\nuninit\n"},
        {"bench", "enum-fails", "{\"status\":\"error\",\"code\":5120}\n",
         "init\nenumerate\nuninit\n"},
        {"bench", "bad-count", "{\"status\":\"error\",\"code\":131072}\n",
         "init\nenumerate\nuninit\n"},
        {"bench", "over-count", "{\"status\":\"error\",\"code\":131072}\n",
         "init\nenumerate\nuninit\n"},
        {"no-qvapi", "two",
         "{\"status\":\"error\",\"message\":\"Cannot load the matching private QVAPI "
         "companion\"}\n",
         ""},
        {"init-fails", "two", "{\"status\":\"error\",\"message\":\"QV_Init failed\"}\n", "init\n"},
        {"no-enumerate", "two",
         "{\"status\":\"error\",\"message\":\"QVAPI is missing QV_Enumerate\"}\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + "/" + c.bench);
        const ProgramRun run = enumerate(c.fixture, c.bench);
        // Exit code 1 whatever the cause; only the object tells the failures apart.
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.output, c.object);
        EXPECT_EQ(calls(), c.calls);
        EXPECT_TRUE(nlohmann::json::accept(run.output));
    }
}

TEST_F(ToolEnumerateProgram, OtherArgumentsBesideTheSwitchAreRefused) {
    const std::string refused =
        "{\"status\":\"error\",\"message\":\"Use --enumerate-json without other arguments\"}\n";
    // The switch is refused with company on either side, when given twice, and even beside an
    // empty argument, which still counts as one.
    const std::vector<std::vector<std::string>> cases = {
        {"--enumerate-json", "--language=en"},
        {"--language=zh", "--enumerate-json"},
        {"--enumerate-json", "--enumerate-json"},
        {"--enumerate-json", ""},
    };
    // Set directly because enumerate() can pass only the lone switch. That also skips its clearing
    // of the log, so a call made in one case would show up in the later ones too.
    platform::setEnvironment("QVAPI_STUB_BENCH", "two");
    for (const auto& args : cases) {
        const ProgramRun run = runProgram(toolProgram("bench"), args, StdoutMode::File);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.output, refused);
        EXPECT_EQ(calls(), "");  // QVAPI was not even loaded
    }
}

// Code 2 means a good list could not be delivered. When discovery itself failed the code stays 1,
// even though the error object could not be written either.
TEST_F(ToolEnumerateProgram, OutputThatCannotBeWrittenGivesTwoOrOne) {
    for (const StdoutMode mode : {StdoutMode::Closed, StdoutMode::BrokenPipe}) {
        SCOPED_TRACE(static_cast<int>(mode));
        EXPECT_EQ(enumerate("bench", "two", mode).exitCode, 2);
        // Must come before the next enumerate(), which deletes the log.
        EXPECT_EQ(calls(), "init\nenumerate\nuninit\n");  // still released
        EXPECT_EQ(enumerate("bench", "enum-fails", mode).exitCode, 1);
        EXPECT_EQ(enumerate("no-qvapi", "two", mode).exitCode, 1);
    }
}

// The selection commands write text lines as the system's programs do (CRLF on
// Windows, as j2534.exe does); the JSON document keeps its single line feed.
TEST_F(ToolEnumerateProgram, TextCommandsWriteTheSystemsLineEnds) {
    platform::setEnvironment("QVAPI_STUB_BENCH", "two");
    for (const char* option : {"--show", "--help"}) {
        SCOPED_TRACE(option);
        const ProgramRun run = runProgram(toolProgram("bench"), {option}, StdoutMode::File);
        EXPECT_EQ(run.exitCode, 0);
        // Without at least one line feed the loop below would check nothing and pass.
        ASSERT_NE(run.output.find('\n'), std::string::npos) << run.output;
        for (size_t at = run.output.find('\n'); at != std::string::npos; at = run.output.find('\n', at + 1)) {
#if defined(_WIN32)
            ASSERT_TRUE(at > 0 && run.output[at - 1] == '\r') << run.output;
#else
            // Only a carriage return directly before a line feed is refused.
            ASSERT_TRUE(at == 0 || run.output[at - 1] != '\r') << run.output;
#endif
        }
    }
    // This replaces the bench chosen above with "one".
    const std::string json = enumerate("bench", "one").output;
    ASSERT_GE(json.size(), 2u);
    // Comparing two characters rules out "}\r\n", which also ends in a line feed.
    EXPECT_EQ(json.substr(json.size() - 2), "}\n");
}

#if !defined(_WIN32)
// Where Windows opens the dialog: with nothing asked for, the dialog's absence
// is wrong usage; an argument the program does not know is named, being most
// likely a mistyped option.
TEST_F(ToolEnumerateProgram, DialogModeSaysItIsAWindowsProgramAndNamesUnknownArguments) {
    // Option names are matched with their case, and "=1" does not count as the switch. In the last
    // case --language=en is accepted, so the first unknown argument, --selct, is named and not the
    // 0 after it.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{}, "the configuration dialog is a Windows program"},
        {{"--language=zh"}, "the configuration dialog is a Windows program"},
        {{"--Enumerate-Json"}, "unknown option \"--Enumerate-Json\""},
        {{"--enumerate-json=1"}, "unknown option \"--enumerate-json=1\""},
        {{"--language=en", "--selct", "0"}, "unknown option \"--selct\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const ProgramRun run = runProgram(toolProgram("bench"), c.args, StdoutMode::File);
        // Here 2 stands for wrong usage, and the message goes to the error stream, leaving
        // standard output empty.
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.output, "");
        EXPECT_NE(run.errors.find(c.message), std::string::npos) << run.errors;
        EXPECT_EQ(calls(), "");
    }
}
#endif

}  // namespace
}  // namespace qvj::test
