// j2534 flash as a user runs it, in both builds: the built client against
// the simulated bootloader, each flash checked against the ECU's memory image.
#include "flash_fixture.h"

namespace qvj::test {
namespace {

void expectGapsProgrammed(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, const std::vector<uint8_t>& c) {
    EXPECT_EQ(a, pattern(7, 5000));
    EXPECT_EQ(b, pattern(13, 4096));
    EXPECT_EQ(c, pattern(29, 300));
}

TEST_F(Flash, AHexFileWithGapsAndAnSRecordFileLandInTheEcusMemory) {
    useBench();
    const ProgramRun hex = flash({"flash", cliFixture("gaps.hex"), "--key-algorithm", "xor:5A5A5A5A"});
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
    EXPECT_NE(hex.output.find("transfer data                 5"), std::string::npos) << hex.output;
    EXPECT_NE(hex.output.find("download: 9396 bytes in 5 blocks of up to 4095 bytes"), std::string::npos) << hex.output;

    useBench();  // a fresh ECU for the S-record file
    std::filesystem::remove(image_);
    const ProgramRun srec = flash({"--fd", "flash", cliFixture("gaps.s37"), "--key-algorithm", "xor:5A5A5A5A"});
    ASSERT_EQ(srec.exitCode, 0) << srec.errors << srec.output;
    EXPECT_NE(srec.output.find("S-record, 3 segments"), std::string::npos) << srec.output;
    EXPECT_NE(srec.output.find("ISO15765_FD_PS 500 kbit/s / 2000 kbit/s, TX_DL 64"), std::string::npos)
        << srec.output;
    expectGapsProgrammed(ecuMemory(0x10000, 5000), ecuMemory(0x1F800, 4096), ecuMemory(0x200000, 300));
}

TEST_F(Flash, ANegativeAnswerNamesTheStepAndTheCode) {
    useBench(R"(,"faults":{"negative_at_block":3,"negative_code":"0x72"})");
    const auto bin = folder_ / "app.bin";
    writeBytes(bin, std::string(20000, '\x5A'));
    const struct {
        std::vector<std::string> args;
        int exit;
        std::string message;
    } cases[] = {
        {{"flash", bin.string(), "--address", "0", "--key-algorithm", "xor:5A5A5A5B"}, 3,
         "j2534: flash: security access (27 02 (key, 4 bytes)) refused: 0x35 invalidKey"},
        {{"flash", bin.string(), "--address", "0", "--key-algorithm", "xor:5A5A5A5A"}, 3,
         "j2534: flash: transfer data (36 03 5A 5A 5A 5A ... (4095 bytes)) refused: 0x72 generalProgrammingFailure at "
         "block 3 (counter 0x03, address 0x00001FFA)"},
        {{"flash", bin.string(), "--address", "0x3FFF00", "--skip", "erase", "--key-algorithm", "xor:5A5A5A5A"}, 3,
         "j2534: flash: request download (34 00 44 00 3F FF 00 00 00 4E 20) refused: 0x31 requestOutOfRange"},
    };
    for (const auto& c : cases) {
        const ProgramRun run = flash(c.args);
        EXPECT_EQ(run.exitCode, c.exit) << run.errors << run.output;
        EXPECT_NE(run.errors.find(c.message), std::string::npos) << run.errors;
    }
}

TEST_F(Flash, ALostAnswerIsSentAgainAndResponsePendingWaited) {
    useBench(R"(,"faults":{"lost_answer_at_block":2,"pending_at_block":4,"pending_count":5})");
    const auto bin = folder_ / "app.bin";
    const auto bytes = pattern(11, 30000);
    writeBytes(bin, std::string(bytes.begin(), bytes.end()));
    const ProgramRun run = flash({"flash", bin.string(), "--address", "0x2000", "--key-algorithm", "xor:5A5A5A5A"});
    ASSERT_EQ(run.exitCode, 0) << run.errors << run.output;
    EXPECT_EQ(ecuMemory(0x2000, bytes.size()), bytes);
    EXPECT_NE(run.output.find("1 sent again for want of an answer"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("5 x response pending"), std::string::npos) << run.output;
}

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
            {{"flash", cliFixture("README"), "--skip", "security"}, 1, "", "is neither Intel HEX"},
            {{"flash", (folder_ / "none.hex").string(), "--skip", "security"}, 1, "", "none.hex"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        const ProgramRun r = client(c.args);
        EXPECT_EQ(r.exitCode, c.exit) << r.errors;
        EXPECT_NE(r.output.find(c.out), std::string::npos) << r.output;
        EXPECT_NE(r.errors.find(c.err), std::string::npos) << r.errors;
    }
}

TEST_F(Flash, AFaultyFileIsRefusedBeforeTheEcuIsTouched) {
    const auto bad = folder_ / "bad.hex";
    writeBytes(bad, ":021000001122BB\n:0210020033447F\n:00000001FF\n");
    const ProgramRun run = flash({"flash", bad.string(), "--key-algorithm", "xor:1"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.errors.find("bad.hex, line 2: checksum 7F where the record's bytes give 75"), std::string::npos)
        << run.errors;
    EXPECT_EQ(run.output, "");
}

}  // namespace
}  // namespace qvj::test
