#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#if !defined(_WIN32)
#include <sys/wait.h>
#endif

#include "platform.h"
#include "provider_fixture.h"
#include "test_env.h"

namespace qvj::test {
namespace {

struct ChildEnd {
    bool signalled = false;
    int code = -1;  // exit code, or the signal number
};

// Runs a command line through the shell; cmd.exe drops the outer pair of
// quotes when the line holds more than one pair, so it gets one more.
int runCommand(const std::string& line) {
#if defined(_WIN32)
    return std::system(("\"" + line + "\"").c_str());
#else
    return std::system(line.c_str());
#endif
}

ChildEnd runChild(const std::string& arguments) {
    const std::string program = (binaryFolder() / "exit_child").string();
    const int status = runCommand("\"" + program + "\" " + arguments);
#if defined(_WIN32)
    // A crash ends a Windows process with its exception code (0xC0000005 and the like).
    return {static_cast<unsigned>(status) >= 0xC0000000u, status};
#else
    if (WIFSIGNALED(status)) return {true, WTERMSIG(status)};
    return {false, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
#endif
}

#if defined(_WIN32)
constexpr int kRuns = 8;  // each Wine process start takes about a second
#else
constexpr int kRuns = 20;
#endif

class ProcessExit : public ProviderTest, public testing::WithParamInterface<const char*> {};

// Open, connect two ports with traffic, a filter and a periodic message, then
// leave without closing: workers still run while the process ends.
TEST_P(ProcessExit, ChannelsStillConnectedNeverEndTheProcessBySignal) {
    const std::string arguments = std::string(GetParam()) + " " + uid(0) + " " + uid(1);
    for (int run = 0; run < kRuns; ++run) {
        const ChildEnd end = runChild(arguments);
        ASSERT_FALSE(end.signalled) << GetParam() << " run " << run << " ended by signal/exception " << end.code;
        ASSERT_EQ(end.code, 0) << GetParam() << " run " << run;
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, ProcessExit, testing::Values("return", "exit", "quick_exit"),
                         [](const auto& info) { return std::string(info.param); });

// The gate that keeps workers out of QVAPI at exit must hold however often
// QVAPI was bound before: 100 rounds of open, connect and close (each binds
// and releases it), then exit() with a channel connected. The stand-in's static
// destructor counts every call that reaches it afterwards.
TEST(ProcessExitOrder, QvapiStaticsOutliveEveryCallAfterManyLoads) {
    const std::filesystem::path report = freshFolder("exit-order") / "report.txt";
    platform::setEnvironment("QVAPI_EXIT_REPORT", report.string().c_str());
    const std::string core = (binaryFolder() / "fixture-exit-order" / client::kCoreFileName).string();
    const ChildEnd end = runChild("cycles \"" + core + "\" E0E1E2E3E4E5E6E7E8E9EAEB:1 100");
    platform::setEnvironment("QVAPI_EXIT_REPORT", nullptr);
    ASSERT_FALSE(end.signalled) << "ended by signal/exception " << end.code;
    ASSERT_EQ(end.code, 0);
    std::ifstream in(report);
    std::string line;
    ASSERT_TRUE(std::getline(in, line)) << "the stand-in's destructor did not run";
    EXPECT_EQ(line, "destroyed late=0");
}

#if defined(_WIN32)
struct LoadCase {
    const char* library;
    const char* mode;  // none, call, or open: port opened and closed (QVAPI loaded and unloaded)
};

void PrintTo(const LoadCase& c, std::ostream* out) { *out << c.library << ", " << c.mode; }

inline constexpr const char* kEndpointFile = "QVJ2534Endpoint.dll";

class LoadCycles : public testing::TestWithParam<LoadCase> {};

// Applications load and unload providers when they list them: 2,000 cycles,
// with and without one export call, leave no thread-storage slot or handle
// taken per cycle (a process has about 1,088 slots). So do 2,000 opens and
// closes of the simulated adapter's port, each loading and unloading QVAPI.
TEST_P(LoadCycles, GiveBackWhatEachLoadTook) {
#if !defined(_WIN64)
    if (std::string(GetParam().library) == kEndpointFile)
        GTEST_SKIP() << "no 32-bit endpoint: INCA's J2534 backend, its only caller, is a 64-bit program";
#endif
    const std::string program = (binaryFolder() / "load_cycles").string();
    const std::string library = (binaryFolder() / GetParam().library).string();
    const std::string port = std::string(GetParam().mode) == "open" ? " 51560A1C000123456789ABCD:1" : "";
    const int code = runCommand("\"" + program + "\" \"" + library + "\" 2000 " + GetParam().mode + port);
    EXPECT_EQ(code, 0);
}

INSTANTIATE_TEST_SUITE_P(Libraries, LoadCycles,
                         testing::Values(LoadCase{client::kCoreFileName, "none"}, LoadCase{client::kCoreFileName, "call"},
                                         LoadCase{kEndpointFile, "none"}, LoadCase{kEndpointFile, "call"},
                                         LoadCase{client::kCoreFileName, "open"}),
                         [](const auto& info) {
                             std::string name = std::string(info.param.library) + "_" + info.param.mode;
                             for (char& c : name)
                                 if (c == '.') c = '_';
                             return name;
                         });
#endif

#if !defined(_WIN32)
class ForkedChild : public ProviderTest, public testing::WithParamInterface<const char*> {};

// A child made by fork() while the parent has both ports of one adapter open
// and traffic running: calls on the parent's devices and channels answer at
// once, the child may open an adapter that is free, and the parent's traffic
// arrives whole afterwards. 20 rounds per case.
TEST_P(ForkedChild, LeavesTheParentsDevicesAlone) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    setDword("FileLogEnabled", 0);  // no log writer thread in the child: see fork_probe
#endif
    const auto bench = freshFolder("fork-bench") / "bench.json";
    std::ofstream(bench) << benchJson(2, 1);
    const auto previous = platform::environment("QVAPI_SIM_CONFIG");
    platform::setEnvironment("QVAPI_SIM_CONFIG", bench.string().c_str());
    const std::string program = (binaryFolder() / "fork_probe").string();
    const int status = std::system(("\"" + program + "\" " + GetParam() + " 20").c_str());
    platform::setEnvironment("QVAPI_SIM_CONFIG", previous ? previous->c_str() : nullptr);
    ASSERT_FALSE(WIFSIGNALED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ForkedChild, testing::Values("close", "open", "read", "write", "exit"),
                         [](const auto& info) { return std::string(info.param); });
#endif

#if defined(__linux__)
using Sandbox = ProviderTest;

// A seccomp filter forbids process_vm_readv/writev, as in sandboxed services:
// a valid open still works, texts still arrive, bad pointers still fail.
TEST_F(Sandbox, ProcessVmCallsForbiddenStillCopyCallerMemory) {
    const ChildEnd end = runChild("sandboxed " + uid(0));
    ASSERT_FALSE(end.signalled) << "signal " << end.code;
    EXPECT_EQ(end.code, 0);
}
#endif

}  // namespace
}  // namespace qvj::test
