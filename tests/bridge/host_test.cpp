// The core reached through the bridge, its host a process of its own: a host
// that dies under its client's calls, a client that dies with a device open,
// more calls under way at once than the bridge has slots, hosts that cannot
// serve, and the host program as a user meets it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "child_process.h"
#include "j2534_library.h"
#include "native_api.h"
#include "peer_process.h"
#include "process_end.h"
#include "test_env.h"

namespace qvj::test {
namespace {

using namespace j2534;

// The process's private bench (test_env): one adapter, two ports on one bus.
const std::string kPort1 = "51560A1C000123456789ABCD:1";
const std::string kPort2 = "51560A1C000123456789ABCD:2";
constexpr auto kGenerous = std::chrono::seconds(20);

PASSTHRU_MSG frame(uint32_t id, uint8_t byte = 0x11) {
    PASSTHRU_MSG m{};
    m.ProtocolID = CAN;
    m.Data[0] = uint8_t(id >> 24);
    m.Data[1] = uint8_t(id >> 16);
    m.Data[2] = uint8_t(id >> 8);
    m.Data[3] = uint8_t(id);
    m.Data[4] = byte;
    m.DataSize = 5;
    return m;
}

uint32_t identifier(const PASSTHRU_MSG& m) {
    return uint32_t(m.Data[0]) << 24 | uint32_t(m.Data[1]) << 16 | uint32_t(m.Data[2]) << 8 | m.Data[3];
}

class ThroughBridge : public testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(lib_.load(client::defaultProviderPath(), error, bridge::Mode::Always)) << error;
        ASSERT_TRUE(lib_.bridged());
    }
    void TearDown() override { lib_ = {}; }  // the host is let go: it closes what is left

    std::string lastError() const { return lib_.lastError(); }

    uint32_t open(const std::string& port) {
        uint32_t id = 0;
        EXPECT_EQ(lib_.PassThruOpen(port.c_str(), &id), STATUS_NOERROR) << lastError();
        return id;
    }
    uint32_t connect(uint32_t device) {
        uint32_t id = 0;
        EXPECT_EQ(lib_.PassThruConnect(device, CAN, 0, 500000, &id), STATUS_NOERROR) << lastError();
        return id;
    }
    void passAll(uint32_t channel) {
        PASSTHRU_MSG mask = frame(0), pattern = frame(0);
        mask.DataSize = pattern.DataSize = 4;
        uint32_t id = 0;
        EXPECT_EQ(lib_.PassThruStartMsgFilter(channel, PASS_FILTER, &mask, &pattern, nullptr, &id), STATUS_NOERROR)
            << lastError();
    }
    uint32_t write(uint32_t channel, const PASSTHRU_MSG& m) {
        uint32_t n = 1;
        return lib_.PassThruWriteMsgs(channel, &m, &n, 1000);
    }
    std::vector<PASSTHRU_MSG> read(uint32_t channel, uint32_t count, uint32_t timeout) {
        std::vector<PASSTHRU_MSG> out(count);
        uint32_t n = count;
        (void)lib_.PassThruReadMsgs(channel, out.data(), &n, timeout);
        out.resize(n);
        return out;
    }
    // A frame goes from one channel to the other.
    void expectRoundTrip(uint32_t tx, uint32_t rx, uint32_t id) {
        ASSERT_EQ(write(tx, frame(id)), STATUS_NOERROR) << lastError();
        const auto got = read(rx, 1, 5000);
        ASSERT_EQ(got.size(), 1u) << lastError();
        EXPECT_EQ(identifier(got[0]), id);
    }
    uint32_t hostPid() { return bridge::Forwarder::instance().host()->hostProcessId(); }

    client::J2534Library lib_;
};

void expectHostEnded(uint32_t status, const std::string& text, const char* call) {
    EXPECT_EQ(status, ERR_DEVICE_NOT_CONNECTED) << call << ": " << text;
    EXPECT_NE(text.find("QVJ2534 bridge: host "), std::string::npos) << call << ": " << text;
    EXPECT_NE(text.find(" ended ("), std::string::npos) << call << ": " << text;
}

// Killed with a read waiting inside it: that read, and every later call on
// what the host had open, answers at once that the host ended; a new open
// starts another host, and the IDs the dead one gave are not given again
// while the application still holds them.
TEST_F(ThroughBridge, HostKilledUnderACallEveryCallAnswersAndANewOpenWorks) {
    const uint32_t device = open(kPort1), peer = open(kPort2);
    const uint32_t tx = connect(device), rx = connect(peer);
    passAll(rx);
    ASSERT_NO_FATAL_FAILURE(expectRoundTrip(tx, rx, 0x123));

    std::promise<void> calling;
    auto reader = std::async(std::launch::async, [&] {
        PASSTHRU_MSG m{};
        uint32_t n = 1;
        calling.set_value();
        const uint32_t status = lib_.PassThruReadMsgs(rx, &m, &n, 60000);
        return std::make_pair(status, lastError());
    });
    calling.get_future().wait();
    const uint32_t pid = hostPid();
    ASSERT_TRUE(killProcess(pid));
    ASSERT_EQ(reader.wait_for(kGenerous), std::future_status::ready) << "the read waits on";
    const auto [status, text] = reader.get();
    expectHostEnded(status, text, "the waiting read");

    PASSTHRU_MSG m = frame(0x7DF), mask = frame(0), pattern = frame(0);
    uint32_t n = 1, id = 0;
    char version[3][80];
    const struct {
        const char* call;
        std::function<uint32_t()> run;
    } calls[] = {
        {"write", [&] { return lib_.PassThruWriteMsgs(tx, &m, &n, 0); }},
        {"read", [&] { return lib_.PassThruReadMsgs(rx, &m, &n, 0); }},
        {"filter", [&] { return lib_.PassThruStartMsgFilter(rx, PASS_FILTER, &mask, &pattern, nullptr, &id); }},
        {"periodic", [&] { return lib_.PassThruStartPeriodicMsg(tx, &m, &id, 100); }},
        {"ioctl", [&] { return lib_.PassThruIoctl(rx, CLEAR_RX_BUFFER, nullptr, nullptr); }},
        {"version", [&] { return lib_.PassThruReadVersion(device, version[0], version[1], version[2]); }},
        {"voltage", [&] { return lib_.PassThruSetProgrammingVoltage(device, 15, 5000); }},
        {"connect", [&] { return lib_.PassThruConnect(device, CAN, 0, 500000, &id); }},
        {"disconnect", [&] { return lib_.PassThruDisconnect(tx); }},
        {"close", [&] { return lib_.PassThruClose(device); }},
    };
    for (const auto& c : calls) {
        const uint32_t s = c.run();
        expectHostEnded(s, lastError(), c.call);
    }

    // `peer` is still held; the new host's first device may not take its ID.
    const uint32_t again = open(kPort1), other = open(kPort2);
    EXPECT_NE(again, peer);
    EXPECT_NE(other, peer);
    EXPECT_NE(hostPid(), pid);
    const uint32_t tx2 = connect(again), rx2 = connect(other);
    passAll(rx2);
    ASSERT_NO_FATAL_FAILURE(expectRoundTrip(tx2, rx2, 0x456));
    expectHostEnded(lib_.PassThruReadMsgs(rx, &m, &n, 0), lastError(), "a dead ID after the new open");
    expectHostEnded(lib_.PassThruClose(peer), lastError(), "closing a dead device");
}

// A client killed with a device open and a periodic message running: its
// host closes the device, ends its log session and ends, and the port is
// free for the next program.
TEST_F(ThroughBridge, ClientKilledItsHostClosesTheDeviceAndEnds) {
    qvsim_test::PeerProcess probe;
    ASSERT_TRUE(probe.start("bridge_probe", {kPort1}));
    ASSERT_TRUE(probe.waitFor("host ")) << probe.output();
    const uint32_t pid = uint32_t(std::stoul(probe.output().substr(probe.output().find("host ") + 5)));
    uint32_t id = 0;
    EXPECT_EQ(lib_.PassThruOpen(kPort1.c_str(), &id), ERR_DEVICE_IN_USE) << "the probe holds the port";

    probe.kill();
    ASSERT_TRUE(waitForProcessEnd(pid, kGenerous)) << "the host outlived its client";
    const uint32_t device = open(kPort1);
    EXPECT_EQ(lib_.PassThruClose(device), STATUS_NOERROR) << lastError();

    char name[32];
    std::snprintf(name, sizeof name, "-%08X.jsonl", unsigned(pid));
    std::string log;
    for (const auto& f : std::filesystem::recursive_directory_iterator(
             std::filesystem::path(platform::environment("LOCALAPPDATA").value()))) {
        if (f.path().string().find(name) == std::string::npos) continue;
        std::ifstream in(f.path());
        log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_NE(log.find("\"event\":\"CLOSE\""), std::string::npos) << "the host's log: " << log;
    EXPECT_NE(log.find("\"event\":\"SESSION_END\""), std::string::npos) << "the host's log: " << log;
}

#if !defined(_WIN32)
// fork(): the child's calls on its parent's IDs answer at once, its own open
// is answered by a host of its own (the parent's holds the adapter), and the
// parent's traffic goes on.
TEST_F(ThroughBridge, ForkedChildOwnsNoneOfItsParentsAndGetsAHostOfItsOwn) {
    const uint32_t device = open(kPort1), peer = open(kPort2);
    const uint32_t tx = connect(device), rx = connect(peer);
    passAll(rx);
    const pid_t child = ::fork();
    if (child == 0) {
        // Exit codes: which check failed. The child ends without destructors.
        PASSTHRU_MSG m = frame(0x321);
        uint32_t n = 1, id = 0;
        if (lib_.PassThruWriteMsgs(tx, &m, &n, 0) != ERR_INVALID_CHANNEL_ID) ::_exit(1);
        if (lastError() != "Channel was connected before fork(); it belongs to the parent process") ::_exit(2);
        if (lib_.PassThruClose(device) != ERR_INVALID_DEVICE_ID) ::_exit(3);
        if (lastError() != "Device was opened before fork(); it belongs to the parent process") ::_exit(4);
        if (lib_.PassThruOpen(kPort1.c_str(), &id) != ERR_DEVICE_IN_USE) ::_exit(5);
        if (lastError().find("another J2534 process") == std::string::npos) ::_exit(6);
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's check " << WEXITSTATUS(status);
    ASSERT_NO_FATAL_FAILURE(expectRoundTrip(tx, rx, 0x777));
}
#endif

// More calls under way at once than slots: those beyond wait for a slot,
// none is lost or answered twice, and each slot's host thread starts when
// first needed.
TEST_F(ThroughBridge, MoreCallsAtOnceThanSlots) {
    const uint32_t device = open(kPort1), peer = open(kPort2);
    const uint32_t tx = connect(device), rx = connect(peer);
    passAll(rx);

    // Beyond the slots, on an empty queue: every read comes back.
    constexpr uint32_t kMany = bridge::wire::kSlots + 6;
    std::vector<std::future<uint32_t>> empty;
    for (uint32_t i = 0; i < kMany; ++i)
        empty.push_back(std::async(std::launch::async, [&] {
            PASSTHRU_MSG m{};
            uint32_t n = 1;
            return lib_.PassThruReadMsgs(rx, &m, &n, 200);
        }));
    for (auto& f : empty) {
        ASSERT_EQ(f.wait_for(kGenerous), std::future_status::ready);
        EXPECT_EQ(f.get(), ERR_BUFFER_EMPTY) << lastError();
    }

    // Fewer than the slots, each waiting for a frame the writer sends: every
    // frame reaches exactly one reader.
    constexpr uint32_t kReaders = bridge::wire::kSlots - 4;
    std::vector<std::future<uint32_t>> readers;
    for (uint32_t i = 0; i < kReaders; ++i)
        readers.push_back(std::async(std::launch::async, [&] {
            const auto got = read(rx, 1, 20000);
            return got.size() == 1 ? identifier(got[0]) : 0u;
        }));
    for (uint32_t i = 0; i < kReaders; ++i) ASSERT_EQ(write(tx, frame(0x200 + i)), STATUS_NOERROR) << lastError();
    std::set<uint32_t> seen;
    for (auto& f : readers) {
        ASSERT_EQ(f.wait_for(kGenerous), std::future_status::ready);
        seen.insert(f.get());
    }
    EXPECT_EQ(seen.size(), kReaders);
    EXPECT_EQ(seen.count(0), 0u);
}

// A library the host cannot serve: the load says which and why.
TEST(BridgeStart, AHostThatCannotServeSaysWhy) {
    const auto folder = freshFolder("not-providers");
    const auto text = folder / "notes.txt";
    std::ofstream(text) << "not a library\n";
    const auto qvapi = binaryFolder() / kQvapiFileName;
    const struct {
        std::filesystem::path library;
        std::string reason;
    } cases[] = {
        {folder / "missing" / client::kCoreFileName, "cannot load it: "},
        {text, "cannot load it: "},
        {qvapi, "does not export PassThruOpen"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.library.string());
        client::J2534Library lib;
        std::string error;
        EXPECT_FALSE(lib.load(c.library.native(), error, bridge::Mode::Always));
        EXPECT_NE(error.find("through the bridge: the bridge host " +
                             platform::toUtf8(bridge::hostFileName(bridge::ownMachine())).value() + " cannot serve " +
                             c.library.string()),
                  std::string::npos)
            << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_FALSE(lib.loaded());
    }
}

// The host program as a user meets it: help, and a refusal when it is not
// started by a program of the bridge.
TEST(BridgeHostProgram, HelpAndRunByHand) {
    const std::string host = (binaryFolder() / bridge::hostFileName(bridge::ownMachine())).string();
    const platform::ChildRun help = platform::runChild(host, {"--help"});
    EXPECT_EQ(help.exitCode, 0) << help.error;
    EXPECT_NE(help.output.find("QVJ2534 bridge host"), std::string::npos) << help.output;
    const platform::ChildRun byHand = platform::runChild(host, {});
    EXPECT_EQ(byHand.exitCode, 2) << byHand.error;
}

}  // namespace
}  // namespace qvj::test
