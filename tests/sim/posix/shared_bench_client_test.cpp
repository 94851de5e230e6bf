// The shared bench as users run it: the repository's bench file, a j2534 dump
// writing candump in one program, sends, a replay and a UDS request from two
// others, and the log read back with python-can.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "peer_process.h"
#include "platform.h"
#include "test_env.h"
#include "tool_process.h"

namespace qvj::test {
namespace {

// One adapter for each role: A sends and replays, B dumps, C makes the UDS request. The programs
// therefore never compete for a port.
const std::string kA = "51560A1C000000000000000A:1";
const std::string kB = "51560A1C000000000000000B:1";
const std::string kC = "51560A1C000000000000000C:1";

std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class SharedBenchClient : public ::testing::Test {
  protected:
    // Copies the bench file under a name with this process's id, then points the environment at
    // the copy. This has to happen before a program starts, because PeerProcess hands the
    // environment on at that moment.
    void SetUp() override {
        folder_ = freshFolder("shared-client");
        // The bench file users are pointed to, named apart so that a bench
        // someone runs from it meanwhile is not this test's.
        auto bench = nlohmann::json::parse(readFile(QVJ_SHARED_BENCH_FILE));
        ASSERT_TRUE(bench.value("shared", false));
        bench["name"] = "client-test-" + std::to_string(platform::processId());
        benchFile_ = folder_ / "shared.json";
        std::ofstream(benchFile_) << bench.dump(2);
        platform::setEnvironment("QVAPI_SIM_CONFIG", benchFile_.c_str());
    }
    // Later tests in this process get the private bench back.
    void TearDown() override { platform::setEnvironment("QVAPI_SIM_CONFIG", privateBenchFile().c_str()); }

    static ProgramRun client(const std::vector<std::string>& args) {
        return runProgram(binaryFolder() / "j2534", args, StdoutMode::File);
    }

    std::filesystem::path folder_;
    std::filesystem::path benchFile_;
};

TEST_F(SharedBenchClient, DumpInOneProgramRecordsWhatOthersSendAndPythonCanReadsIt) {
    const auto log = folder_ / "bus.log";
    const auto replayed = folder_ / "replay.log";
    // In candump text a single # marks a classic frame and ## an FD frame, whose next digit holds
    // the flags. The eight-digit identifier makes the second frame extended.
    std::ofstream(replayed) << "(1700000000.000000) can0 7FF#CAFE\n(1700000000.050000) can0 12345678##1AABB\n";
    qvsim_test::PeerProcess dump;
    // 5 sends, 2 replayed, and the UDS exchange: request, first frame, flow control, 2 consecutive frames.
    ASSERT_TRUE(dump.start("j2534", {"--device", kB, "--protocol", "CAN_FD_PS", "dump", "--format", "candump",
                                     "--output", log.string(), "--count", "12", "--seconds", "90"}));
    // The dump has to be listening before the first send, or it would miss frames and never reach
    // its count of 12.
    ASSERT_TRUE(dump.waitFor("j2534: dumping")) << dump.output();

    for (int i = 0; i < 5; ++i) {
        // The last byte runs from 40 to 44, so the log check below can tell the frames apart and
        // see their order.
        const ProgramRun sent = client({"--device", kA, "send", "123#112233" + std::to_string(40 + i)});
        ASSERT_EQ(sent.exitCode, 0) << sent.errors;
    }
    const ProgramRun replay = client({"--device", kA, "--protocol", "CAN_FD_PS", "replay", replayed.string()});
    ASSERT_EQ(replay.exitCode, 0) << replay.errors;
    const ProgramRun uds = client({"--device", kC, "uds", "22", "F1", "90"});
    ASSERT_EQ(uds.exitCode, 0) << uds.errors;
    EXPECT_NE(uds.output.find("62 F1 90"), std::string::npos) << uds.output;
    // The dump ends by itself after 12 frames. Waiting for that before the log is read makes sure
    // the file is complete.
    ASSERT_EQ(dump.wait(std::chrono::seconds(60)), 0) << dump.output();

    const auto script = folder_ / "read.py";
    // Prints one line per frame: identifier in hex, the extended and FD flags, then the data, so
    // 7FF#CAFE comes out as "7FF 0 0 cafe".
    std::ofstream(script) << "import can, sys\n"
                             "for m in can.CanutilsLogReader(sys.argv[1]):\n"
                             "    print('%X %d %d %s' % (m.arbitration_id, m.is_extended_id, m.is_fd, m.data.hex()))\n";
    const ProgramRun read = runProgram("/usr/bin/python3", {script.string(), log.string()}, StdoutMode::File);
    ASSERT_EQ(read.exitCode, 0) << read.errors << readFile(log);
    std::vector<std::string> lines;
    std::istringstream in(read.output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 12u) << read.output;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(lines[i], "123 0 0 112233" + std::to_string(40 + i));
    EXPECT_EQ(lines[5], "7FF 0 0 cafe");
    EXPECT_EQ(lines[6], "12345678 1 1 aabb");
    // A single frame of 3 bytes: 22 F1 90.
    EXPECT_EQ(lines[7].substr(0, 14), "7E0 0 0 0322f1") << "the request, from the third program";
    // 1014 announces 0x014 = 20 bytes, 3 of header and 17 of VIN. The first frame carries 6 and
    // the consecutive frames 21 and 22 carry 7 each. A second answer from the ECU would push one
    // of these lines out of place.
    EXPECT_EQ(lines[8].substr(0, 12), "7E8 0 0 1014") << "the ECU's first frame, once";
    EXPECT_EQ(lines[9].substr(0, 8), "7E0 0 0 ") << "flow control";
    EXPECT_EQ(lines[10].substr(0, 10), "7E8 0 0 21");
    EXPECT_EQ(lines[11].substr(0, 10), "7E8 0 0 22");
}

}  // namespace
}  // namespace qvj::test
