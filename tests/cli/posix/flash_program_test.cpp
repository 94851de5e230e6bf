// j2534 flash as a user runs it: the built client against the simulated
// bootloader, each flash checked against the ECU's memory image file.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "client_fixture.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the client
// inherits QVAPI_SIM_CONFIG as useBench() set it.
extern char** environ;

namespace qvj::test {
namespace {

// 4 MiB, so valid addresses end at 0x3FFFFF. The out-of-range case further down depends on this
// size.
constexpr uint32_t kMemory = 4u << 20;

// The i >> 8 term makes each 256-byte page differ from the one before; without it the bytes would
// repeat every 256 and a block written to the wrong page could pass. With seed 7, byte 0 is 7 and
// byte 256 is 8 (1792 + 1 + 7, cut to eight bits). The gaps fixtures must hold the same sequence,
// as expectGapsProgrammed() compares against it.
std::vector<uint8_t> pattern(unsigned seed, size_t n) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = uint8_t(i * seed + (i >> 8) + seed);
    return out;
}

std::string fixture(const char* name) { return (binaryFolder() / "cli-fixtures" / name).string(); }

// The image file links the two sides: useBench() tells the simulator to keep the ECU's memory
// there, the client programs the ECU, and ecuMemory() reads the file back. A test calls useBench()
// before it starts a client that is to reach the ECU.
class Flash : public ClientPrograms {
  protected:
    // Overriding replaces the base's SetUp, so it has to be called by hand.
    void SetUp() override {
        ClientPrograms::SetUp();
        folder_ = freshFolder("flash");
        image_ = folder_ / "ecu.bin";
    }

    // A bench with one CAN FD adapter and the bootloader; `extra` goes into
    // its "bootloader" object (faults and the like).
    void useBench(const std::string& extra = "", bool wire = false, uint32_t eraseUsPerKib = 0) {
        // The same file is rewritten on each call, so a second call replaces the bench for clients
        // started after it.
        const auto bench = folder_ / "flash.json";
        // `extra` lands right behind the image_file value, so it must begin with a comma, as in
        // ,"faults":{...}. The xor mask is the one the tests pass to --key-algorithm, and the seed
        // length of 4 is what gives a key program eight hex digits.
        writeFile(bench, R"({"adapters":[{"uid":")" + kAdapter + R"(","model":"Flash bench","serial":"S1",
            "vid":"0x5156","pid":"0x0002","ports":[{"number":1,"capabilities":"0x0006"},{"number":2,"capabilities":"0x0006"}]}],
          "buses":[{"name":"bus0","timing":")" + std::string(wire ? "wire" : "instant") + R"(","nodes":[{"type":"diagnostic",
            "addresses":[{"request":"0x7E0","functional":"0x7DF","response":"0x7E8"}],
            "bootloader":{"security":[{"level":1,"seed_length":4,"algorithm":"xor","mask":"0x5A5A5A5A"}],
              "memory":[{"address":0,"size":)" + std::to_string(kMemory) + R"(}],
              "erase_us_per_kib":)" + std::to_string(eraseUsPerKib) + R"(,
              "image_file":")" + image_.string() + "\"" + extra + "}}]}]}");
        platform::setEnvironment("QVAPI_SIM_CONFIG", bench.c_str());
    }

    // Global options stand before the command, so the device goes in front of whatever the caller
    // passes. `args` is a copy, which leaves the caller's list alone.
    static ProgramRun flash(std::vector<std::string> args) {
        args.insert(args.begin(), {"--device", "0"});
        return client(args);
    }

    // Gives an empty vector when the image is shorter than the range asked for. A comparison with
    // expected bytes then fails as a normal test failure instead of reading past the end.
    std::vector<uint8_t> ecuMemory(uint32_t address, size_t size) const {
        const std::string all = readFile(image_);
        if (all.size() < address + size) return {};
        return std::vector<uint8_t>(all.begin() + address, all.begin() + address + static_cast<std::ptrdiff_t>(size));
    }

    // The three segments add up to the 9396 bytes the summary reports. The second runs from
    // 0x1F800 to 0x207FF and so crosses a 64 KiB boundary, where the 16-bit offset of an Intel HEX
    // record starts again from 0.
    void expectGapsProgrammed() const {
        EXPECT_EQ(ecuMemory(0x10000, 5000), pattern(7, 5000));
        EXPECT_EQ(ecuMemory(0x1F800, 4096), pattern(13, 4096));
        EXPECT_EQ(ecuMemory(0x200000, 300), pattern(29, 300));
    }

    std::filesystem::path folder_, image_;
};

TEST_F(Flash, AHexFileWithGapsAndAnSRecordFileLandInTheEcusMemory) {
    useBench();
    // The erase line expected below can be worked out from the first segment: address 00 01 00 00
    // and length 00 00 13 88, which is 5000. In the same way 00 00 01 2C in the request download
    // is the last segment's 300.
    const ProgramRun hex = flash({"flash", fixture("gaps.hex"), "--key-algorithm", "xor:5A5A5A5A"});
    ASSERT_EQ(hex.exitCode, 0) << hex.errors << hex.output;
    expectGapsProgrammed();
    // Every step named with what it asked, each segment on its own, the key kept out.
    for (const char* line : {"Intel HEX, 3 segments, 9396 bytes", "extended session       10 03 -> 50 03",
                             "DTC setting off        85 02 -> C5 02", "communication control  28 03 01 -> 68 03",
                             "programming session    10 02 -> 50 02", "security access        27 01 -> 67 01",
                             "security access        27 02 (key, 4 bytes) -> 67 02",
                             "erase                  31 01 FF 00 44 00 01 00 00 00 00 13 88 -> 71 01 FF 00",
                             "request download       34 00 44 00 20 00 00 00 00 01 2C -> 74",
                             "check dependencies     31 01 FF 01 -> 71 01 FF 01", "ECU reset              11 01 -> 51 01",
                             "done: 9396 bytes programmed"})
        EXPECT_NE(hex.output.find(line), std::string::npos) << line << "\n" << hex.output;
    EXPECT_NE(hex.output.find("transfer data                 3"), std::string::npos) << hex.output;
    EXPECT_NE(hex.output.find("download: 9396 bytes in 3 blocks"), std::string::npos) << hex.output;

    useBench();  // a fresh ECU for the S-record file
    // Without this the bytes left by the hex run would satisfy the second comparison even if the
    // S-record run wrote nothing.
    std::filesystem::remove(image_);
    const ProgramRun srec = flash({"--fd", "flash", fixture("gaps.s37"), "--key-algorithm", "xor:5A5A5A5A"});
    ASSERT_EQ(srec.exitCode, 0) << srec.errors << srec.output;
    EXPECT_NE(srec.output.find("S-record, 3 segments"), std::string::npos) << srec.output;
    EXPECT_NE(srec.output.find("ISO15765_FD_PS 500 kbit/s / 2000 kbit/s, TX_DL 64"), std::string::npos)
        << srec.output;
    expectGapsProgrammed();
}

TEST_F(Flash, ABinaryAtItsAddressWithTheKeyFromTheUsersProgram) {
    useBench();
    // The user's key program: a script in a folder with a blank in its name,
    // run without a shell reading the command line.
    const auto keyFolder = folder_ / "key tools";
    std::filesystem::create_directories(keyFolder);
    // A shell would take the semicolon as the end of a command, so this name works only if the
    // path is passed on untouched.
    const auto key = keyFolder / "key;gen";
    const auto calls = folder_ / "calls.txt";
    // The script notes how many arguments it got and the first of them, then prints the seed xor
    // the bench's mask as eight hex digits, which is the key the ECU expects.
    writeFile(key, "#!/bin/sh\necho \"$#:$1\" >> '" + calls.string() +
                       "'\nprintf '%08X\\n' $(( 0x$1 ^ 0x5A5A5A5A ))\n");
    ::chmod(key.c_str(), 0755);
    const auto bin = folder_ / "app.bin";
    const auto bytes = pattern(5, 300000);
    writeFile(bin, std::string(bytes.begin(), bytes.end()));
    const ProgramRun run =
        flash({"flash", bin.string(), "--address", "0x100000", "--key-command", key.string(), "--level", "0x01"});
    ASSERT_EQ(run.exitCode, 0) << run.errors << run.output;
    EXPECT_EQ(ecuMemory(0x100000, bytes.size()), bytes);
    const std::string called = readFile(calls);
    // The line break is the eleventh character, so this length also shows that the program ran
    // exactly once.
    EXPECT_EQ(called.size(), 11u) << called;  // "1:" and the 8 digits of the seed, one argument
    EXPECT_EQ(called.substr(0, 2), "1:") << called;
}

TEST_F(Flash, ANegativeAnswerNamesTheStepAndTheCode) {
    // The ECU refuses the third block with 0x72. The case with the wrong key stops at security
    // access and does not get that far.
    useBench(R"(,"faults":{"negative_at_block":3,"negative_code":"0x72"})");
    const auto bin = folder_ / "app.bin";
    // The repeated byte is what makes the refused request read 36 03 5A 5A 5A 5A.
    writeFile(bin, std::string(20000, '\x5A'));
    // The first key is off by one bit. In the second case two blocks of 4093 bytes (4095 less
    // service and counter) went through, so block 3 starts at 8186, 0x1FFA. In the third, 20000
    // bytes from 0x3FFF00 run past the 4 MiB, and erase is skipped so that request download is the
    // step that meets the bad range.
    const struct {
        std::vector<std::string> args;
        int exit;
        std::string message;
    } cases[] = {
        {{"flash", bin.string(), "--address", "0", "--key-algorithm", "xor:5A5A5A5B"}, 3,
         "j2534: flash: security access (27 02 "},
        {{"flash", bin.string(), "--address", "0", "--key-algorithm", "xor:5A5A5A5A"}, 3,
         "j2534: flash: transfer data (36 03 5A 5A 5A 5A) refused: 0x72 generalProgrammingFailure at block 3 "
         "(counter 0x03, address 0x00001FFA)"},
        {{"flash", bin.string(), "--address", "0x3FFF00", "--skip", "erase", "--key-algorithm", "xor:5A5A5A5A"}, 3,
         "j2534: flash: request download (34 00 44 00 3F FF) refused: 0x31 requestOutOfRange"},
    };
    for (const auto& c : cases) {
        const ProgramRun run = flash(c.args);
        EXPECT_EQ(run.exitCode, c.exit) << run.errors << run.output;
        EXPECT_NE(run.errors.find(c.message), std::string::npos) << run.errors;
    }
    // The table's text stops after "27 02 " because the key bytes that follow depend on the seed.
    // The code after them is checked here with a run of its own.
    EXPECT_NE(flash(cases[0].args).errors.find("refused: 0x35 invalidKey"), std::string::npos);
}

TEST_F(Flash, ALostAnswerIsSentAgainAndResponsePendingWaited) {
    // Block 2 is stored but its answer withheld, and block 4 is answered with five "response
    // pending" first. 30000 bytes at 4093 a block make 8 blocks, so both are reached.
    useBench(R"(,"faults":{"lost_answer_at_block":2,"pending_at_block":4,"pending_count":5})");
    const auto bin = folder_ / "app.bin";
    const auto bytes = pattern(11, 30000);
    writeFile(bin, std::string(bytes.begin(), bytes.end()));
    const ProgramRun run = flash({"flash", bin.string(), "--address", "0x2000", "--key-algorithm", "xor:5A5A5A5A"});
    ASSERT_EQ(run.exitCode, 0) << run.errors << run.output;
    // A block sent twice must not shift what follows it, which the full comparison would show.
    EXPECT_EQ(ecuMemory(0x2000, bytes.size()), bytes);
    EXPECT_NE(run.output.find("1 sent again for want of an answer"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("5 x response pending"), std::string::npos) << run.output;
}

// Started in the background, its standard output in a file the test watches.
struct Background {
    // Callers check that this is above 0 before they send a signal: kill() with -1 would go to
    // every process the user may signal.
    pid_t pid = -1;
    std::filesystem::path out, err;
    // Call it once for each child. It reaps the process, and a second call would find nothing to
    // wait for and return 0.
    int wait() const {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // Death by a signal is reported the way a shell does, so SIGINT, number 2, becomes 130.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

// Returns as soon as the client is started. The child opens the two files itself, so they may not
// exist yet when the caller first looks.
Background start(const std::vector<std::string>& arguments, const std::filesystem::path& folder) {
    Background b;
    b.out = folder / "out.txt";
    b.err = folder / "err.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, b.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, b.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> texts{program("j2534").string()};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers lead into `texts`, so it must be complete before this loop: a later insert
    // could move the strings. The list ends with a null pointer, as posix_spawn requires.
    for (auto& t : texts) argv.push_back(t.data());
    argv.push_back(nullptr);
    (void)posix_spawn(&b.pid, texts[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return b;
}

TEST_F(Flash, CtrlCInTheMiddleResetsTheEcuAndASecondRunSucceeds) {
    // On the instant bus the download could be over before the signal is sent.
    useBench("", true);  // the wire's pace: 1 MiB takes half a minute
    const auto bin = folder_ / "app.bin";
    const auto bytes = pattern(3, 1u << 20);
    writeFile(bin, std::string(bytes.begin(), bytes.end()));
    // Holds the complete command line with --device, because start() and client() are called
    // directly here and not through flash().
    const std::vector<std::string> args{"--device", "0", "flash", bin.string(), "--address", "0",
                                        "--key-algorithm", "xor:5A5A5A5A"};
    const Background first = start(args, freshFolder("first"));
    ASSERT_GT(first.pid, 0);
    // Once the download has begun: Ctrl-C.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The loop gives up after a minute, so a client that stalls early leads to failed checks and
    // not to an endless wait.
    while (readFile(first.out).find("request download") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // "request download" is the step before the transfer. The pause lets the first blocks go out,
    // so that the interruption falls in transfer data as expected below.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(::kill(first.pid, SIGINT), 0);
    // 130 alone could also mean the client was killed by the signal. The messages on standard
    // error show that it caught it and reset the ECU first.
    EXPECT_EQ(first.wait(), 130);
    const std::string said = readFile(first.err);
    EXPECT_NE(said.find("j2534: flash: interrupted in transfer data"), std::string::npos) << said;
    EXPECT_NE(said.find("ECU reset (11 01) answered 51 01; run the flash again"), std::string::npos) << said;
    EXPECT_NE(readFile(first.out).find("transfer data"), std::string::npos);

    // The second run starts over from the extended session and programs it all.
    useBench();
    // Runs on the instant bus that the line above switched to, so the whole image is programmed
    // without the half minute.
    const ProgramRun second = client(args);
    ASSERT_EQ(second.exitCode, 0) << second.errors << second.output;
    EXPECT_EQ(ecuMemory(0, bytes.size()), bytes);
}

TEST_F(Flash, UsageErrorsNameTheValueAndTheReason) {
    const auto hex = fixture("gaps.hex");
    // Status 2 is for the command line, 1 for a file that cannot be read or recognised. Many rows
    // skip security so that the missing key is not what gets reported. 12345678A has nine digits,
    // one more than 32 bits hold, and level 2 is refused because odd numbers ask for the seed and
    // even ones send the key.
    expectAll(
        {
            {{"help", "flash"}, 0, "usage: j2534 [OPTIONS] flash FILE", ""},
            {{"flash", "--help"}, 0, "--skip NAME[,NAME...]", ""},
            {{"flash"}, 2, "", "j2534: flash takes one file"},
            {{"flash", hex, hex}, 2, "", "j2534: flash takes one file"},
            {{"flash", hex}, 2, "", "flash needs the key for security access"},
            {{"flash", hex, "--skip", "erase,bogus"}, 2, "", "--skip: unknown step \"bogus\"; the steps are extended"},
            {{"flash", hex, "--key-algorithm", "rot:3"}, 2, "", "--key-algorithm takes xor:MASK or add:CONST"},
            {{"flash", hex, "--key-algorithm", "xor:12345678A"}, 2, "", "\"12345678A\" is not a 32-bit hex number"},
            {{"flash", hex, "--key-algorithm", "add:1", "--key-command", "k"}, 2, "", "choose one"},
            {{"flash", hex, "--level", "2", "--skip", "security"}, 2, "", "--level takes a security access level"},
            {{"flash", hex, "--txdl", "64", "--skip", "security"}, 2, "", "--txdl sets the length of CAN FD frames"},
            {{"flash", hex, "--address", "x", "--skip", "security"}, 2, "", "--address takes a whole number"},
            {{"flash", fixture("README"), "--skip", "security"}, 1, "", "is neither Intel HEX"},
            {{"flash", (settings_ / "none.hex").string(), "--skip", "security"}, 1, "", "none.hex"},
        },
        [](const std::vector<std::string>& a) { return client(a); });
}

TEST_F(Flash, AFaultyFileIsRefusedBeforeTheEcuIsTouched) {
    const auto bad = freshFolder("bad") / "bad.hex";
    writeFile(bad, ":021000001122BB\n:0210020033447F\n:00000001FF\n");
    // xor:1 is a valid algorithm, so the file is the one thing left to refuse.
    const ProgramRun run = flash({"flash", bad.string(), "--key-algorithm", "xor:1"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.errors.find("bad.hex, line 2: checksum 7F where the record's bytes give 75"), std::string::npos)
        << run.errors;
    // Standard output stays empty because the file is read to its end before the first step is run
    // and printed.
    EXPECT_EQ(run.output, "");
}

}  // namespace
}  // namespace qvj::test
