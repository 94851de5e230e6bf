// What docs/benches.md's "Two programs on one simulated bus" has a reader do, on the
// simulator's built-in bench (no QVAPI_SIM_CONFIG): programs in several
// terminals at once, each on an adapter of its own, all on one bus and one clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "peer_process.h"
#include "platform.h"
#include "test_env.h"
#include "tool_process.h"

namespace qvj::test {
namespace {

using qvsim_test::PeerProcess;

const std::string kA = "51560A1C000123456789ABCD:1";
const std::string kB = "51560A1C000123456789ABCE:1";
const std::string kC = "51560A1C000123456789ABCF:1";

ProgramRun client(const std::vector<std::string>& args) {
    return runProgram(binaryFolder() / "j2534", args, StdoutMode::File);
}

// The candump line's time stamp of the first frame with `frame` (ID#DATA); -1 if none.
double stampOf(const std::string& log, const std::string& frame) {
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.size() < 2 || line[0] != '(' || line.find(" " + frame) == std::string::npos) continue;
        return std::strtod(line.c_str() + 1, nullptr);
    }
    return -1;
}

class TwoTerminals : public ::testing::Test {
  protected:
    // The built-in bench, as a reader who never set QVAPI_SIM_CONFIG has it.
    void SetUp() override { platform::setEnvironment("QVAPI_SIM_CONFIG", nullptr); }
    void TearDown() override { platform::setEnvironment("QVAPI_SIM_CONFIG", privateBenchFile().c_str()); }
};

TEST_F(TwoTerminals, ThreeProgramsEachOnTheirOwnAdapterShareOneBusAndOneClock) {
    const ProgramRun ports = client({"ports"});
    ASSERT_EQ(ports.exitCode, 0) << ports.errors;
    for (const std::string& uid : {kA, kB, kC}) EXPECT_NE(ports.output.find(uid), std::string::npos) << ports.output;

    // Terminals 1 and 2 dump; terminal 3 sends a frame and a UDS request.
    PeerProcess first, second;
    ASSERT_TRUE(first.start("j2534", {"--device", "0", "dump", "--seconds", "60", "--format", "candump"}));
    ASSERT_TRUE(second.start("j2534", {"--device", "1", "dump", "--seconds", "60", "--format", "candump"}));
    ASSERT_TRUE(first.waitFor("j2534: dumping")) << first.output();
    ASSERT_TRUE(second.waitFor("j2534: dumping")) << second.output();

    // The adapter a dump holds is refused, with what to do instead.
    const ProgramRun taken = client({"--device", "0", "send", "123#11"});
    EXPECT_EQ(taken.exitCode, 1);
    EXPECT_NE(taken.errors.find("ERR_DEVICE_IN_USE"), std::string::npos) << taken.errors;
    EXPECT_NE(taken.errors.find("another program has this simulated adapter open"), std::string::npos)
        << taken.errors;
    EXPECT_NE(taken.errors.find(kC), std::string::npos) << taken.errors;
    EXPECT_NE(taken.errors.find("all programs share this bench"), std::string::npos) << taken.errors;

    const ProgramRun sent = client({"--device", "2", "send", "123#11223344"});
    EXPECT_EQ(sent.exitCode, 0) << sent.errors;
    const ProgramRun uds = client({"--device", "2", "uds", "22", "F1", "90"});
    EXPECT_EQ(uds.exitCode, 0) << uds.errors;
    EXPECT_NE(uds.output.find("7E8 <- 62 F1 90 51 56"), std::string::npos) << uds.output;

    // Both dumps end cleanly on Ctrl-C once they saw the answer's last frame.
    for (PeerProcess* dump : {&first, &second}) {
        ASSERT_TRUE(dump->waitFor("(", std::chrono::seconds(30))) << dump->output();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (dump->output().find(" 7E8#2") == std::string::npos && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        dump->interrupt();
        EXPECT_EQ(dump->wait(), 0) << dump->output();
    }
    const std::string one = first.output(), two = second.output();
    for (const std::string& frame : {std::string("123#11223344"), std::string("7E0#0322F190"), std::string("7E8#10")}) {
        EXPECT_GE(stampOf(one, frame), 0) << frame << "\n" << one;
        EXPECT_GE(stampOf(two, frame), 0) << frame << "\n" << two;
    }
    // One bench clock: the same frame carries the same time in both logs
    // (the stamps are the adapter's; only placing its origin on the wall
    // clock could differ, by how long reading two clocks takes).
    const double apart = stampOf(one, "123#11223344") - stampOf(two, "123#11223344");
    EXPECT_LT(std::abs(apart), 0.001) << one << "\n" << two;
}

TEST_F(TwoTerminals, PeriodicFramesReachTheOtherPortNotTheirOwn) {
    PeerProcess dump;
    ASSERT_TRUE(dump.start("j2534", {"--device", "1", "dump", "--seconds", "60"}));
    ASSERT_TRUE(dump.waitFor("j2534: dumping")) << dump.output();
    const ProgramRun periodic = client({"--device", "0", "--every", "20", "--seconds", "0.5", "periodic", "321#AA"});
    EXPECT_EQ(periodic.exitCode, 0) << periodic.errors;
    EXPECT_NE(periodic.errors.find("A port never receives its own frames"), std::string::npos) << periodic.errors;
    EXPECT_EQ(periodic.output.find("321#"), std::string::npos) << periodic.output;
    dump.interrupt();
    EXPECT_EQ(dump.wait(), 0);
    EXPECT_NE(dump.output().find("321#AA"), std::string::npos) << dump.output();
}

}  // namespace
}  // namespace qvj::test
