/*
 * Tests a session's log file from its name to its rotated parts. The first tests cover pure
 * decisions: how a name is built and recognised, which sessions are surplus, and when a line no
 * longer fits. The later ones run the same rules on disk, where openLog prepares the folder,
 * prunes old sessions and writes the header, after which writeLine appends and rotates. LogFile
 * carries the state between these calls: handle, path, header text, byte count and whether it is
 * usable.
 */
#include "log_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "flavour.h"
#include "log_test_support.h"
#include "sha256_text.h"
#include "test_env.h"

namespace qvj::diagnostic {
namespace {

using test::log::LogSessionTest;
using test::log::parseLine;
using test::log::readFile;
using test::log::readLines;
using test::log::sessionFiles;
using test::log::writeFile;

platform::NativeString native(const std::filesystem::path& p) {
#if defined(_WIN32)
    return p.wstring();
#else
    return p.string();
#endif
}

// ---------------------------------------------------------------- names and decisions

TEST(SessionFileName, IsStartTimeAndProcessInUpperCaseHex) {
    // The time fills 16 hex digits and the process 8, both padded with zeros. The fixed width
    // makes plain text order equal to time order, which is what picking the newest sessions by
    // name needs.
    EXPECT_EQ(sessionFileName(0x01DA0102030405ABull, 0x1234),
              "QVJ2534-01DA0102030405AB-00001234.jsonl");
    EXPECT_EQ(sessionFileName(~0ull, 0xFFFFFFFFu), "QVJ2534-FFFFFFFFFFFFFFFF-FFFFFFFF.jsonl");
    EXPECT_EQ(sessionFileName(0, 0), "QVJ2534-0000000000000000-00000000.jsonl");
    EXPECT_TRUE(isSessionFileName(sessionFileName(0x01DA0102030405ABull, 77)));
}

struct NameCase {
    const char* name;
    bool session;
};

class SessionNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(SessionNameTest, AcceptsOnlyTheExactForm) {
    EXPECT_EQ(isSessionFileName(GetParam().name), GetParam().session) << GetParam().name;
}

// Each false case breaks one part of the form: letter case, digit count, digit range, separator,
// prefix or ending. A name ending in ".jsonl.1" is a rotated part and must not count as a session
// of its own.
INSTANTIATE_TEST_SUITE_P(
    Names, SessionNameTest,
    ::testing::Values(NameCase{"QVJ2534-01DA0102030405AB-00001234.jsonl", true},
                      NameCase{"QVJ2534-01da0102030405ab-00001234.jsonl", false},   // lower case
                      NameCase{"QVJ2534-01DA0102030405AB-0000123.jsonl", false},    // short
                      NameCase{"QVJ2534-01DA0102030405AB-000012345.jsonl", false},  // long
                      NameCase{"QVJ2534-01DA0102030405AG-00001234.jsonl", false},   // G
                      NameCase{"QVJ2534-01DA0102030405AB_00001234.jsonl", false},   // separator
                      NameCase{"QVJ2535-01DA0102030405AB-00001234.jsonl", false},
                      NameCase{"QVJ2534-01DA0102030405AB-00001234.jsonx", false},
                      NameCase{"QVJ2534-01DA0102030405AB-00001234.jsonl.1", false},
                      NameCase{"", false}));

TEST(SessionsToPrune, KeepsTheEightNewest) {
    std::vector<std::string> names;
    for (int i = 9; i >= 0; --i) names.push_back(sessionFileName(0x01D0000000000000ull + i, 1));
    // The rotation leaves the times in the order 5, 4, 3, 2, 1, 0, 9, 8, 7, 6, so taking the
    // surplus by position without sorting would pick the wrong names. The result runs from newer
    // to older: 1, then 0.
    std::rotate(names.begin(), names.begin() + 4, names.end());
    EXPECT_EQ(sessionsToPrune(names),
              (std::vector<std::string>{sessionFileName(0x01D0000000000001ull, 1),
                                        sessionFileName(0x01D0000000000000ull, 1)}));
    // Exactly eight names remain, which is the largest list with nothing to prune.
    names.resize(8);
    EXPECT_TRUE(sessionsToPrune(names).empty());
    EXPECT_TRUE(sessionsToPrune({}).empty());
}

TEST(RotationNeeded, OnlyWhenAFileWithContentWouldPassTheLimit) {
    EXPECT_FALSE(rotationNeeded(0, 100));
    // Reaching the limit exactly is allowed; one byte more, as in the next check, calls for
    // rotation.
    EXPECT_FALSE(rotationNeeded(kMaxFileBytes - 100, 100));
    EXPECT_TRUE(rotationNeeded(kMaxFileBytes - 100, 101));
    EXPECT_TRUE(rotationNeeded(1, kMaxFileBytes));
    EXPECT_FALSE(rotationNeeded(0, kMaxFileBytes + 1));  // a fresh file takes any line
}

// ---------------------------------------------------------------- pruning on disk

class PruneTest : public ::testing::Test {
  protected:
    std::filesystem::path dir = test::freshFolder("prune");
    // A higher i means a later start time, so the tests can speak of old and new sessions by
    // index.
    static std::string session(int i) { return sessionFileName(0x01D0000000000000ull + i, 0xABC); }
};

TEST_F(PruneTest, DeletesOldSessionsWithTheirPartsAndLeavesOthersAlone) {
    for (int i = 0; i < 10; ++i) {
        writeFile(dir / session(i), "s");
        writeFile(dir / (session(i) + ".1"), "p1");
        writeFile(dir / (session(i) + ".2"), "p2");
    }
    // These resemble session files but miss the exact form, so pruning must neither delete them
    // nor count them towards the eight.
    const std::vector<std::string> strangers = {
        "QVJ2534-01d0000000000000-00000def.jsonl",  // lower case
        "QVJ2534-01D00000000000-00000ABC.jsonl",    // short
        "notes.jsonl",
        "QVJ2534-01D0000000000000-00000ABC.txt",
    };
    for (const auto& name : strangers) writeFile(dir / name, "x");
    // A folder with a session's name neither counts nor goes.
    std::filesystem::create_directory(dir / sessionFileName(0x01C0000000000000ull, 1));

    pruneLogs(native(dir));

    for (int i = 0; i < 10; ++i) {
        // Ten sessions less the eight that stay leaves indexes 0 and 1 to go, each together with
        // its ".1" and ".2" parts.
        const bool kept = i >= 2;
        EXPECT_EQ(std::filesystem::exists(dir / session(i)), kept) << i;
        EXPECT_EQ(std::filesystem::exists(dir / (session(i) + ".1")), kept) << i;
        EXPECT_EQ(std::filesystem::exists(dir / (session(i) + ".2")), kept) << i;
    }
    for (const auto& name : strangers) EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
    // The folder's name bears an earlier time than any session here, so it would be the first to
    // go if folders were counted.
    EXPECT_TRUE(std::filesystem::is_directory(dir / sessionFileName(0x01C0000000000000ull, 1)));
}

TEST_F(PruneTest, EightOrFewerStay) {
    for (int i = 0; i < 8; ++i) writeFile(dir / session(i), "s");
    pruneLogs(native(dir));
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(std::filesystem::exists(dir / session(i)));
}

// ---------------------------------------------------------------- folder, open, rotation

class LogFileTest : public LogSessionTest {};

TEST_F(LogFileTest, PreparesTheFolderBelowLocalAppData) {
    const auto folder = prepareLogFolder();
    ASSERT_TRUE(folder);
    EXPECT_EQ(std::filesystem::path(*folder), logFolder());
    EXPECT_TRUE(std::filesystem::is_directory(logFolder()));
    EXPECT_TRUE(prepareLogFolder());  // existing folders are fine
}

TEST_F(LogFileTest, NoFolderWithoutAUsableBase) {
    platform::setEnvironment("LOCALAPPDATA", "relative-base");
    EXPECT_FALSE(prepareLogFolder());
    // A relative base would depend on the current folder, so it is refused before anything is
    // created there.
    EXPECT_FALSE(std::filesystem::exists("relative-base"));

    // A single path component of 32768 characters is longer than file systems accept, so
    // preparation has to report failure.
    platform::setEnvironment("LOCALAPPDATA",
                             (localAppData() / std::string(32768, 'x')).string().c_str());
    EXPECT_FALSE(prepareLogFolder());

    // A file where a folder belongs.
    platform::setEnvironment("LOCALAPPDATA", localAppData().string().c_str());
    // The base itself is usable again; the plain file now blocks the folder that has to be created
    // below it.
    writeFile(localAppData() / "QUARVIS", "in the way");
    EXPECT_FALSE(prepareLogFolder());
}

#if defined(_WIN32)
TEST_F(LogFileTest, NoFolderWithoutLocalAppData) {
    // On Windows an unset variable ends the search. The other platforms go on to XDG_STATE_HOME
    // and HOME, so this expectation would not hold there.
    platform::setEnvironment("LOCALAPPDATA", nullptr);
    EXPECT_FALSE(prepareLogFolder());
}
#endif

TEST_F(LogFileTest, OpenLogWritesTheHeaderOfThisProcess) {
    LogFile file;
    openLog(file, 123456);
    ASSERT_TRUE(file.usable);
    const auto files = sessionFiles(logFolder());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(std::filesystem::path(file.path), files[0]);
    file.handle.close();

    const auto lines = readLines(files[0]);
    ASSERT_EQ(lines.size(), 1u);
    // The header text is kept in the LogFile with its line feed, while readLines yields lines
    // without it. Rotation needs the same text again to start each new part.
    EXPECT_EQ(lines[0] + "\n", file.header);
    const auto header = parseLine(lines[0]);
    ASSERT_TRUE(header);
    const auto& h = *header;
    EXPECT_EQ(h["schema"], 1);
    EXPECT_EQ(h["event"], "SESSION_BEGIN");
    EXPECT_EQ(h["pid"], platform::processId());
    EXPECT_EQ(h["pointer_bits"], kPointerBits);
    EXPECT_EQ(h["qpc_frequency"], 123456);
    EXPECT_EQ(h["version"], "1.0.3.1");
    EXPECT_EQ(h["qvj2534_version"], "1.0.3.1");
    // The log code is linked into this test program, so it is "module" and "host".
    const std::string self = platform::toUtf8(platform::modulePath(nullptr)).value_or("?");
    EXPECT_EQ(h["module"], self);
    EXPECT_EQ(h["host"], self);
    EXPECT_EQ(h["module_sha256"], fileSha256Text(platform::modulePath(nullptr)));
    EXPECT_EQ(h["module_sha256"].get<std::string>().size(), 64u);
    // The name carries the same start time and process as the header.
    EXPECT_EQ(files[0].filename().string(),
              sessionFileName(h["filetime"].get<uint64_t>(), platform::processId()));
}

TEST_F(LogFileTest, HeaderHashesTheNativeLibraryBesideTheModule) {
#if defined(_WIN32)
    const auto qvapi = test::binaryFolder() / "QVAPI.dll";
#else
    const auto qvapi = test::binaryFolder() / "QVAPI.so";
#endif
    const SessionHeader header = collectSessionHeader(1, 2);
    // Whether the library lies beside the test program depends on the build, so both outcomes are
    // checked: its digest, or the word that stands for an unreadable file.
    if (std::filesystem::exists(qvapi)) {
        EXPECT_EQ(header.qvapiSha256, fileSha256Text(native(qvapi)));
    } else {
        EXPECT_EQ(header.qvapiSha256, "unavailable");
    }
}

TEST_F(LogFileTest, OpenLogPrunesOlderSessions) {
    std::filesystem::create_directories(logFolder());
    // Nine old sessions and the new one make ten, so the two oldest must go with their ".1" parts.
    // The fixed times lie before any present clock reading, which keeps the new session the
    // newest.
    for (int i = 0; i < 9; ++i) {
        const std::string name = sessionFileName(0x01D0000000000000ull + i, 1);
        writeFile(logFolder() / name, "old");
        writeFile(logFolder() / (name + ".1"), "old");
    }
    LogFile file;
    openLog(file, 1);
    ASSERT_TRUE(file.usable);
    const auto files = sessionFiles(logFolder());
    ASSERT_EQ(files.size(), 8u);
    EXPECT_EQ(files.back(), std::filesystem::path(file.path));  // the new one is the newest
    for (int i = 0; i < 2; ++i) {
        const std::string name = sessionFileName(0x01D0000000000000ull + i, 1);
        EXPECT_FALSE(std::filesystem::exists(logFolder() / name));
        EXPECT_FALSE(std::filesystem::exists(logFolder() / (name + ".1")));
    }
}

TEST_F(LogFileTest, OpenLogGivesUpWithoutAFolder) {
    platform::setEnvironment("LOCALAPPDATA", "relative");
    LogFile file;
    openLog(file, 1);
    EXPECT_FALSE(file.usable);
    EXPECT_FALSE(file.handle.isOpen());
    // After a failed open, writeLine reports false, so a caller can go on calling it without a
    // file.
    EXPECT_FALSE(writeLine(file, "{}\n"));
}

// Lines of one size, numbered so every part's content can be told apart.
std::string numberedLine(int n) {
    const std::string number = std::to_string(n);
    std::string line = "{\"n\":" + number + ",\"pad\":\"";
    // The padding shrinks as the number grows: 7 gets 999 letters and 123 gets 997. Every line is
    // therefore 1016 bytes, and the rotation test can work out how many fit.
    line.append(1000 - number.size(), 'p');
    line += "\"}\n";
    return line;
}

int firstNumber(const std::vector<std::string>& lines) {
    const auto value = parseLine(lines.at(1));
    return value ? (*value)["n"].get<int>() : -1;
}

TEST_F(LogFileTest, RotatesAt4MiBKeepingTwoOlderPartsEachWithTheHeader) {
    LogFile file;
    openLog(file, 1);
    ASSERT_TRUE(file.usable);
    const std::filesystem::path current(file.path);
    const auto part1 = current.string() + ".1";
    const auto part2 = current.string() + ".2";

    const size_t lineSize = numberedLine(0).size();
    // The division rounds down, so this many lines fit after the header and one more does not.
    // With a limit of 4194304 bytes and a header of 500, 4193804 / 1016 gives 4127 lines.
    const int perFile = static_cast<int>((kMaxFileBytes - file.header.size()) / lineSize);
    int n = 0;
    for (; n < perFile; ++n) ASSERT_TRUE(writeLine(file, numberedLine(n)));
    EXPECT_FALSE(std::filesystem::exists(part1));
    EXPECT_LE(file.bytesWritten, kMaxFileBytes);

    ASSERT_TRUE(writeLine(file, numberedLine(n++)));  // the first rotation
    EXPECT_TRUE(std::filesystem::exists(part1));
    EXPECT_FALSE(std::filesystem::exists(part2));
    // The exact size shows that the full file was moved aside before the new line was written, so
    // that line went to the new part.
    EXPECT_EQ(std::filesystem::file_size(part1), file.header.size() + perFile * lineSize);

    for (int i = 0; i < 2 * perFile; ++i)
        ASSERT_TRUE(writeLine(file, numberedLine(n++)));  // two more
    // Closed first, so the sizes and contents below are read from finished files.
    file.handle.close();

    for (const std::filesystem::path& part :
         {current, std::filesystem::path(part1), std::filesystem::path(part2)}) {
        EXPECT_LE(std::filesystem::file_size(part), kMaxFileBytes) << part;
        const auto lines = readLines(part);
        ASSERT_GE(lines.size(), 2u) << part;
        EXPECT_EQ(lines[0] + "\n", file.header) << part;
    }
    // The first part is gone; ".2" now holds the second, ".1" the third.
    EXPECT_EQ(firstNumber(readLines(part2)), perFile);
    // Each rotation shifts the parts by one: ".1" becomes ".2" and the full file becomes ".1". The
    // lines from 0 to perFile - 1 were dropped when the third rotation needed ".2".
    EXPECT_EQ(firstNumber(readLines(part1)), 2 * perFile);
    EXPECT_EQ(firstNumber(readLines(current)), 3 * perFile);
    // The ".1" and ".2" parts belong to the same session and do not add to the number of session
    // files.
    EXPECT_EQ(sessionFiles(logFolder()).size(), 1u);
}

}  // namespace
}  // namespace qvj::diagnostic
