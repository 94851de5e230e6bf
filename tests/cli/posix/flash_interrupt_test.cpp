// j2534 flash where POSIX shows it: Ctrl-C (SIGINT) in the middle of a
// download, and the user's key program started without a shell.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "flash_fixture.h"
#include "native_api.h"

extern char** environ;

namespace qvj::test {
namespace {

TEST_F(Flash, ABinaryAtItsAddressWithTheKeyFromTheUsersProgram) {
    useBench();
    // The user's key program: a script in a folder with a blank in its name,
    // run without a shell reading the command line.
    const auto keyFolder = folder_ / "key tools";
    std::filesystem::create_directories(keyFolder);
    const auto key = keyFolder / "key;gen";
    const auto calls = folder_ / "calls.txt";
    writeBytes(key, "#!/bin/sh\necho \"$#:$1\" >> '" + calls.string() +
                       "'\nprintf '%08X\\n' $(( 0x$1 ^ 0x5A5A5A5A ))\n");
    ::chmod(key.c_str(), 0755);
    const auto bin = folder_ / "app.bin";
    const auto bytes = pattern(5, 300000);
    writeBytes(bin, std::string(bytes.begin(), bytes.end()));
    const ProgramRun run =
        flash({"flash", bin.string(), "--address", "0x100000", "--key-command", key.string(), "--level", "0x01"});
    ASSERT_EQ(run.exitCode, 0) << run.errors << run.output;
    EXPECT_EQ(ecuMemory(0x100000, bytes.size()), bytes);
    const std::string called = fileText(calls);
    EXPECT_EQ(called.size(), 11u) << called;  // "1:" and the 8 digits of the seed, one argument
    EXPECT_EQ(called.substr(0, 2), "1:") << called;
}

// Started in the background, its standard output in a file the test watches.
struct Background {
    pid_t pid = -1;
    std::filesystem::path out, err;
    int wait() const {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

// `ownGroup`: in a process group of its own, as a shell starts a job, so a
// Ctrl-C at the terminal (SIGINT to the group) reaches it and what it started.
Background start(const std::vector<std::string>& arguments, const std::filesystem::path& folder,
                 bool ownGroup = false) {
    Background b;
    b.out = folder / "out.txt";
    b.err = folder / "err.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, b.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, b.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (ownGroup) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    std::vector<std::string> texts{clientProgram().string()};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& t : texts) argv.push_back(t.data());
    argv.push_back(nullptr);
    (void)posix_spawn(&b.pid, texts[0].c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return b;
}

// Until `file` holds `text`, the program has ended, or a minute has passed.
bool waitForText(const std::filesystem::path& file, const std::string& text, pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (fileText(file).find(text) == std::string::npos) {
        siginfo_t ended{};  // looked at, not reaped: wait() still reads its status
        if (std::chrono::steady_clock::now() > deadline ||
            (::waitid(P_PID, id_t(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == pid))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST_F(Flash, CtrlCInTheMiddleResetsTheEcuAndASecondRunSucceeds) {
    // A shared bench this process holds: the ECU the second run meets is the
    // one the first left, on the wire's pace (1 MiB on CAN FD takes seconds).
    useBench("", true, true);
    platform::Module qvapi;
    ASSERT_TRUE(platform::Module::load((binaryFolder() / kQvapiFileName).string(), qvapi));
    const auto init = reinterpret_cast<uint32_t (*)()>(qvapi.symbol("QV_Init"));
    const auto uninit = reinterpret_cast<uint32_t (*)()>(qvapi.symbol("QV_UnInit"));
    ASSERT_EQ(init(), 0u);
    const auto bin = folder_ / "app.bin";
    const auto bytes = pattern(3, 1u << 20);
    writeBytes(bin, std::string(bytes.begin(), bytes.end()));
    const std::vector<std::string> args{"--device", "0", "--fd", "flash", bin.string(), "--address", "0",
                                        "--key-algorithm", "xor:5A5A5A5A"};
    const Background first = start(args, freshFolder("first"));
    ASSERT_GT(first.pid, 0);
    // Once the download has begun: Ctrl-C.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (fileText(first.out).find("request download") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(::kill(first.pid, SIGINT), 0);
    EXPECT_EQ(first.wait(), 130);
    const std::string said = fileText(first.err);
    EXPECT_NE(said.find("j2534: flash: interrupted in transfer data"), std::string::npos) << said;
    EXPECT_NE(said.find("ECU reset (11 01) answered 51 01; run the flash again"), std::string::npos) << said;
    const std::string out = fileText(first.out);
    EXPECT_NE(out.find("transfer data"), std::string::npos);
    EXPECT_NE(ecuMemory(0, bytes.size()), bytes);  // not all of it arrived
    // What the summary counts is what went out and what the ECU holds, exactly:
    // the block under way was answered before the flash stopped.
    const std::string counted = "answered positively: the ECU holds ";
    const size_t at = out.find(counted);
    ASSERT_NE(at, std::string::npos) << out;
    const size_t held = std::stoul(out.substr(at + counted.size()));
    const size_t blocks = std::stoul(out.substr(out.find("download: ") + 10));
    EXPECT_NE(out.find("download: " + std::to_string(blocks) + " blocks went out, " + std::to_string(blocks) +
                       " answered positively: the ECU holds " + std::to_string(held) + " of the image's 1048576 bytes\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(held, blocks * 4122) << out;  // TX_DL 64 blocks: 4124 bytes less SID and counter
    EXPECT_EQ(ecuMemory(0, held), std::vector<uint8_t>(bytes.begin(), bytes.begin() + std::ptrdiff_t(held)));
    EXPECT_EQ(ecuMemory(uint32_t(held), 4122), std::vector<uint8_t>(4122, 0xFF)) << "the next block never arrived";

    // The second run starts over from the extended session and programs it all.
    const ProgramRun second = client(args);
    ASSERT_EQ(second.exitCode, 0) << second.errors << second.output;
    EXPECT_EQ(ecuMemory(0, bytes.size()), bytes);
    (void)uninit();
}

// Ctrl-C while the key program works ends it and the flash, with the ECU
// reset: SIGINT to the client alone, or to its whole group as a terminal sends it.
TEST_F(Flash, CtrlCWhileTheKeyProgramRunsEndsItAndTheFlash) {
    useBench();
    for (const bool group : {false, true}) {
        SCOPED_TRACE(group ? "to the group" : "to the client");
        const auto run = freshFolder(group ? "group" : "client");
        const auto pidFile = run / "key.pid";
        const auto key = run / "key.sh";
        writeBytes(key, "#!/bin/sh\necho $$ > '" + pidFile.string() + "'\nexec sleep 60\n");
        ::chmod(key.c_str(), 0755);
        const Background b = start({"--device", "0", "flash", cliFixture("gaps.hex"), "--key-command", key.string()},
                                   run, group);
        ASSERT_GT(b.pid, 0);
        ASSERT_TRUE(waitForText(pidFile, "\n", b.pid)) << fileText(b.err);
        ASSERT_EQ(::kill(group ? -b.pid : b.pid, SIGINT), 0);
        EXPECT_EQ(b.wait(), 130);
        const std::string said = fileText(b.err);
        EXPECT_NE(said.find("j2534: flash: interrupted in security access"), std::string::npos) << said;
        EXPECT_NE(said.find("ECU reset (11 01) answered 51 01"), std::string::npos) << said;
        EXPECT_TRUE(gone(pid_t(std::stol(fileText(pidFile))))) << "the key program was left running";
    }
}

// Ctrl-C while the ECU answers 0x21: the reset that follows is asked again
// until the ECU takes it.
TEST_F(Flash, CtrlCWhileTheEcuIsBusyResetsItOnceItIsDone) {
    useBench(Bench{.shared = true, .eraseUsPerKib = OtherTester::kEraseUsPerKib});
    OtherTester other;
    std::string error;
    ASSERT_TRUE(other.startErase(error)) << error;
    const Background b = start({"--device", "0", "flash", cliFixture("gaps.hex"), "--key-algorithm", "xor:5A5A5A5A"},
                               freshFolder("busy"));
    ASSERT_GT(b.pid, 0);
    ASSERT_TRUE(waitForText(b.err, "extended session: the ECU is busy (0x21 busyRepeatRequest)", b.pid))
        << fileText(b.err);
    ASSERT_EQ(::kill(b.pid, SIGINT), 0);
    ASSERT_TRUE(waitForText(b.err, "ECU reset: the ECU is busy (0x21 busyRepeatRequest), asking again", b.pid))
        << fileText(b.err);
    EXPECT_TRUE(other.endErase());
    EXPECT_EQ(b.wait(), 130);
    const std::string said = fileText(b.err);
    EXPECT_NE(said.find("j2534: flash: interrupted in extended session"), std::string::npos) << said;
    EXPECT_NE(said.find("ECU reset (11 01) answered 51 01; run the flash again"), std::string::npos) << said;
}

}  // namespace
}  // namespace qvj::test
