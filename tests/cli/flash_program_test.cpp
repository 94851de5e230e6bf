// j2534 flash as a user runs it, in both builds: the built client against
// the simulated bootloader, each flash checked against the ECU's memory image.
#include <atomic>
#include <chrono>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <csignal>
#endif

#include "flash_fixture.h"

namespace qvj::test {
namespace {

using Clock = std::chrono::steady_clock;

// Ends a process a test left behind.
void endProcess(unsigned long id) {
    // Id 0 names no single process: on POSIX, kill with pid 0 signals the caller's whole process
    // group, so the test program would end itself along with whatever started it in that group.
    if (id == 0) return;
#if defined(_WIN32)
    // OpenProcess gives null when the process has already gone or may not be opened. Either way
    // there is nothing left to do here, just as the result of kill is ignored in the other branch.
    if (HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, DWORD(id))) {
        (void)TerminateProcess(process, 1);
        // Ending the process does not release the handle, which belongs to this program and would
        // otherwise stay open until the tests end.
        CloseHandle(process);
    }
#else
    (void)::kill(pid_t(id), SIGKILL);
#endif
}

// Takes the three ranges as ecuMemory() read them back. That function gives an empty vector when
// the image file is absent or ends before the range does, so a flash that wrote too little fails
// here as a mismatch. The seeds and lengths must stay those the fixture files were made with: 7
// for 5000 bytes, 13 for 4096 and 29 for 300.
void expectGapsProgrammed(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, const std::vector<uint8_t>& c) {
    EXPECT_EQ(a, pattern(7, 5000));
    EXPECT_EQ(b, pattern(13, 4096));
    EXPECT_EQ(c, pattern(29, 300));
}

// Programs the same three segments twice, once from each file format, and reads the simulated
// ECU's image file after each run. The first run also checks the client's report step by step, the
// second the CAN FD settings.
TEST_F(Flash, AHexFileWithGapsAndAnSRecordFileLandInTheEcusMemory) {
    useBench();
    const ProgramRun hex = flash({"flash", cliFixture("gaps.hex"), "--key-algorithm", "xor:5A5A5A5A"});
    // An ASSERT, since after a failed run the memory and report checks below would only add noise.
    // The client's own text is printed as the reason.
    ASSERT_EQ(hex.exitCode, 0) << hex.errors << hex.output;
    expectGapsProgrammed(ecuMemory(0x10000, 5000), ecuMemory(0x1F800, 4096), ecuMemory(0x200000, 300));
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
    // Blocks are counted per segment, as no block spans a gap. With 4093 data bytes to a block,
    // 5000 bytes take two (4093 + 907), 4096 take two (4093 + 3) and 300 take one, which makes 5.
    // Packing all 9396 bytes together would have needed only 3.
    EXPECT_NE(hex.output.find("transfer data                 5"), std::string::npos) << hex.output;
    // Each number says what it counts.
    for (const char* line : {"every step, the erase included",
                             "all but the erase      ",
                             "download: 9396 bytes in 5 blocks of up to 4093 data bytes (4095 with SID and counter); ",
                             "of the wire over the download's time (34, 36, 37)"})
        EXPECT_NE(hex.output.find(line), std::string::npos) << line << "\n" << hex.output;

    useBench();  // a fresh ECU for the S-record file
    // The first run left the same bytes at the same addresses. Without removing its image file, a
    // second run that wrote nothing could still pass the memory check below.
    std::filesystem::remove(image_);
    // Options such as --fd stand before the command's name, where flash() also puts --device 0.
    // What follows "flash" belongs to the command itself.
    const ProgramRun srec = flash({"--fd", "flash", cliFixture("gaps.s37"), "--key-algorithm", "xor:5A5A5A5A"});
    ASSERT_EQ(srec.exitCode, 0) << srec.errors << srec.output;
    EXPECT_NE(srec.output.find("S-record, 3 segments"), std::string::npos) << srec.output;
    EXPECT_NE(srec.output.find("ISO15765_FD_PS 500 kbit/s / 2000 kbit/s, TX_DL 64"), std::string::npos)
        << srec.output;
    expectGapsProgrammed(ecuMemory(0x10000, 5000), ecuMemory(0x1F800, 4096), ecuMemory(0x200000, 300));
}

// Each case gets to a different step before the ECU refuses it: the key, the third data block,
// then the download request. The message must give the request's bytes, the code and its name, and
// for a data block also where it was to go.
TEST_F(Flash, ANegativeAnswerNamesTheStepAndTheCode) {
    // The fault waits for block 3, so it plays no part in the first and third cases, which are
    // refused before any data is sent. Block 3 starts after two blocks of 4093 bytes, at 8186 or
    // 0x1FFA, and that is also how much the ECU holds when the download stops.
    useBench(R"(,"faults":{"negative_at_block":3,"negative_code":"0x72"})");
    const auto bin = folder_ / "app.bin";
    // In the third case these 20000 bytes (0x4E20) start at 0x3FFF00, 256 bytes below the end of
    // the 4 MiB memory, and so run past it. Skipping the erase there lets the download request be
    // the one that is refused for its range. The first case's mask differs from the bench's in the
    // last bit only, which is enough for a wrong key.
    writeBytes(bin, std::string(20000, '\x5A'));
    const struct {
        std::vector<std::string> args;
        int exit;
        std::string message;
        std::string output;
    } cases[] = {
        {{"flash", bin.string(), "--address", "0", "--key-algorithm", "xor:5A5A5A5B"}, 3,
         "j2534: flash: security access (27 02 (key, 4 bytes)) refused: 0x35 invalidKey", ""},
        {{"flash", bin.string(), "--address", "0", "--key-algorithm", "xor:5A5A5A5A"}, 3,
         "j2534: flash: transfer data (36 03 5A 5A 5A 5A ... (4095 bytes)) refused: 0x72 generalProgrammingFailure at "
         "block 3 (counter 0x03, address 0x00001FFA)",
         "download: 3 blocks went out, 2 answered positively: the ECU holds 8186 of the image's 20000 bytes"},
        {{"flash", bin.string(), "--address", "0x3FFF00", "--skip", "erase", "--key-algorithm", "xor:5A5A5A5A"}, 3,
         "j2534: flash: request download (34 00 44 00 3F FF 00 00 00 4E 20) refused: 0x31 requestOutOfRange", ""},
    };
    for (const auto& c : cases) {
        const ProgramRun run = flash(c.args);
        EXPECT_EQ(run.exitCode, c.exit) << run.errors << run.output;
        EXPECT_NE(run.errors.find(c.message), std::string::npos) << run.errors;
        // An empty expected text is found at position 0 of any output, so the cases that leave it
        // empty ask nothing of the output.
        EXPECT_NE(run.output.find(c.output), std::string::npos) << run.output;
    }
}

// Both faults need a download long enough to reach them: 30000 bytes at 4093 a block make 8
// blocks, so blocks 2 and 4 are both sent.
TEST_F(Flash, ALostAnswerIsSentAgainAndResponsePendingWaited) {
    useBench(R"(,"faults":{"lost_answer_at_block":2,"pending_at_block":4,"pending_count":5})");
    const auto bin = folder_ / "app.bin";
    const auto bytes = pattern(11, 30000);
    writeBytes(bin, std::string(bytes.begin(), bytes.end()));
    const ProgramRun run = flash({"flash", bin.string(), "--address", "0x2000", "--key-algorithm", "xor:5A5A5A5A"});
    ASSERT_EQ(run.exitCode, 0) << run.errors << run.output;
    // The block whose answer was lost goes out twice with the same counter position in the image.
    // Comparing the whole range shows that the repeat neither shifted nor doubled the data after
    // it.
    EXPECT_EQ(ecuMemory(0x2000, bytes.size()), bytes);
    EXPECT_NE(run.output.find("1 sent again for want of an answer"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("5 x response pending"), std::string::npos) << run.output;
}

// Calls client() directly rather than flash(), so no --device is given and no bench is set up:
// these cases must be settled from the command line and the file alone. Exit code 2 stands for a
// wrong command line, 1 for a file that cannot be read, 0 for help. Many cases skip security so
// that the missing key is not the error reported in place of the one under test.
TEST_F(Flash, UsageErrorsNameTheValueAndTheReason) {
    const auto hex = cliFixture("gaps.hex");
    const struct {
        std::vector<std::string> args;
        int exit;
        std::string out, err;
    } cases[] = {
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
            // A binary file without --address is the command line's fault.
            {{"flash", cliFixture("README"), "--skip", "security"}, 2, "", "is neither Intel HEX"},
            {{"flash", (folder_ / "none.hex").string(), "--skip", "security"}, 1, "", "none.hex"},
            {{"flash", hex, "--skip", "security", "--key-timeout", "0"}, 2, "",
             "--key-timeout takes the seconds a key program may take, 1 to 3600, not \"0\""},
            {{"flash", hex, "--key-command", "key 'seed"}, 2, "", "--key-command: the quote ' in \"key 'seed\" is not closed"},
            {{"flash", hex, "--key-command", " "}, 2, "", "--key-command needs a program"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        const ProgramRun r = client(c.args);
        EXPECT_EQ(r.exitCode, c.exit) << r.errors;
        // Where a case leaves out or err empty the search succeeds on any text, so each row checks
        // just the stream it names.
        EXPECT_NE(r.output.find(c.out), std::string::npos) << r.output;
        EXPECT_NE(r.errors.find(c.err), std::string::npos) << r.errors;
    }
}

TEST_F(Flash, AFaultyFileIsRefusedBeforeTheEcuIsTouched) {
    useBench();
    const auto bad = folder_ / "bad.hex";
    writeBytes(bad, ":021000001122BB\n:0210020033447F\n:00000001FF\n");
    // srec_cat's file cut at a line's end, as `head -n 60` cuts it.
    const std::string whole = fileText(cliFixture("gaps.s37"));
    size_t at = 0;
    // Each pass moves to the character after the next line end, so the cut falls between records
    // and every line kept is whole. The fixture must have at least 60 lines: find gives npos when
    // there are no more, and npos + 1 is 0, which would start again from the top.
    for (int lines = 0; lines < 60; ++lines) at = whole.find('\n', at) + 1;
    const auto cut = folder_ / "cut.s37";
    writeBytes(cut, whole.substr(0, at));
    const auto empty = folder_ / "empty.hex";
    writeBytes(empty, "");
    const struct {
        std::string file;
        std::vector<std::string> more;
        int exit;
        std::string message;
    } cases[] = {
        {bad.string(), {}, 1, "bad.hex, line 2: checksum 7F where the record's bytes give 75"},
        {cut.string(), {}, 1,
         "cut.s37, line 60: neither a count record (S5/S6) after the last data record nor a termination record (S7 "
         "to S9): the file may be cut short (--accept-unterminated takes it as it is)"},
        {folder_.string(), {"--address", "0"}, 1, folder_.string() + " is a folder, not a file"},
        {folder_.string(), {}, 1, folder_.string() + " is a folder, not a file"},
        {empty.string(), {}, 1, "empty.hex: the file is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<std::string> args{"flash", c.file, "--key-algorithm", "xor:5A5A5A5A"};
        args.insert(args.end(), c.more.begin(), c.more.end());
        const ProgramRun run = flash(args);
        EXPECT_EQ(run.exitCode, c.exit);
        EXPECT_NE(run.errors.find(c.message), std::string::npos) << run.errors;
        // Not one step may be reported: the file is read and judged before the first request goes
        // out, so an ECU is never left half programmed by a file that turns out to be bad.
        EXPECT_EQ(run.output, "");
    }
    // Asked for, the cut file is programmed as far as it goes.
    const ProgramRun taken =
        flash({"flash", cut.string(), "--accept-unterminated", "--key-algorithm", "xor:5A5A5A5A"});
    ASSERT_EQ(taken.exitCode, 0) << taken.errors << taken.output;
    EXPECT_NE(taken.output.find("S-record, 1 segment, 1888 bytes"), std::string::npos) << taken.output;
    const auto first = pattern(7, 5000);
    // The cut falls inside the first segment, so its first 1888 of 5000 bytes are all that the
    // file still holds.
    EXPECT_EQ(ecuMemory(0x10000, 1888), std::vector<uint8_t>(first.begin(), first.begin() + 1888));
}

// Another tester on the bus: a program that started an erase and gave up on
// it (killed, or interrupted), so the ECU answers 0x21 until it is done.
TEST_F(Flash, ABusyEcuIsAskedAgainUntilItIsDone) {
    // The bench is shared so that the client's process meets the same ECU as the tester in this
    // process. At 1 s per KiB the 64 KiB erase lasts 64 s of the bench's clock, longer than the 60
    // s this test is ready to wait, so it does not run out by itself first.
    useBench(Bench{.shared = true, .eraseUsPerKib = OtherTester::kEraseUsPerKib});
    OtherTester other;
    std::string error;
    ASSERT_TRUE(other.startErase(error)) << error;
    const auto bin = folder_ / "app.bin";
    const auto bytes = pattern(17, 20000);
    writeBytes(bin, std::string(bytes.begin(), bytes.end()));
    // Lets the wait below stop as soon as the client exits, even if it failed before sending a
    // second frame. It is atomic because both threads use it; run itself is read only after the
    // join.
    std::atomic<bool> ended{false};
    ProgramRun run;
    std::thread flashing([&] {
        // No erase of its own: the 20000 bytes from address 0 lie inside the 64 KiB the other
        // tester is erasing.
        run = flash({"flash", bin.string(), "--address", "0", "--skip", "erase", "--key-algorithm", "xor:5A5A5A5A"});
        ended = true;
    });
    // Its first request went out again: it was answered 0x21. Then the erase
    // ends at once.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!ended && other.framesOfTheFlash() < 2 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // EXPECT and not ASSERT: an ASSERT would return while the thread is still joinable, and
    // destroying such a std::thread ends the whole program.
    EXPECT_TRUE(other.endErase());
    flashing.join();
    ASSERT_EQ(run.exitCode, 0) << run.errors << run.output;
    EXPECT_NE(run.errors.find("j2534: extended session: the ECU is busy (0x21 busyRepeatRequest), asking again"),
              std::string::npos)
        << run.errors;
    EXPECT_NE(run.output.find("x busy (0x21), asked again"), std::string::npos) << run.output;
    EXPECT_EQ(ecuMemory(0, bytes.size()), bytes);
}

// An ECU asking for STmin 20 ms on classic CAN: a block of 4095 bytes takes
// 11.7 s to write, more than its own S3 (5 s).
TEST_F(Flash, ABlockAtTheEcusSlowestPaceArrivesWhole) {
    // The figure comes from ISO-TP's framing: the first frame carries 6 of the 4095 bytes and each
    // later one 7, so 585 frames follow at 20 ms apart, 11.7 s in all.
    useBench(Bench{.node = R"(,"isotp":{"stmin":20})"});
    const auto bin = folder_ / "app.bin";
    // Exactly one full block: 4093 data bytes plus the service id and the block counter give the
    // 4095 of the longest block.
    const auto bytes = pattern(19, 4093);
    writeBytes(bin, std::string(bytes.begin(), bytes.end()));
    const ProgramRun run = flash({"flash", bin.string(), "--address", "0x1000", "--key-algorithm", "xor:5A5A5A5A"});
    ASSERT_EQ(run.exitCode, 0) << run.errors << run.output;
    EXPECT_NE(run.output.find("download: 4093 bytes in 1 block of up to 4093 data bytes"), std::string::npos) << run.output;
    EXPECT_EQ(ecuMemory(0x1000, bytes.size()), bytes);
}

// Key programs as users write them (tests/cli/key_program.cpp stands for them).
TEST_F(Flash, KeyProgramsRunBoundedAndAsWritten) {
    useBench();
    const std::string key = keyProgram().string();
    const auto tools = folder_ / "key tools";
    std::filesystem::create_directories(tools);
    const auto spaced = tools / keyProgram().filename();
    // A copy in a folder with a blank in its name, for the case whose command has to quote the
    // path.
    std::filesystem::copy_file(keyProgram(), spaced);
    const auto leftPid = folder_ / "left.pid";
    // Each command is given as one string, as on a command line, and the exit code tells the kinds
    // of failure apart: 1 when no key was obtained, 3 when the ECU refused the key it got.
    const struct {
        std::string command;
        std::vector<std::string> more;
        int exit;
        std::string said;
    } cases[] = {
        // A program and its arguments, split at blanks without a shell; quotes
        // keep a path's blank.
        {"'" + spaced.string() + "' --mask 5A5A5A5A", {}, 0, ""},
        {key + " --mask 5A5A5A5B", {}, 3, "(27 02 (key, 4 bytes)) refused: 0x35 invalidKey"},
        {"no-such-key-program --level 1", {}, 1, "cannot start no-such-key-program: "},
        // The session is kept while a slow one works (S3 is 5 s).
        {key + " --sleep 6000", {}, 0, "j2534: security access: waiting for the key program"},
        // Bounded, and ended at the bound.
        {key + " --sleep 30000", {"--key-timeout", "1"}, 1, ": no key within 1 s (--key-timeout); the program was ended"},
        // Its end is what counts, not its output's: a process it left behind
        // keeps that open for two minutes.
        {key + " --leave-child " + leftPid.string(), {}, 0, ""},
        // What it printed is shown with the bytes a terminal acts on escaped.
        {key + " --noise", {}, 1, "printed \"\\x1B[2J\\x00\\xFF\", not a key in hex"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        std::vector<std::string> args{"flash", cliFixture("gaps.hex"), "--key-command", c.command};
        args.insert(args.end(), c.more.begin(), c.more.end());
        const ProgramRun run = flash(args);
        EXPECT_EQ(run.exitCode, c.exit) << run.errors << run.output;
        EXPECT_NE(run.errors.find(c.said), std::string::npos) << run.errors;
        // The length is given because the first of the three bytes is a NUL, which would otherwise
        // end the string and leave nothing to search for.
        EXPECT_EQ(run.errors.find_first_of(std::string("\0\x1B\xFF", 3)), std::string::npos) << run.errors;
    }
    // The file is there only if the key program got as far as leaving its child. A missing file
    // reads as empty text, on which std::stoul would throw. Ending the child here spares the
    // machine a process that outlives the test.
    if (const std::string left = fileText(leftPid); !left.empty()) endProcess(std::stoul(left));
}

// The built-in bench's ECU, or any without a bootloader, is no reprogramming target.
TEST_F(Flash, AnEcuWithoutABootloaderIsNoTargetAndTheFlashBenchIsNamed) {
    // Written by hand because useBench() always gives the ECU a bootloader. This bench names an
    // adapter and no buses or nodes, which leaves the simulator's built-in ECU. TearDown() clears
    // the variable set here, as it does for the other tests.
    const auto bench = folder_ / "plain.json";
    writeBytes(bench, R"({"adapters":[{"uid":")" + kFlashAdapter + R"(","model":"m","serial":"s","vid":1,"pid":1,
        "ports":[{"number":1,"capabilities":"0x0006"}]}]})");
    platform::setEnvironment("QVAPI_SIM_CONFIG", bench.string().c_str());
    const ProgramRun run = flash({"flash", cliFixture("gaps.hex"), "--key-algorithm", "xor:5A5A5A5A"});
    // The same exit code as for any other refusal by the ECU. The hint about the bench comes in
    // addition to the refused step, so both must be in the error text.
    EXPECT_EQ(run.exitCode, 3) << run.errors;
    for (const char* text : {"j2534: flash: DTC setting off (85 02) refused: 0x11 serviceNotSupported",
                             "j2534: the simulated ECU of this bench is not a reprogramming target",
                             "QVAPI_SIM_CONFIG=", "flash.json in the environment"})
        EXPECT_NE(run.errors.find(text), std::string::npos) << text << "\n" << run.errors;
}

}  // namespace
}  // namespace qvj::test
