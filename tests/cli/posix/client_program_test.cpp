// The client and the configuration program as a user runs them: the built
// binaries, their exit codes, what they print and what they leave behind.
#include <chrono>
#include <cstdio>
#include <sstream>

#include "client_fixture.h"
#include "j2534_library.h"
#include "selection_store.h"

namespace qvj::test {
namespace {

// Each config() call is a separate process, so the choice can reach this test only through the
// settings folder that SetUp names in the environment. The test follows one choice through that
// store: the text the program prints, the fields readSelection returns here, the answer of --show,
// and finally the port the library opens when given no name.
TEST_F(ClientPrograms, SelectSavesWhatTheDialogReadsAndPassThruOpenNullOpens) {
    const ProgramRun saved = config({"--select", kSecond, "--termination", "on", "--sample-points", "70/85"});
    ASSERT_EQ(saved.exitCode, 0) << saved.errors;
    // The text ends in termination, then the arbitration and the data-phase sample point: "on"
    // becomes 1 and "70/85" becomes 70;85. A choice without sample points is saved in the shorter
    // v2 form, as the last check of this test shows.
    const std::string text = "v4;manual;" + kSecond + ";1;70;85";
    EXPECT_NE(saved.output.find("saved " + text), std::string::npos) << saved.output;

    // The store code the dialog and the core read with.
    DeviceSelection read;
    // This must be an ASSERT, because the field checks below mean nothing if no valid selection
    // was read.
    ASSERT_EQ(readSelection(read), SelectionRead::Valid);
    EXPECT_EQ(selectionText(read), text);
    EXPECT_EQ(read.channelUid, kSecond);
    // canFd has no field of its own in the saved text, so it is checked here separately.
    EXPECT_TRUE(read.termination && read.samplePointsSet && read.canFd);
    EXPECT_EQ(read.nominalSamplePoint, 70u);
    EXPECT_EQ(read.dataSamplePoint, 85u);

    const ProgramRun shown = config({"--show"});
    EXPECT_EQ(shown.exitCode, 0);
    EXPECT_NE(shown.output.find("saved selection: " + text), std::string::npos) << shown.output;
    EXPECT_NE(shown.output.find("PassThruOpen(NULL) opens " + kSecond), std::string::npos) << shown.output;

    // A plain open with no name takes the second port: that one is then in
    // use, the first is still free.
    client::J2534Library lib;
    std::string error;
    // The library runs inside this process and so sees the same settings folder and bench as the
    // child processes did.
    ASSERT_TRUE(lib.load(binaryFolder() / "QVJ2534.so", error)) << error;
    uint32_t device = 0, other = 0, first = 0;
    ASSERT_EQ(lib.PassThruOpen(nullptr, &device), j2534::STATUS_NOERROR) << lib.lastError();
    // The order of these opens is the proof. The NULL open holds its port, so the refusal of the
    // second port by name shows which one it took, and the success on the first port shows it took
    // nothing else. The refused open yields no handle to close, which is why only two closes
    // follow.
    EXPECT_EQ(lib.PassThruOpen(kSecond.c_str(), &other), j2534::ERR_DEVICE_IN_USE);
    EXPECT_EQ(lib.lastError(), "Device/port is already open");
    ASSERT_EQ(lib.PassThruOpen(kFirst.c_str(), &first), j2534::STATUS_NOERROR) << lib.lastError();
    EXPECT_EQ(lib.PassThruClose(first), j2534::STATUS_NOERROR);
    EXPECT_EQ(lib.PassThruClose(device), j2534::STATUS_NOERROR);

    // Without options a later --select of the same port keeps termination and sample points.
    ASSERT_EQ(config({"--select", kSecond}).exitCode, 0);
    ASSERT_EQ(readSelection(read), SelectionRead::Valid);
    EXPECT_EQ(selectionText(read), text);
    ASSERT_EQ(config({"--select", "auto"}).exitCode, 0);
    ASSERT_EQ(readSelection(read), SelectionRead::Valid);
    // "auto" drops the port and with it the termination and the sample points: the 1;70;85 saved
    // before does not carry over.
    EXPECT_EQ(selectionText(read), "v2;auto;0");
}

// Saves one known selection first, then checks after each refusal that the store still holds
// exactly that text. The cases after the table change the store themselves, and the one that
// blocks it comes last because no selection can be saved from then on.
TEST_F(ClientPrograms, SelectRefusesWithTheValueAndTheReason) {
    // Port 1 does CAN FD, port 2 classic CAN only.
    const auto bench = freshFolder("bench") / "bench.json";
    // The raw string is split to insert kAdapter, because the UIDs the test selects are built from
    // it as kAdapter plus ":1" or ":2". The two ports differ only in bit 0x0004 of their
    // capabilities, which is what makes port 2 the classic one here.
    writeFile(bench, R"({"adapters":[{"uid":")" + kAdapter + R"(","model":"Bench","serial":"S1","vid":"0x5156","pid":"0x0002",
        "ports":[{"number":1,"capabilities":"0x0006"},{"number":2,"capabilities":"0x0002"}]}]})");
    // Programs started from here on inherit this bench in place of the one SetUp chose; TearDown
    // puts the usual one back.
    platform::setEnvironment("QVAPI_SIM_CONFIG", bench.c_str());
    // Without a valid selection in the store beforehand, the "nothing written" check below would
    // have nothing to compare with.
    ASSERT_EQ(config({"--select", kFirst}).exitCode, 0);
    const std::string before = "v2;manual;" + kFirst + ";0";

    // Each message is a piece of standard error, not the whole of it. Where a pair is given, the
    // message must name the half that is wrong: "75/101" is refused for its "101", "49/80" for its
    // "49". The index "7" is refused because the bench has two ports, numbered 0 and 1.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } refusals[] = {
        {{"--select", "1x"}, "\"1x\" is neither a channel UID"},
        {{"--select", "7"}, "there is no port 7: the ports are numbered 0 to 1"},
        {{"--select"}, "--select needs a channel UID, a port index or \"auto\""},
        {{"--select", kFirst, "--termination", "maybe"}, "\"on\" or \"off\", not \"maybe\""},
        {{"--select", kFirst, "--sample-points", "0"}, "sample point \"0\""},
        {{"--select", kFirst, "--sample-points", "75/101"}, "sample point \"101\""},
        {{"--select", kFirst, "--sample-points", "99"}, "\"99\" of --sample-points 99 is not a whole percent from 50 to 95"},
        {{"--select", kFirst, "--sample-points", "1"}, "\"1\" of --sample-points 1 is not a whole percent from 50 to 95"},
        {{"--select", kFirst, "--sample-points", "40"}, "\"40\" of --sample-points 40 is not"},
        {{"--select", kFirst, "--sample-points", "100"}, "\"100\" of --sample-points 100 is not"},
        {{"--select", kFirst, "--sample-points", "80/40"}, "data-phase sample point \"40\" of --sample-points 80/40 is not a whole percent from 50 to 95"},
        {{"--select", kFirst, "--sample-points", "49/80"}, "sample point \"49\""},
        {{"--select", kFirst, "--sample-points", "80/96"}, "sample point \"96\""},
        {{"--select", kFirst, "--sample-points", "7x"}, "sample point \"7x\""},
        {{"--select", kSecond, "--sample-points", "75/80"}, kSecond + " is a classic CAN port"},
        {{"--select", "auto", "--sample-points", "70"}, "needs a chosen port"},
        {{"--termination", "on"}, "--termination goes with --select"},
        {{"--show", "--frobnicate"}, "unknown option \"--frobnicate\""},
        {{"--selct", kFirst}, "unknown option \"--selct\""},
        {{}, "the configuration dialog is a Windows program"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.message);
        const ProgramRun run = config(r.args);
        // Exit status 2 stands for a wrong command line; a correct one that fails while running
        // gives 1, as in the blocked store case further down.
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_NE(run.errors.find(r.message), std::string::npos) << run.errors;
        DeviceSelection read;
        ASSERT_EQ(readSelection(read), SelectionRead::Valid);
        EXPECT_EQ(selectionText(read), before);  // nothing written
    }

    // The range's ends are what the adapter takes.
    ProgramRun edge = config({"--select", kFirst, "--sample-points", "50/95"});
    EXPECT_EQ(edge.exitCode, 0) << edge.errors;
    // The two percentages are checked against the range independently: the arbitration value may
    // be the higher one.
    edge = config({"--select", kFirst, "--sample-points", "95/50"});
    EXPECT_EQ(edge.exitCode, 0) << edge.errors;
    ASSERT_EQ(config({"--select", kFirst, "--sample-points", "default"}).exitCode, 0);

    // A classic port takes the arbitration sample point; the data phase keeps 80.
    ProgramRun run = config({"--select", kSecond, "--sample-points", "60"});
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    DeviceSelection read;
    ASSERT_EQ(readSelection(read), SelectionRead::Valid);
    // The 80 was not given on the command line, and it cannot be left over from the 50/95 and
    // 95/50 saved earlier.
    EXPECT_EQ(selectionText(read), "v4;manual;" + kSecond + ";0;60;80");

    // A port absent now is saved, with a warning.
    const std::string absent = kAdapter + ":9";
    // A full UID can be saved for a port that is not there, unlike the index "7" above, which has
    // to match a port present now. The warning goes to standard error and leaves the exit status
    // at 0.
    run = config({"--select", absent});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.errors.find("warning: " + absent + " is not connected now"), std::string::npos) << run.errors;
    ASSERT_EQ(readSelection(read), SelectionRead::Valid);
    EXPECT_EQ(read.channelUid, absent);

    // A store that cannot be written: its root is a file.
    const auto blocked = freshFolder("blocked") / "file";
    writeFile(blocked, "x");
    // The settings folder is now a path to an ordinary file, so nothing can be created beneath it.
    // SetUp sets the variable anew for the next test, but the rest of this one runs with the
    // blocked store, the --help call included.
    platform::setEnvironment("QVJ2534_SETTINGS_DIR", blocked.c_str());
    run = config({"--select", kFirst});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.errors.find("cannot save the selection \"v2;manual;" + kFirst + ";0\""), std::string::npos)
        << run.errors;

    run = config({"--help"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.output.find("--select UID|INDEX|auto"), std::string::npos);
    EXPECT_TRUE(run.errors.empty());
}

TEST_F(ClientPrograms, WrongInputGetsItsExitCodeAndMessage) {
    // The part file has an event line but no session header. It serves twice: as a log that "log"
    // must reject, and as an existing file that is not a library for --provider.
    const auto folder = freshFolder("client-input");
    const auto noHeader = folder / "part.jsonl.1";
    writeFile(noHeader, "{\"event\":\"CONNECT_OK\",\"a\":2}\n");
    const auto request = folder / "request.txt";
    // The request is split over two lines on purpose: it must give the same answer as the
    // arguments 22 F1 90, so a line break counts as a space.
    writeFile(request, "22 F1\n90\n");
    const auto lonely = freshFolder("lonely-provider") / "QVJ2534.so";  // no QVAPI beside it
    // An empty file is enough, as the expected message names the QVAPI.so path in the same folder.
    writeFile(lonely, "");

    // An empty text matches any output, since find("") returns 0. Some command lines appear
    // several times to check different pieces of one output. No case saves a selection, so
    // "version" without --device must fail and suggest ways to choose a port. Reading ISO15765_BS
    // and LOOPBACK together must exit with 1 and still print LOOPBACK: one refused parameter does
    // not stop the next.
    const struct {
        std::vector<std::string> args;
        int exit;
        std::string out;  // expected on standard output
        std::string err;  // expected on standard error
    } cases[] = {
        {{"--help"}, 0, "parameters (config): DATA_RATE LOOPBACK", ""},
        {{"--help"}, 0, "ISO15765_FD_PS", ""},
        {{"--help"}, 0, (binaryFolder() / "QVJ2534.so").string(), ""},
        {{"--help"}, 0, "\"J2534-2:\" before it allowed", ""},
        {{"help", "uds"}, 0, "usage: j2534 [OPTIONS] uds HEX | uds @FILE", ""},
        {{"uds", "--help"}, 0, "usage: j2534 [OPTIONS] uds HEX | uds @FILE", ""},
        {{"ports", "--help"}, 0, "usage: j2534 [OPTIONS] ports\n", ""},
        {{}, 2, "", "no command given"},
        {{"frobnicate"}, 2, "", "unknown command \"frobnicate\""},
        {{"help", "frobnicate"}, 2, "", "unknown command \"frobnicate\""},
        {{"--frob", "ports"}, 2, "", "unknown option --frob"},
        {{"--baud", "fast", "info"}, 2, "", "--baud takes a whole number, not \"fast\""},
        {{"--protocol", "J1850", "info"}, 2, "", "unknown protocol \"J1850\""},
        {{"--device", "0", "--baud", "123", "info"}, 1, "",
         "PassThruConnect failed: ERR_INVALID_BAUDRATE (0x19): Invalid nominal bit rate"},
        // Where no registry exists, a path naming nothing reads like a registered name: one answer for both.
        {{"--provider", "/nonexistent/QVJ2534.so", "version"}, 2, "",
         "--provider /nonexistent/QVJ2534.so: no such file or folder, and Linux has no provider registry to look a "
         "name up in: give the path of a J2534 library"},
        {{"--provider", "QUARVIS CAN/CAN FD (simulated adapter)", "--device", "0", "info"}, 2, "",
         "--provider QUARVIS CAN/CAN FD (simulated adapter): no such file or folder, and Linux has no provider "
         "registry"},
        {{"--provider", noHeader.string(), "version"}, 1, "",
         "cannot load the J2534 library " + noHeader.string() + ": " + noHeader.string()},
        {{"--provider", lonely.string(), "ports"}, 1, "", (lonely.parent_path() / "QVAPI.so").string()},
        {{"--device", "2", "version"}, 2, "", "--device 2: the ports are numbered 0 to 1"},
        {{"--device", "1x", "version"}, 2, "", "--device \"1x\" is neither a port index nor a channel UID"},
        {{"version"}, 1, "", "PassThruOpen failed: ERR_FAILED (0x07): Select a device and channel"},
        {{"version"}, 1, "", "--device 0 (or --device " + kFirst + ")"},
        {{"version"}, 1, "", "QVJ2534Config --select " + kFirst},
        {{"--device", "1", "version"}, 0, "device 1: " + kSecond, ""},
        {{"--device", "0", "config", "get", "LOOPBACK", "BOGUS"}, 2, "", "unknown parameter \"BOGUS\""},
        {{"--device", "0", "config", "set", "LOOPBACK"}, 2, "", "config set LOOPBACK: expected NAME=VALUE"},
        {{"--device", "0", "config", "set", "LOOPBACK=on"}, 2, "", "the value of LOOPBACK must be a whole number"},
        {{"--device", "0", "config", "get", "ISO15765_BS", "LOOPBACK"}, 1, "LOOPBACK",
         "PassThruIoctl(GET_CONFIG ISO15765_BS) failed: ERR_NOT_SUPPORTED (0x01)"},
        {{"--device", "0", "config", "set", "LOOPBACK=7"}, 1, "",
         "PassThruIoctl(SET_CONFIG LOOPBACK) failed: ERR_INVALID_IOCTL_VALUE (0x05): LOOPBACK must be 0 or 1"},
        {{"--device", "0", "--protocol", "CAN", "--fd", "send", "123#11"}, 2, "", "add --protocol CAN_FD_PS"},
        {{"--device", "0", "send", "123"}, 2, "", "cannot read the frame \"123\""},
        {{"log", noHeader.string()}, 1, "no session header", noHeader.string() + " has no session header"},
        {{"--device", "0", "uds", "@" + (folder / "missing").string()}, 1, "",
         "cannot read " + (folder / "missing").string()},
        {{"--device", "0", "uds", "@" + request.string()}, 0, "7E8 <- 62 F1 90 51 56", ""},
        {{"--device", "0", "uds", "22", "F1", "90"}, 0, "7E8 <- 62 F1 90 51 56", ""},
        {{"--bridge", "always", "--device", "0", "uds", "22", "F1", "90"}, 0, "7E8 <- 62 F1 90 51 56", ""},
        {{"--bridge", "sometimes", "ports"}, 2, "", "--bridge takes auto, always or never, not \"sometimes\""},
        {{"--bridge", "always", "--provider", noHeader.string(), "version"}, 1, "",
         "cannot reach the J2534 library " + noHeader.string() + " through the bridge: the bridge host "
         "QVJ2534BridgeHost cannot serve " + noHeader.string() + ": cannot load it: " + noHeader.string()},
        {{"dump", "--format", "pcap"}, 2, "", "--format takes \"text\" or \"candump\""},
        {{"dump", "--filter", "7E8/XYZ"}, 2, "", "--filter takes ID or ID/MASK"},
        {{"--protocol", "ISO15765", "--device", "0", "dump", "--format", "candump"}, 2, "",
         "--format candump writes CAN frames"},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        const ProgramRun run = client(c.args);
        EXPECT_EQ(run.exitCode, c.exit) << run.errors;
        EXPECT_NE(run.output.find(c.out), std::string::npos) << run.output;
        EXPECT_NE(run.errors.find(c.err), std::string::npos) << run.errors;
        // Looks for the program's own message prefix instead of demanding an empty stream, so
        // other text on standard error does not fail a successful case.
        if (c.exit == 0) {
            EXPECT_EQ(run.errors.find("j2534: "), std::string::npos) << run.errors;
        }
        if (c.exit == 2) {  // wrong usage is told before any J2534 call
            EXPECT_EQ(run.errors.find(" failed: ERR_"), std::string::npos) << run.errors;
        }
    }
}

// Counts the bytes from the printed text, so a line that is shortened, lost or repeated shows up
// in the totals.
TEST_F(ClientPrograms, LongUdsAnswersAreWrappedWhole) {
    const ProgramRun run = client({"--device", "0", "uds", "22 02 01"});  // the 4095-byte record
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    std::istringstream lines(run.output);
    size_t answerLines = 0, bytes = 0;
    bool answer = false;
    for (std::string line; std::getline(lines, line);) {
        // Counting starts at the line with the answer's prefix and goes on through the
        // continuation lines, which lack it. The closing " bytes in " line ends it; the same words
        // before the answer are ignored.
        if (line.rfind("7E8 <- ", 0) == 0) answer = true;
        if (answer && line.find(" bytes in ") != std::string::npos) break;
        if (!answer) continue;
        ++answerLines;
        EXPECT_EQ(line.find("..."), std::string::npos);
        // A full line has 7 characters of prefix and 32 bytes with 31 spaces between them, 102 in
        // all: (102 - 6) / 3 = 32. Taking off 6 instead of 7 makes up for the space missing after
        // the last byte. The size is unsigned, so the sum relies on no counted line being shorter
        // than 6 characters.
        bytes += (line.size() - 6) / 3;  // "7E8 <- " or its indent, then "XX " per byte
    }
    // Rounds up to whole lines of 32 bytes: 4095 is 127 full lines and one of 31, and 4126 / 32
    // gives 128.
    EXPECT_EQ(answerLines, (4095u + 31) / 32);
    EXPECT_EQ(bytes, 4095u);
    EXPECT_TRUE(run.errors.empty()) << run.errors;  // no progress into a file
}

// replay sends a candump log on one port; --listen records the other port
// with dump's candump writer; python-can reads the result.
TEST_F(ClientPrograms, ReplayedLogArrivesOnTheOtherPortAsCandumpThatPythonCanReads) {
    const auto folder = freshFolder("replay");
    const auto input = folder / "in.log";
    const auto output = folder / "out.log";
    // The frames are 0.4 s apart and cover the forms of the log: classic, FD with a flag digit
    // after "##", an 8-digit extended ID, and a frame without data. The interface names differ on
    // purpose, as all five frames must go out on the one chosen port.
    writeFile(input,
              "(1700000000.000000) can0 123#1122\n"
              "(1700000000.400000) can0 123##1001122334455667788990011\n"
              "(1700000000.800000) vcan1 18DA10F1##0AABB\n"
              "(1700000001.200000) can0 7FF#\n"
              "(1700000001.600000) can0 00000456##300\n");
    // Turns 100 ns ticks counted from 1601 into seconds since 1970, the time base of candump logs.
    // The constant is the distance between the two epochs in ticks, and 1e7 ticks make a second.
    const double before = static_cast<double>(platform::systemTimeFiletime() - 116444736000000000ull) / 1e7;
    // One process both sends on port 0 and records port 1. runProgram returns its exit status, so
    // the output file is complete when the script reads it.
    const ProgramRun run = client({"--device", "0", "replay", input.string(), "--listen", "1", "--format",
                                   "candump", "--interface", "vcan0", "--output", output.string()});
    const double after = static_cast<double>(platform::systemTimeFiletime() - 116444736000000000ull) / 1e7;
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    EXPECT_NE(run.output.find("replayed 5 frames"), std::string::npos) << run.output;

    const auto script = folder / "read.py";
    // Prints one line per frame: time, channel, ID in hex, four flags as 0 or 1, then the data in
    // hex.
    writeFile(script,
              "import can, sys\n"
              "for m in can.CanutilsLogReader(sys.argv[1]):\n"
              "    print('%.6f %s %X %d %d %d %d %s' % (m.timestamp, m.channel, m.arbitration_id,\n"
              "          m.is_extended_id, m.is_fd, m.bitrate_switch, m.error_state_indicator, m.data.hex()))\n");
    // Needs python-can for this very interpreter. If the import fails, the script exits with an
    // error and the test fails; it is not skipped.
    const ProgramRun read = runProgram("/usr/bin/python3", {script.string(), output.string()}, StdoutMode::File);
    ASSERT_EQ(read.exitCode, 0) << read.errors << readFile(output);

    // Offsets count from the first frame. Each channel reads vcan0, from --interface, whatever the
    // input log said. The frame without data leaves a trailing space. ID 00000456 stays extended
    // although it would fit in 11 bits, because it was written with 8 digits. Its flag digit 3
    // sets both bit rate switch and error state, but only the switch is expected on the other
    // port.
    const struct {
        double offset;
        std::string rest;
    } expected[] = {
        {0.0, "vcan0 123 0 0 0 0 1122"},
        {0.4, "vcan0 123 0 1 1 0 001122334455667788990011"},
        {0.8, "vcan0 18DA10F1 1 1 0 0 aabb"},
        {1.2, "vcan0 7FF 0 0 0 0 "},
        {1.6, "vcan0 456 1 1 1 0 00"},
    };
    std::istringstream lines(read.output);
    std::vector<std::pair<double, std::string>> got;
    for (std::string line; std::getline(lines, line);) {
        // Splits at the first space only, so the rest keeps its inner spaces and the trailing one
        // of the empty frame.
        const size_t space = line.find(' ');
        got.emplace_back(std::stod(line.substr(0, space)), line.substr(space + 1));
    }
    // Must stop the test on a mismatch: got[0], got.back() and expected[i] below rely on the two
    // lists having equal length.
    ASSERT_EQ(got.size(), std::size(expected)) << read.output;
    // The recorded times must lie within this run, with a second to spare at either end. Times
    // copied from the input log, which start at 1700000000, would fail here.
    EXPECT_GE(got[0].first, before - 1);
    EXPECT_LE(got.back().first, after + 1);
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].second, expected[i].rest);
        // The log's spacing, within a bound a loaded machine keeps.
        EXPECT_NEAR(got[i].first - got[0].first, expected[i].offset, 0.25);
    }
}

}  // namespace
}  // namespace qvj::test
