// What a newcomer meets first with the client and the configuration program:
// frames written as can-utils writes them, the CAN FD data phase, the frames of
// a UDS exchange, a log on a fresh account, sessions that end cleanly.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "client_fixture.h"
#include "peer_process.h"

namespace qvj::test {
namespace {

// The newest log session in `folder`.
std::filesystem::path newestLog(const std::filesystem::path& folder) {
    // Starts empty, and an empty filename sorts before any real one, so the first .jsonl entry is
    // taken. It stays empty when there is none, which callers test with empty().
    std::filesystem::path newest;
    std::error_code ec;
    // Passing `ec` keeps a missing folder from throwing: the loop then has nothing to visit.
    // Newest means the greatest filename, not the latest modification time, so this relies on log
    // names that sort in the order they were made.
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
        if (e.path().extension() == ".jsonl" && e.path().filename() > newest.filename()) newest = e.path();
    return newest;
}

// Follows LOCALAPPDATA as the test process has it now. Unset, the result is a relative path, so
// the fresh account test, which removes the variable, builds its own path.
std::filesystem::path logFolder() {
    const char* base = std::getenv("LOCALAPPDATA");
    return std::filesystem::path(base ? base : "") / "QUARVIS" / "J2534" / "Logs";
}

TEST_F(ClientPrograms, FramesAreTakenAsCandumpWritesThemAndSizedAsTheBusCarriesThem) {
    // 18 hex digits make 9 bytes, one over the classic limit. The command stands in two rows
    // because each looks for a different part of the same refusal.
    const std::string nine = "123#001122334455667788";
    // A row holds the arguments, the exit code, and text looked for in the output and in the
    // errors. CAN FD lengths above 8 are 12, 16, 20, 24, 32, 48 and 64: 24 digits are 12 bytes and
    // go out unpadded, 13 bytes gain three 00 to reach 16, and 130 digits are 65 bytes, one too
    // many.
    expectAll(
        {
            {{"--device", "0", "send", nine}, 2, "", "a classic CAN frame carries at most 8 data bytes, this one has 9"},
            {{"--device", "0", "send", nine}, 2, "", "--fd (or write ID##0DATA)"},
            // --fd alone picks CAN_FD_PS, as it picks ISO15765_FD_PS for uds.
            {{"--device", "0", "--fd", "send", "123#11"}, 0, "sent 123#11\n", ""},
            {{"--device", "0", "--protocol", "CAN", "--fd", "send", "123#11"}, 2, "", "add --protocol CAN_FD_PS"},
            // dump --format candump's own CAN FD form.
            {{"--device", "0", "send", "123##1AABB"}, 0, "sent 123#AABB\n", ""},
            {{"--device", "0", "send", "18DA10F1##0" + std::string(24, 'E')}, 0, "sent 18DA10F1#" + std::string(24, 'E'), ""},
            {{"--device", "0", "send", "123##XAABB"}, 2, "", "ID##<flags>DATA"},
            // 13 bytes: padded to the next length a DLC gives.
            {{"--device", "0", "--fd", "send", "123#00112233445566778899AABBCC"}, 0,
             "sent 123#00112233445566778899AABBCC000000\n", "13 data bytes padded with 00 to 16"},
            {{"--device", "0", "--fd", "send", "123#" + std::string(130, '0')}, 2, "",
             "a CAN FD frame carries at most 64 data bytes, this one has 65"},
        },
        client);
}

TEST_F(ClientPrograms, TheDataPhaseRateIsOneOptionSavedForThePortAndReadBackAsUsed) {
    const std::vector<std::string> fdFirst{"--device", "0", "--protocol", "CAN_FD_PS"};
    // Builds on a fresh copy of `fdFirst`, so rows don't add to each other's arguments, and puts
    // the device and protocol options ahead of the command.
    const auto with = [&](std::vector<std::string> tail) {
        std::vector<std::string> args = fdFirst;
        args.insert(args.end(), tail.begin(), tail.end());
        return args;
    };
    // The order of the rows matters, as they share the saved settings. The first expects the
    // 2000000 default and so must come before the row that saves 4000000. After that, a plain get
    // and info show 4000000, while --data-rate 1000000 still wins for its own run.
    expectAll(
        {
            {with({"config", "get", "FD_CAN_DATA_PHASE_RATE"}), 0, "FD_CAN_DATA_PHASE_RATE     2000000 ", ""},
            {with({"--data-rate", "5000000", "config", "get", "FD_CAN_DATA_PHASE_RATE"}), 0,
             "FD_CAN_DATA_PHASE_RATE     5000000 ", ""},
            {with({"--data-rate", "fast", "info"}), 2, "", "--data-rate takes the CAN FD data phase in bit/s"},
            {with({"config", "set", "FD_CAN_DATA_PHASE_RATE=4000000"}), 0, "saved for " + kFirst, ""},
            {with({"config", "get", "FD_CAN_DATA_PHASE_RATE"}), 0, "FD_CAN_DATA_PHASE_RATE     4000000 ", ""},
            {with({"info"}), 0, "data phase 4000000 bit/s", ""},
            {with({"--data-rate", "1000000", "info"}), 0, "data phase 1000000 bit/s", ""},
            // Another port keeps the default.
            {{"--device", "1", "--protocol", "CAN_FD_PS", "config", "get", "FD_CAN_DATA_PHASE_RATE"}, 0,
             "FD_CAN_DATA_PHASE_RATE     2000000 ", ""},
            // A rate the adapter's controller cannot divide its clock into.
            {with({"--data-rate", "3000000", "send", "123#11"}), 1, "",
             "the adapter cannot make a CAN FD data phase of 3000000 bit/s (arbitration 500000 bit/s)"},
        },
        client);
}

// Before, --fd left dump, monitor, info and config on CAN, and the commands
// without a channel took it silently.
TEST_F(ClientPrograms, FdMeansCanFdOnEveryCommandOrTheCommandSaysWhyNot) {
    // Two frames one millisecond apart, in candump's log form, which the replay row counts as
    // "replayed 2 frames".
    const auto log = freshFolder("fd-replay") / "frames.log";
    writeFile(log, "(0.000000) can0 123#11\n(0.001000) can0 124#22\n");
    const std::string noChannel = "--fd asks for CAN FD frames, but ";
    // Three outcomes are covered. Without --protocol, --fd selects CAN_FD_PS. A protocol that
    // already carries CAN FD, ISO15765_FD_PS, is kept. A classic protocol named along with --fd,
    // or a command that opens no channel, is refused with exit code 2 and the reason.
    expectAll(
        {
            {{"--device", "0", "--fd", "dump", "--seconds", "0.2"}, 0, "",
             "dumping CAN_FD_PS at 500000 bit/s, data phase 2000000 bit/s, for 0.2 s"},
            {{"--device", "0", "--fd", "--data-rate", "4000000", "monitor", "--seconds", "0.2"}, 0, "0 frames", ""},
            {{"--device", "0", "--fd", "info"}, 0, "CAN_FD_PS channel 2: 500000 bit/s, data phase 2000000 bit/s", ""},
            {{"--device", "0", "--fd", "config", "get", "FD_CAN_DATA_PHASE_RATE"}, 0,
             "FD_CAN_DATA_PHASE_RATE     2000000 ", ""},
            {{"--device", "0", "--fd", "replay", log.string()}, 0, "replayed 2 frames", ""},
            {{"--device", "0", "--fd", "--protocol", "ISO15765_FD_PS", "dump", "--seconds", "0.2"}, 0, "",
             "receiving ISO 15765 messages from 7E8"},
            {{"--device", "0", "--fd", "--protocol", "CAN", "dump"}, 2, "",
             "--fd asks for CAN FD frames, which CAN does not carry: add --protocol CAN_FD_PS"},
            {{"--device", "0", "--fd", "--protocol", "ISO15765", "monitor"}, 2, "", "ISO15765_FD_PS"},
            {{"--device", "0", "--brs", "dump"}, 2, "", "--brs (bit rate switch) goes with --fd"},
            {{"--fd", "ports"}, 2, "", noChannel + "ports lists the ports; it opens no channel"},
            {{"--fd", "providers"}, 2, "", noChannel + "providers lists what is registered"},
            {{"--device", "0", "--fd", "version"}, 2, "", noChannel + "version opens the device only, no channel"},
            {{"--fd", "log", log.string()}, 2, "", noChannel + "log reads log files"},
            {{"--fd", "demo"}, 2, "", noChannel + "demo runs a fixed tour on classic CAN frames"},
        },
        client);
}

// Before, info printed the device, its versions and GET_DEVICE_INFO, then the
// refusal, and nothing said which rates work.
TEST_F(ClientPrograms, ARefusedBitRateIsAllThatIsPrintedWithTheRatesThatWork) {
    const std::string usual = "the usual rates are 125000, 250000, 500000 and 1000000 bit/s";
    // 12345 is not a whole number of kbit/s, so the provider's own check refuses it; 12000 passes
    // that check and is refused by the adapter instead. The last row gives no --baud, so its
    // message names the 500000 default next to the data rate.
    const struct {
        std::vector<std::string> args;
        std::string said;
    } rows[] = {
        {{"--baud", "12345", "info"}, "the provider takes whole kbit/s from 1000 to 65535000 bit/s, not 12345 bit/s "
                                      "(--baud); " + usual + "\n"},
        {{"--baud", "12000", "info"}, "the adapter cannot make a bit rate of 12000 bit/s (--baud); " + usual + "\n"},
        {{"--baud", "12000", "dump"}, "the adapter cannot make a bit rate of 12000 bit/s (--baud); " + usual + "\n"},
        {{"--baud", "12000", "uds", "3E", "00"},
         "the adapter cannot make a bit rate of 12000 bit/s (--baud); " + usual + "\n"},
        {{"--fd", "--data-rate", "3000000", "uds", "3E", "00"},
         "the adapter cannot make a bit rate of 500000 bit/s (--baud) with a data phase of 3000000 bit/s "
         "(--data-rate); " + usual + ", data phases 1000000, 2000000, 4000000 and 5000000\n"},
    };
    for (const auto& row : rows) {
        std::vector<std::string> args{"--device", "0"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const ProgramRun run = client(args);
        // Indexes 0 and 1 hold --device 0, so these are the row's own first two arguments, such as
        // "--baud 12345". A row therefore needs at least two.
        SCOPED_TRACE(args[2] + " " + args[3]);
        EXPECT_EQ(run.exitCode, 1) << run.errors;
        // Output must be empty, not just free of the refusal: device details printed before the
        // rate is checked would fail here.
        EXPECT_EQ(run.output, "");
        // The text in each row ends with a newline, so nothing may follow the list of rates on
        // that line.
        EXPECT_NE(run.errors.find("j2534: " + row.said), std::string::npos) << run.errors;
    }
}

// The data phase rate: one option, one default, the same in every help text.
TEST_F(ClientPrograms, HelpGivesTheDataPhaseRateOnceWithTheDefaultCommandsUse) {
    const std::string help = client({"--help"}).output;
    const std::string option = "--data-rate BPS";
    // Must stop the test on failure: with npos, the next search would start at npos + 1, which
    // wraps to 0, find nothing again and pass.
    ASSERT_NE(help.find(option), std::string::npos) << help;
    // Searching from one past the first match shows that the option is listed just once.
    EXPECT_EQ(help.find(option, help.find(option) + 1), std::string::npos) << help;
    // The line break and indentation are part of the match, so rewrapping the help text means
    // changing this string too.
    EXPECT_NE(help.find("(default the rate saved for the port by config\n                    set "
                        "FD_CAN_DATA_PHASE_RATE, else 2000000)"),
              std::string::npos)
        << help;
    const std::string flash = client({"help", "flash"}).output;
    EXPECT_NE(flash.find("--data-rate BPS (default the rate config set FD_CAN_DATA_PHASE_RATE saved for the port,\n"
                         "else 2000000)"),
              std::string::npos)
        << flash;
}

TEST_F(ClientPrograms, UdsVerboseListsEveryFrameOfTheExchangeWithItsTime) {
    // The answer is 20 bytes (hex 14), too long for one frame. The first frame carries 6 of them,
    // and the remaining 14 fill two consecutive frames of 7, hence the pieces below. The flow
    // control 30 00 00 between them lets the sender go on without further pauses for permission.
    const ProgramRun run = client({"--device", "0", "uds", "-v", "22", "F1", "90"});
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    for (const std::string& piece : std::vector<std::string>{"7E8 <- 62 F1 90 51 56", "frames on the bus, seen from " + kSecond, "      0.000 ms  7E0 -> 03 22 F1 90",
          "single frame, 3 bytes", "7E8 <- 10 14 62 F1 90", "first frame, 20 bytes", "7E0 -> 30 00 00",
          "flow control continue, BS 0", "consecutive frame 1", "consecutive frame 2"})
        EXPECT_NE(run.output.find(piece), std::string::npos) << piece << "\n" << run.output;
    EXPECT_NE(client({"help", "uds"}).output.find("--verbose (-v)"), std::string::npos);
}

// An ISO 15765 channel in J2534 delivers messages through a flow control filter, so a dump without
// one would stay silent. The rows check the identifier pair for 11-bit and, with --29, for 29-bit
// addressing, where the last two bytes trade places.
TEST_F(ClientPrograms, DumpOnIso15765StartsAFlowControlFilter) {
    expectAll({{{"--device", "0", "--protocol", "ISO15765", "dump", "--seconds", "0.2"}, 0, "",
                "receiving ISO 15765 messages from 7E8, flow control to 7E0"},
               {{"--device", "0", "--29", "--protocol", "ISO15765", "dump", "--seconds", "0.2"}, 0, "",
                "receiving ISO 15765 messages from 18DAF110, flow control to 18DA10F1"}},
              client);
}

// The hint after a quiet dump asks the simulated adapter whether its bench
// is shared; that must not un-initialise it under the provider's open device.
TEST_F(ClientPrograms, AQuietDumpClosesItsChannelAndDeviceWithoutErrors) {
    const ProgramRun dump = client({"--device", "0", "dump", "--seconds", "0.2"});
    ASSERT_EQ(dump.exitCode, 0) << dump.errors;
    // Makes sure the dump was quiet and went through the hint; otherwise the checks below would
    // prove nothing about it.
    ASSERT_NE(dump.errors.find("nothing arrived"), std::string::npos) << dump.errors;
    // Picked before the client runs again, so that the newest session is the dump's.
    const auto session = newestLog(logFolder());
    ASSERT_FALSE(session.empty());
    const std::string log = readFile(session);
    // The quotes are part of the search, so it matches the JSON string "ERROR" and not the word
    // inside a longer message.
    EXPECT_EQ(log.find("\"ERROR\""), std::string::npos) << log;
    const ProgramRun summary = client({"log", session.string()});
    EXPECT_NE(summary.output.find("session ended"), std::string::npos) << summary.output;
    EXPECT_EQ(summary.output.find("QVAPI status"), std::string::npos) << summary.output;
}

TEST_F(ClientPrograms, CtrlCEndsADumpCleanly) {
    qvsim_test::PeerProcess dump;
    // The 60 seconds are only an upper limit; the interrupt is meant to end the dump long before.
    ASSERT_TRUE(dump.start("j2534", {"--device", "0", "dump", "--seconds", "60"}));
    // Waiting for this line puts the interrupt in the running dump, not in its start-up.
    ASSERT_TRUE(dump.waitFor("j2534: dumping")) << dump.output();
    dump.interrupt();
    // An interrupted dump counts as a success. Waiting for its exit also means the log is finished
    // before it is summarised.
    EXPECT_EQ(dump.wait(), 0) << dump.output();
    const ProgramRun summary = client({"log", newestLog(logFolder()).string()});
    EXPECT_NE(summary.output.find("session ended"), std::string::npos) << summary.output;
    EXPECT_EQ(summary.output.find("cut short"), std::string::npos) << summary.output;
}

TEST_F(ClientPrograms, AFreshAccountGetsItsLogFolderPrivateToTheUser) {
    const auto home = freshFolder("fresh-home");
    // Copied into a string because the pointer from getenv may not outlive the change to the
    // environment. The variable has to be set here, as a string can't be built from null.
    const std::string lad = std::getenv("LOCALAPPDATA");
    platform::setEnvironment("HOME", home.c_str());
    // With this and XDG_STATE_HOME gone, the log folder has to come from HOME, under .local/state.
    platform::setEnvironment("LOCALAPPDATA", nullptr);
    platform::setEnvironment("XDG_STATE_HOME", nullptr);
    const ProgramRun run = client({"--device", "0", "version"});
    // Put back before the first ASSERT, which would leave the test early and pass the missing
    // variable on to later tests.
    platform::setEnvironment("LOCALAPPDATA", lad.c_str());
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    const auto logs = home / ".local" / "state" / "QUARVIS" / "J2534" / "Logs";
    EXPECT_FALSE(newestLog(logs).empty());
    for (const auto& folder : {home / ".local", home / ".local" / "state", logs}) {
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
        // The mask drops the file type bits and keeps the permissions: 0700 gives the owner full
        // access and group and others none.
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
}

TEST_F(ClientPrograms, ABenchWithAJsonErrorIsNamedWithLineAndColumn) {
    const auto bench = freshFolder("bad-bench") / "bench.json";
    writeFile(bench, "{\n  \"adapters\": [\n    {\"uid\": \"51560A1C000123456789ABCD\",}\n  ]\n}\n");
    // Never written, so the first two rows meet a file that can't be opened, once when listing
    // ports and once when opening a device.
    const std::string missing = (bench.parent_path() / "missing.json").string();
    platform::setEnvironment("QVAPI_SIM_CONFIG", missing.c_str());
    expectAll({{{"ports"}, 1, "", "cannot read QVAPI_SIM_CONFIG file " + missing + ": No such file"},
               {{"--device", kFirst, "info"}, 1, "",
                "the simulated adapter says: cannot read QVAPI_SIM_CONFIG file " + missing + ": No such file"}},
              client);
    platform::setEnvironment("QVAPI_SIM_CONFIG", bench.c_str());
    expectAll({{{"ports"}, 1, "",
                "QVAPI_SIM_CONFIG file " + bench.string() +
                    ": bench: not valid JSON at line 3, column 40: syntax error"}},
              client);
    // The configuration program shows what is saved, and fails: the ports cannot be listed.
    const ProgramRun shown = config({"--show"});
    EXPECT_EQ(shown.exitCode, 1) << shown.output;
    EXPECT_NE(shown.output.find("saved selection: none"), std::string::npos) << shown.output;
    EXPECT_NE(shown.output.find("ports now: cannot be listed"), std::string::npos) << shown.output;
}

}  // namespace
}  // namespace qvj::test
