// What a new user meets first, item by item: each row is a command as typed,
// its exit status and what it must say.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "client_fixture.h"
#include "selection_store.h"

namespace qvj::test {
namespace {

// Saves a selection the program would refuse today, as an older version or a
// hand-edited store leaves it.
void saveSamplePoints(const std::string& uid, uint32_t nominal, uint32_t data) {
    // The selection goes straight into the store with writeSelection, past the checks that the
    // config program makes on its command line. That is how a value such as 99 % gets in at all.
    DeviceSelection s;
    s.mode = DeviceSelection::Manual;
    s.channelUid = uid;
    s.samplePointsSet = s.canFd = true;
    s.nominalSamplePoint = nominal;
    s.dataSamplePoint = data;
    // ASSERT_TRUE needs a function that returns void, and a failure here leaves just this helper.
    // The calling test goes on and its first row then fails for want of the saved values.
    ASSERT_TRUE(writeSelection(s));
}

TEST_F(ClientPrograms, ASavedSamplePointTheAdapterRefusesIsNamedWithItsRemedy) {
    // 99 is above the accepted 50 to 95 and 80 is inside it, so the refusal must name the
    // arbitration value.
    saveSamplePoints(kFirst, 99, 80);
    // The same command is run as the last config row below, so the advice printed to the user is
    // also shown to work.
    const std::string remedy = "QVJ2534Config --select " + kFirst + " --sample-points default";
    // The failing rows come before anything is repaired. Naming port 0 with --device does not get
    // round the saved values, because they belong to that channel's UID; port 1 has another UID
    // and runs on the default 75 %.
    expectAll(
        {
            {{"info"}, 1, "", "the adapter refused the sample points saved for " + kFirst + ": 99 % (arbitration)"},
            {{"info"}, 1, "", remedy},
            {{"--device", "0", "--protocol", "CAN_FD_PS", "send", "123#11"}, 1, "", remedy},
            {{"--device", "0", "uds", "22", "F1", "90"}, 1, "", remedy},
            {{"demo"}, 1, "", remedy},
            // The other port has no custom sample points: it works.
            {{"--device", "1", "info"}, 0, "sample point 75 %, the default", ""},
        },
        client);
    // The order counts. --show must still find 99 / 80, a plain --select of the same port keeps
    // them and warns, and the last row replaces them with the defaults, which the run after the
    // table needs.
    expectAll(
        {
            {{"--show"}, 0, "the adapter refuses these sample points (it takes a whole percent from 50 to 95)", ""},
            {{"--select", kFirst}, 0, "", "warning: the sample points kept, 99 % / 80 %, are not"},
            {{"--select", kFirst, "--sample-points", "default"}, 0, "default sample points", ""},
        },
        config);
    // This is the first command of the test again, which ended with status 1 before the remedy and
    // must now end with 0.
    const ProgramRun run = client({"info"});
    EXPECT_EQ(run.exitCode, 0) << run.errors;
}

TEST_F(ClientPrograms, DeviceNamesAreCheckedByTheClientAndUpperCased) {
    std::string lower = kFirst;
    // std::tolower is undefined for negative values, which a plain char can hold, hence the step
    // through unsigned char.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Status 2 marks a command line that is refused. An adapter's UID is refused too, since a
    // device is one channel of an adapter. The index counts from 0 and the printed device number
    // from 1, so --device=0 must print "device 1" with the first port's UID. Lower case and the
    // J2534-2: prefix must both lead to the UID in its stored spelling.
    expectAll(
        {
            {{"--device", "foo", "info"}, 2, "", "--device \"foo\" is neither a port index nor a channel UID"},
            {{"--device", "-1", "info"}, 2, "", "--device \"-1\" is neither"},
            {{"--device", kAdapter, "info"}, 2, "", "is neither"},
            {{"--device", lower, "version"}, 0, "device 1: " + kFirst, ""},
            {{"--device", "J2534-2:" + lower, "version"}, 0, "device 1: " + kFirst, ""},
            {{"--device=0", "version"}, 0, "device 1: " + kFirst, ""},
            {{"--device=", "version"}, 2, "", "--device \"\" is neither"},
            {{"--listen", "x", "replay", "f"}, 2, "", "--listen \"x\" is neither"},
            {{"--frob=1", "ports"}, 2, "", "unknown option --frob (in \"--frob=1\")"},
            {{"--device"}, 2, "", "--device needs a value"},
        },
        client);
    // --show gives the index --select takes, the one "j2534 ports" prints.
    expectAll({{{"--show"}, 0, "\n  1  " + kSecond + "  ", ""}}, config);
    // The index has to stand right before the second port's UID in both listings; otherwise a
    // number copied from one would pick a different port in the other.
    expectAll({{{"ports"}, 0, " 1  " + kSecond + "  ", ""}}, client);
    // Each pair is a selection as typed and the UID that must end up in the store. Index 1 goes
    // first and leaves the second port saved, so the lower-case row after it really has to change
    // the store.
    for (const auto& [select, saved] : std::vector<std::pair<std::string, std::string>>{
             {"1", kSecond}, {lower, kFirst}, {"J2534-2:" + lower, kFirst}, {"0", kFirst}}) {
        SCOPED_TRACE(select);
        const ProgramRun run = config({"--select", select});
        EXPECT_EQ(run.exitCode, 0) << run.errors;
        // A new object in each round, so a UID read in the round before cannot satisfy the
        // comparison.
        DeviceSelection read;
        // Stops the test when the store does not read back as valid, as the UID would then mean
        // nothing.
        ASSERT_EQ(readSelection(read), SelectionRead::Valid);
        EXPECT_EQ(read.channelUid, saved);
    }
}

TEST_F(ClientPrograms, InfoSaysWhatWasOpenedAndTerminationFollowsTheSelection) {
    // The rows below rest on this saved state: the second port chosen, with termination on.
    ASSERT_EQ(config({"--select", kSecond, "--termination", "on"}).exitCode, 0);
    // Without --device, info opens the saved port. With it, termination still goes by the port: 0
    // shows off because the saved "on" belongs to the second port, and 1 shows on although it was
    // named on the command line. --baud and --protocol change the run without touching that.
    expectAll(
        {
            {{"info"}, 0, "device 1: " + kSecond + " (QUARVIS CAN FD Duo (simulated), sn QS2400012345, port 2), the saved selection", ""},
            {{"info"}, 0, "SERIAL_NUMBER 0x6789ABCD (the last 8 digits of the adapter UID", ""},
            {{"info"}, 0, "CAN channel", ""},
            {{"info"}, 0, "500000 bit/s, termination on", ""},
            {{"--baud", "250000", "--device", "0", "info"}, 0, "250000 bit/s, termination off", ""},
            {{"--protocol", "CAN_FD_PS", "--device", "1", "info"}, 0, "data phase 2000000 bit/s, termination on", ""},
            {{"--protocol", "CAN_FD_PS", "--device", "1", "info"}, 0, "sample points 75 % / 80 % (data phase), the defaults", ""},
        },
        client);
    // Only one termination is saved: choosing the other port says where it went.
    const ProgramRun moved = config({"--select", kFirst});
    // Losing the termination is a notice on standard output and not a failure, so the status stays
    // 0. The text must name both ports and the option that keeps the termination on.
    EXPECT_EQ(moved.exitCode, 0) << moved.errors;
    EXPECT_NE(moved.output.find("termination is off for " + kFirst + ": the one saved termination went with " +
                                kSecond + " (add --termination on to keep it on)"),
              std::string::npos)
        << moved.output;
    const ProgramRun help = config({"--help"});
    EXPECT_NE(help.output.find("One termination is saved"), std::string::npos) << help.output;
}

TEST_F(ClientPrograms, CommandsAndTheirHelpAsANewUserTypesThem) {
    const auto folder = freshFolder("first-use");
    const auto badPayload = folder / "bad.log";
    writeFile(badPayload, "(1.000000) can0 123#11\n(1.001000) can0 123##1001122334455667788\n");
    // Statuses tell the kinds of failure apart: 2 for a command line that cannot be run, 1 when a
    // parameter is refused by the adapter, 3 for a negative answer from the ECU. Three identifier
    // digits mean 11 bits and eight mean 29, so 07E0 is refused while --29 widens 7E0 to 000007E0.
    // The isotp-bench limit is 4128 less the 4 identifier bytes: 4124 passes and 4125 does not.
    expectAll(
        {
            // README's first example, and its frame in one argument.
            {{"--device", "0", "send", "7DF#0201", "0C"}, 0, "sent 7DF#02010C", ""},
            {{"--device", "0", "send", "7DF#0201 0C"}, 0, "sent 7DF#02010C", ""},
            // Identifiers by their digit count, as can-utils reads them.
            {{"--device", "0", "send", "07E0#00"}, 2, "", "the identifier 07E0 has 4 digits"},
            {{"--device", "0", "send", "800#00"}, 2, "", "is above 7FF"},
            {{"--device", "0", "send", "000007E0#00"}, 0, "sent 000007E0#00", ""},
            {{"--device", "0", "--29", "send", "7E0#00"}, 0, "sent 000007E0#00", ""},
            // Protocol and parameter names in any case.
            {{"--device", "0", "--protocol", "can_fd_ps", "--fd", "send", "123#11"}, 0, "sent 123#11", ""},
            {{"--device", "0", "config", "get", "data_rate"}, 0, "DATA_RATE                  500000", ""},
            // config get reports each refused parameter and goes on; set says how long it lasts.
            {{"--device", "0", "config", "get", "ISO15765_BS", "DATA_RATE", "BIT_SAMPLE_POINT"}, 1,
             "BIT_SAMPLE_POINT", "GET_CONFIG ISO15765_BS) failed"},
            {{"--device", "0", "config", "set", "LOOPBACK=1"}, 0, "on this run's CAN channel only", ""},
            {{"help", "config"}, 0, "  CAN CAN_PS             BIT_SAMPLE_POINT", ""},
            {{"help", "config"}, 0, "a value set lasts\nuntil j2534 ends", ""},
            {{"help", "config"}, 0, "FD_CAN_DATA_PHASE_RATE is also saved\nfor the port", ""},
            // UDS.
            {{"--device", "0", "uds", "31", "01", "02"}, 3, "negative answer to service 0x31: 0x11 serviceNotSupported", ""},
            {{"--device", "0", "uds", "3E", "80"}, 0, "", ""},
            {{"--device", "0", "--txdl", "64", "uds", "22", "F1", "90"}, 2, "", "--txdl sets the length of CAN FD frames"},
            {{"--device", "0", "--txdl", "64", "--fd", "uds", "22", "F1", "90"}, 0, "62 F1 90", ""},
            {{"--device", "0", "--count", "1", "isotp-bench", "64"}, 0, "1 round, instant simulated bus", ""},
            {{"--device", "0", "--count", "1", "isotp-bench", "64"}, 0, "instant bus (the wire would take", ""},
            // What one J2534 message holds on CAN FD: 4128 data bytes, the identifier among them.
            {{"--device", "0", "--fd", "--count", "1", "isotp-bench", "4124"}, 0, "4124 bytes: mean", ""},
            {{"--device", "0", "--fd", "--count", "1", "isotp-bench", "4125"}, 2, "",
             "isotp-bench: SIZE 4125 is not 2 to 4124 bytes"},
            {{"help", "isotp-bench"}, 0, "the answer's size does not follow SIZE", ""},
            // Small things.
            {{"--version"}, 0, "j2534 1.", ""},
            {{"help", "help"}, 0, "usage: j2534 [OPTIONS] COMMAND", ""},
            {{"help", "send", "extra"}, 2, "", "help takes one command name"},
            {{"--provider", "NoSuchProvider", "ports"}, 2, "", "give the path of a J2534 library"},
            {{"--provider", binaryFolder().string(), "ports"}, 0, kFirst, ""},
            // A replay payload error names the file and line.
            {{"--device", "0", "replay", badPayload.string()}, 2, "",
             badPayload.string() + ":2: not a candump log line: 9 data bytes is no CAN FD frame length"},
            // Nothing arrives from other programs on the simulated adapter: say why.
            {{"--device", "0", "dump", "--seconds", "0.2"}, 0, "",
             "frames sent by other programs reach this\nj2534: process only on a shared bench"},
            {{"--device", "0", "monitor", "--seconds", "0.2"}, 0, "0 frames", "\"shared\": true in the bench file"},
        },
        client);
    // "uds 3E 80": no answer is the success a suppressed positive answer asks for.
    const ProgramRun quiet = client({"--device", "0", "uds", "3E", "80"});
    // The top bit of 0x80 asks the ECU to hold back its positive answer. The table checked just
    // the status; here the output must say that silence was expected, or show the answer 7E 80 if
    // one came all the same.
    EXPECT_TRUE(quiet.output.find("no answer, as asked") != std::string::npos ||
                quiet.output.find("7E8 <- 7E 80") != std::string::npos)
        << quiet.output;
}

TEST_F(ClientPrograms, TheSimulatorsOwnReasonFollowsAFailedStart) {
    // The folder is new and nothing writes bench.json into it, so the simulator is sent to a file
    // that does not exist.
    const auto missing = freshFolder("no-bench") / "bench.json";
    // Has to be set before the clients start, as they take their environment from this process.
    platform::setEnvironment("QVAPI_SIM_CONFIG", missing.c_str());
    // The command lines are valid, so the status is 1 and not 2. Both the library's failure and
    // the path that caused it must reach the user.
    expectAll(
        {
            {{"ports"}, 1, "", "QV_Init failed"},
            {{"ports"}, 1, "", missing.string()},
            {{"--device", kFirst, "version"}, 1, "", "the simulated adapter says: "},
            {{"--device", kFirst, "version"}, 1, "", missing.string()},
        },
        client);
}

TEST_F(ClientPrograms, LogSummaryHasTheSessionsShapeAndFollowEndsWithIt) {
    // Makes a session with a request and its answer on an ISO15765 channel, which gives the
    // summary below something to count.
    const ProgramRun traffic = client({"--device", "0", "uds", "22", "02", "01"});
    ASSERT_EQ(traffic.exitCode, 0) << traffic.errors;
    // The newest session is this run's: the start time leads the name.
    const char* base = std::getenv("LOCALAPPDATA");
    // Building a path from a null pointer is undefined, so the test stops here if the variable is
    // not set.
    ASSERT_NE(base, nullptr);
    // Starts out empty, and an empty name sorts before any other, so the first .jsonl file found
    // is taken and later names replace it when they sort higher.
    std::filesystem::path session;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(base) / "QUARVIS" / "J2534" / "Logs"))
        if (e.path().extension() == ".jsonl" && e.path().filename() > session.filename()) session = e.path();
    ASSERT_FALSE(session.empty());

    const ProgramRun summary = client({"log", session.string()});
    EXPECT_EQ(summary.exitCode, 0) << summary.errors;
    // The line break after ISO15765 keeps a longer protocol name from matching, and "started 2" is
    // the first digit of the year.
    for (const char* piece : {"  started 2", " UTC, lasted ", "channel 2 ISO15765\n",
                              "channel 2 final counters: native_rx_records="}) {
        EXPECT_NE(summary.output.find(piece), std::string::npos) << piece << "\n" << summary.output;
    }
    // The blank after the 0 ends the number, so this rejects a count of exactly zero: the ECU's
    // answer must have been recorded.
    EXPECT_EQ(summary.output.find("native_rx_records=0 "), std::string::npos) << summary.output;

    // The session has ended: --follow says so and returns, its output whole in a file.
    const auto start = std::chrono::steady_clock::now();
    // Following a finished session must end by itself; nobody is here to press Ctrl-C.
    const ProgramRun follow = client({"log", "--follow", session.string()});
    EXPECT_EQ(follow.exitCode, 0) << follow.errors;
    // A wide limit, meant to tell a prompt return from a long wait and not to measure speed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_NE(follow.output.find("channel 2 final counters"), std::string::npos) << follow.output;
    EXPECT_NE(follow.output.find("its session has ended, nothing more will be written"), std::string::npos)
        << follow.output;
    EXPECT_NE(client({"help", "log"}).output.find("keeps the newest 8 sessions"), std::string::npos);
}

}  // namespace
}  // namespace qvj::test
