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

Background start(const std::vector<std::string>& arguments, const std::filesystem::path& folder) {
    Background b;
    b.out = folder / "out.txt";
    b.err = folder / "err.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, b.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, b.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> texts{clientProgram().string()};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& t : texts) argv.push_back(t.data());
    argv.push_back(nullptr);
    (void)posix_spawn(&b.pid, texts[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return b;
}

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
    EXPECT_NE(fileText(first.out).find("transfer data"), std::string::npos);
    EXPECT_NE(ecuMemory(0, bytes.size()), bytes);  // not all of it arrived

    // The second run starts over from the extended session and programs it all.
    const ProgramRun second = client(args);
    ASSERT_EQ(second.exitCode, 0) << second.errors << second.output;
    EXPECT_EQ(ecuMemory(0, bytes.size()), bytes);
    (void)uninit();
}

}  // namespace
}  // namespace qvj::test
