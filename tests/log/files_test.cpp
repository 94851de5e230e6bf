// The platform's file operations that the log writer relies on.
#include "files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "log_test_support.h"
#include "sha256_text.h"
#include "test_env.h"

namespace qvj::platform {
namespace {

using test::log::readFile;
using test::log::writeFile;

// Hands over the path in the platform's own character type, wide on Windows and narrow elsewhere,
// so a path is not forced through a narrow encoding on Windows.
NativeString native(const std::filesystem::path& p) {
#if defined(_WIN32)
    return p.wstring();
#else
    return p.string();
#endif
}

class FilesTest : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture object for each test, so this initializer runs again before
    // every test body.
    std::filesystem::path dir = test::freshFolder("files");
};

TEST_F(FilesTest, CreateNewWritesAndRefusesAnExistingName) {
    const auto path = dir / "a.jsonl";
    File file;
    ASSERT_EQ(File::createNew(native(path), file), File::CreateResult::Created);
    size_t written = 0;
    ASSERT_TRUE(file.write("hello\n", 6, written));
    EXPECT_EQ(written, 6u);
    EXPECT_TRUE(file.flush());
    EXPECT_EQ(readFile(path), "hello\n");  // readable while open

    // The first handle is still open here. The refused attempt must leave the second object closed
    // and the existing content untouched, which the last read confirms.
    File second;
    EXPECT_EQ(File::createNew(native(path), second), File::CreateResult::AlreadyExists);
    EXPECT_FALSE(second.isOpen());
    file.close();
    EXPECT_FALSE(file.isOpen());
    EXPECT_EQ(readFile(path), "hello\n");
}

// The missing parent is not created on the way, and the result differs from AlreadyExists, so a
// caller can tell a taken name from an unusable folder.
TEST_F(FilesTest, CreateNewFailsInAMissingFolder) {
    File file;
    EXPECT_EQ(File::createNew(native(dir / "missing" / "a"), file), File::CreateResult::Failed);
}

TEST_F(FilesTest, ClosedFileRefusesWrites) {
    File file;
    // Starts at 1 so the check below proves that a refused write resets the count to 0 instead of
    // leaving the caller's old value.
    size_t written = 1;
    EXPECT_FALSE(file.write("x", 1, written));
    EXPECT_EQ(written, 0u);
    EXPECT_FALSE(file.flush());
}

TEST_F(FilesTest, MoveReplacesAndDeleteRemoves) {
    writeFile(dir / "from", "new");
    writeFile(dir / "to", "old");
    EXPECT_TRUE(moveReplacing(native(dir / "from"), native(dir / "to")));
    EXPECT_EQ(readFile(dir / "to"), "new");
    EXPECT_FALSE(std::filesystem::exists(dir / "from"));
    // The source is gone after the first move, so the same move now fails. The delete that follows
    // succeeds once, which shows that the failed move left the target in place.
    EXPECT_FALSE(moveReplacing(native(dir / "from"), native(dir / "to")));
    EXPECT_TRUE(deleteFile(native(dir / "to")));
    EXPECT_FALSE(deleteFile(native(dir / "to")));
}

TEST_F(FilesTest, CreateFolderTellsCreatedFromExistingFromFailed) {
    EXPECT_EQ(createFolder(native(dir / "sub")), FolderResult::Created);
    EXPECT_EQ(createFolder(native(dir / "sub")), FolderResult::AlreadyExists);
    EXPECT_EQ(createFolder(native(dir / "missing" / "sub")), FolderResult::Failed);
    writeFile(dir / "plain", "x");
    // A plain file under the wanted name is a failure, not AlreadyExists. A caller that accepts
    // AlreadyExists can thus rely on a folder being there.
    EXPECT_EQ(createFolder(native(dir / "plain")), FolderResult::Failed);
}

TEST_F(FilesTest, ListsEntriesByPrefixAndSuffix) {
    // Three of these five entries match. "QVJ2534-2.jsonl.1" fails on the suffix and "other.jsonl"
    // on the prefix, while "QVJ2534-.jsonl" passes with nothing between the two. The folder is
    // listed as well and is told apart by isFolder.
    writeFile(dir / "QVJ2534-1.jsonl", "");
    writeFile(dir / "QVJ2534-2.jsonl.1", "");
    writeFile(dir / "other.jsonl", "");
    writeFile(dir / "QVJ2534-.jsonl", "");
    std::filesystem::create_directory(dir / "QVJ2534-dir.jsonl");
    std::vector<FolderEntry> entries;
    ASSERT_TRUE(listFolder(native(dir), toNative("QVJ2534-"), toNative(".jsonl"), entries));
    std::vector<std::string> names;
    for (const auto& e : entries) {
        names.push_back(toUtf8(e.name).value_or("?"));
        EXPECT_EQ(e.isFolder, names.back() == "QVJ2534-dir.jsonl") << names.back();
        EXPECT_FALSE(e.isLink);
    }
    // Folder listings come in no guaranteed order, so the names are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"QVJ2534-.jsonl", "QVJ2534-1.jsonl", "QVJ2534-dir.jsonl"}));
}

// A folder that cannot be read is reported as false, which keeps it distinct from a folder with no
// matches.
TEST_F(FilesTest, ListingAMissingFolderFails) {
    std::vector<FolderEntry> entries;
    EXPECT_FALSE(listFolder(native(dir / "missing"), toNative("a"), toNative("b"), entries));
}

#if !defined(_WIN32)
TEST_F(FilesTest, ListingMarksSymbolicLinks) {
    writeFile(dir / "target", "");
    std::filesystem::create_symlink(dir / "target", dir / "QVJ2534-link.jsonl");
    std::vector<FolderEntry> entries;
    ASSERT_TRUE(listFolder(native(dir), toNative("QVJ2534-"), toNative(".jsonl"), entries));
    // The target's name lacks the prefix, so the link is the single match. Its flag must describe
    // the link itself and not the plain file it leads to.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].isLink);
}
#endif

struct AbsoluteCase {
    const char* path;
    bool absolute;
};

class AbsoluteFolderTest : public ::testing::TestWithParam<AbsoluteCase> {};

TEST_P(AbsoluteFolderTest, Decides) {
    EXPECT_EQ(isAbsoluteFolderPath(toNative(GetParam().path)), GetParam().absolute)
        << GetParam().path;
}

#if defined(_WIN32)
// A drive letter counts as absolute when a slash of either kind follows the colon. "C:" and "C:x"
// depend on that drive's current folder, and "\single" depends on the current drive. Two leading
// backslashes with server and share name a full network path.
INSTANTIATE_TEST_SUITE_P(
    Windows, AbsoluteFolderTest,
    ::testing::Values(AbsoluteCase{"C:\\Users\\x", true}, AbsoluteCase{"C:/Users", true},
                      AbsoluteCase{"C:\\", true}, AbsoluteCase{"C:", false},
                      AbsoluteCase{"C:x", false}, AbsoluteCase{"\\\\server\\share", true},
                      AbsoluteCase{"\\single", false}, AbsoluteCase{"relative\\x", false},
                      AbsoluteCase{"", false}));
#else
// "~/x" is relative because the shell expands the tilde; file system calls take it as an ordinary
// name.
INSTANTIATE_TEST_SUITE_P(Posix, AbsoluteFolderTest,
                         ::testing::Values(AbsoluteCase{"/home/x", true}, AbsoluteCase{"/", true},
                                           AbsoluteCase{"relative/x", false},
                                           AbsoluteCase{"./x", false}, AbsoluteCase{"~/x", false},
                                           AbsoluteCase{"", false}));

TEST(LocalAppDataFolder, FallsBackFromLocalAppDataToXdgToHome) {
    // The environment belongs to the whole process, so the three values are put back at the end.
    // An optional keeps an unset variable apart from an empty one, and restore passes null to
    // unset it again. The checks in between are EXPECT, not ASSERT, so a failed one still reaches
    // the restore calls.
    const auto saved = [](const char* name) { return environment(name); };
    const auto lad = saved("LOCALAPPDATA"), xdg = saved("XDG_STATE_HOME"), home = saved("HOME");
    const auto restore = [](const char* name, const std::optional<std::string>& v) {
        setEnvironment(name, v ? v->c_str() : nullptr);
    };
    setEnvironment("LOCALAPPDATA", "/lad");
    setEnvironment("XDG_STATE_HOME", "/xdg");
    setEnvironment("HOME", "/home/u");
    EXPECT_EQ(localAppDataFolder(), std::optional<std::string>("/lad"));
    setEnvironment("LOCALAPPDATA", nullptr);
    EXPECT_EQ(localAppDataFolder(), std::optional<std::string>("/xdg"));
    // An empty XDG_STATE_HOME counts like an unset one, so the search moves on to HOME and appends
    // "/.local/state".
    setEnvironment("XDG_STATE_HOME", "");
    EXPECT_EQ(localAppDataFolder(), std::optional<std::string>("/home/u/.local/state"));
    setEnvironment("HOME", nullptr);
    EXPECT_EQ(localAppDataFolder(), std::nullopt);
    restore("LOCALAPPDATA", lad);
    restore("XDG_STATE_HOME", xdg);
    restore("HOME", home);
}
#endif

struct HashCase {
    const char* label;
    std::string content;
    const char* sha256;
};

class Sha256TextTest : public ::testing::TestWithParam<HashCase> {};

TEST_P(Sha256TextTest, MatchesKnownDigests) {
    const auto path = test::freshFolder("sha") / "content";
    writeFile(path, GetParam().content);
    EXPECT_EQ(diagnostic::fileSha256Text(native(path)), GetParam().sha256) << GetParam().label;
}

// The empty file has a digest of its own and must not be mistaken for an unreadable one. The long
// input is 61 blocks of 16384 bytes plus 576 more, so the hash has to carry state between reads
// and handle a short last read.
INSTANTIATE_TEST_SUITE_P(
    Vectors, Sha256TextTest,
    ::testing::Values(
        HashCase{"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        HashCase{"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // More than one 16384-byte block, not a multiple of it.
        HashCase{"million a", std::string(1000000, 'a'),
                 "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}));

// A missing file, a folder and an empty path all yield the same word in place of a digest, so the
// caller gets printable text without handling an error.
TEST(Sha256Text, UnreadableGivesUnavailable) {
    const auto dir = test::freshFolder("sha");
    EXPECT_EQ(diagnostic::fileSha256Text(native(dir / "missing.dll")), "unavailable");
    EXPECT_EQ(diagnostic::fileSha256Text(native(dir)), "unavailable");
    EXPECT_EQ(diagnostic::fileSha256Text(NativeString()), "unavailable");
}

}  // namespace
}  // namespace qvj::platform
