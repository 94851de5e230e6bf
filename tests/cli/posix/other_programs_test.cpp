// The client beside other programs on one shared simulated bench: what it
// names when nothing arrived or its adapter is taken must be a port that
// exists and is free at that moment, and --fd must reach their CAN FD frames.
#include <memory>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "peer_process.h"

namespace qvj::test {
namespace {

using qvsim_test::PeerProcess;

// One port per adapter, as the built-in bench has them: A, B and C on bus0,
// D alone on a bus of its own.
const std::vector<std::string> kPorts = {"51560A1C00000000000000A1:1", "51560A1C00000000000000B1:1",
                                         "51560A1C00000000000000C1:1", "51560A1C00000000000000D1:1"};

std::string adapter(const std::string& port, const std::string& bus) {
    return R"({"uid": ")" + port.substr(0, 24) + R"(", "model": "m", "serial": "s", "vid": 1, "pid": 2, )" +
           R"("ports": [{"number": 1, "capabilities": "0x0006", "bus": ")" + bus + R"("}]})";
}

class OtherPrograms : public ClientPrograms {
  protected:
    void SetUp() override {
        ClientPrograms::SetUp();
        // A shared bench of this test's own: its name keeps other processes' runs off it.
        bench_ = (freshFolder("shared-bench") / "bench.json").string();
        writeFile(bench_, R"({"shared": true, "name": ")" + bench_ + R"(", "adapters": [)" +
                              adapter(kPorts[0], "bus0") + ", " + adapter(kPorts[1], "bus0") + ", " +
                              adapter(kPorts[2], "bus0") + ", " + adapter(kPorts[3], "other") +
                              R"(], "buses": [{"name": "bus0"}, {"name": "other"}]})");
        platform::setEnvironment("QVAPI_SIM_CONFIG", bench_.c_str());
    }

    // Programs holding the ports `indexes` (a dump each) until the test ends.
    void hold(const std::vector<int>& indexes) {
        for (int i : indexes) {
            holders_.push_back(std::make_unique<PeerProcess>());
            ASSERT_TRUE(holders_.back()->start("j2534", {"--device", kPorts[i], "dump", "--seconds", "120"}));
            ASSERT_TRUE(holders_.back()->waitFor("j2534: dumping")) << holders_.back()->output();
        }
    }
    void release() {
        for (auto& holder : holders_) {
            holder->interrupt();
            EXPECT_EQ(holder->wait(), 0) << holder->output();
        }
        holders_.clear();
    }
    void TearDown() override {
        release();
        ClientPrograms::TearDown();
    }

    std::string bench_;
    std::vector<std::unique_ptr<PeerProcess>> holders_;
};

// Before, the hint named a port of sim/benches/shared.json whatever the bench.
TEST_F(OtherPrograms, AQuietDumpNamesAFreePortOnItsBusThatOthersCouldSendFrom) {
    const std::string send = "j2534:   QVAPI_SIM_CONFIG=" + bench_ + " j2534 --device ";
    const struct {
        std::vector<int> held;
        int dump;
        std::string hint;
    } rows[] = {
        {{}, 0, send + kPorts[1] + " send 123#11223344\n"},
        {{1}, 0, send + kPorts[2] + " send 123#11223344\n"},
        {{1, 2}, 0, "bus arrives here; the other adapters on it are open in other programs now.\n"},
        {{}, 3, "bus arrives here, but no other adapter of this bench is on it (other).\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE("dump on " + kPorts[row.dump]);
        hold(row.held);
        const ProgramRun dump = client({"--device", kPorts[row.dump], "dump", "--seconds", "0.2"});
        EXPECT_EQ(dump.exitCode, 0) << dump.errors;
        EXPECT_NE(dump.errors.find("nothing arrived. This simulated bench is shared"), std::string::npos)
            << dump.errors;
        EXPECT_NE(dump.errors.find(row.hint), std::string::npos) << dump.errors;
        release();
    }
}

// A program of another lock folder takes the adapter without the provider's
// claim this one sees: the adapter library refuses it (0x400). Before, that
// ended with "Open: QVAPI status 0x400" and nothing else.
TEST_F(OtherPrograms, AnAdapterInUseIsExplainedWithThePortsFreeNow) {
    const std::string ownLocks = std::getenv("QVJ2534_LOCK_DIR");
    const std::string otherLocks = freshFolder("other-locks").string();
    const struct {
        std::string locks;
        std::string why;
    } rows[] = {
        {ownLocks, "another program has this simulated adapter open"},
        {otherLocks, "another program holds this adapter outside this provider's claims (the adapter library "
                     "answered 0x400, in use): one with another lock folder"},
    };
    hold({0, 2});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.locks);
        platform::setEnvironment("QVJ2534_LOCK_DIR", row.locks.c_str());
        const ProgramRun taken = client({"--device", kPorts[0], "send", "123#11"});
        platform::setEnvironment("QVJ2534_LOCK_DIR", ownLocks.c_str());
        EXPECT_EQ(taken.exitCode, 1);
        EXPECT_NE(taken.errors.find("ERR_DEVICE_IN_USE"), std::string::npos) << taken.errors;
        EXPECT_NE(taken.errors.find(row.why), std::string::npos) << taken.errors;
        EXPECT_NE(taken.errors.find("free now (no program has their adapter open; e.g. --device 1):\n 1  " + kPorts[1] +
                                    "  m"),
                  std::string::npos)
            << taken.errors;
        EXPECT_NE(taken.errors.find("\n 3  " + kPorts[3]), std::string::npos) << taken.errors;
        for (int held : {0, 2})
            EXPECT_EQ(taken.errors.find("  " + kPorts[held] + "  "), std::string::npos) << taken.errors;
    }
}

// On a bench of each program's own only the provider's claims meet, which the
// client cannot see: it lists the other adapters and says why frames of others
// never arrive.
TEST_F(ClientPrograms, OnABenchOfEachProgramsOwnAnAdapterInUseGetsTheOtherAdapters) {
    const std::string bench = (freshFolder("own-bench") / "bench.json").string();
    writeFile(bench, R"({"adapters": [)" + adapter(kPorts[0], "bus0") + ", " + adapter(kPorts[1], "bus0") + "]}");
    platform::setEnvironment("QVAPI_SIM_CONFIG", bench.c_str());
    PeerProcess holder;
    ASSERT_TRUE(holder.start("j2534", {"--device", kPorts[0], "dump", "--seconds", "120"}));
    ASSERT_TRUE(holder.waitFor("j2534: dumping")) << holder.output();
    const ProgramRun taken = client({"--device", kPorts[0], "send", "123#11"});
    holder.interrupt();
    EXPECT_EQ(holder.wait(), 0) << holder.output();
    EXPECT_EQ(taken.exitCode, 1);
    EXPECT_NE(taken.errors.find("the bench's other adapters (take one no other program uses):\n 1  " + kPorts[1]),
              std::string::npos)
        << taken.errors;
    EXPECT_EQ(taken.errors.find("  " + kPorts[0] + "  "), std::string::npos) << taken.errors;
    EXPECT_NE(taken.errors.find("is each program's own"), std::string::npos) << taken.errors;
}

// Before, --fd dump listened on CAN and never saw a CAN FD frame.
TEST_F(OtherPrograms, FdDumpReceivesTheCanFdFramesAnotherProgramSends) {
    PeerProcess dump;
    ASSERT_TRUE(dump.start("j2534", {"--device", kPorts[0], "--fd", "dump", "--count", "2", "--seconds", "120"}));
    ASSERT_TRUE(dump.waitFor("j2534: dumping CAN_FD_PS at 500000 bit/s, data phase 2000000 bit/s")) << dump.output();
    const ProgramRun sent = client({"--device", kPorts[1], "--fd", "--brs", "send", "123#00112233445566778899AABB"});
    ASSERT_EQ(sent.exitCode, 0) << sent.errors;
    ASSERT_EQ(client({"--device", kPorts[1], "send", "124#11"}).exitCode, 0);
    EXPECT_EQ(dump.wait(), 0) << dump.output();
    EXPECT_NE(dump.output().find("123#00112233445566778899AABB  [12 bytes"), std::string::npos) << dump.output();
    EXPECT_NE(dump.output().find("124#11  [1 bytes"), std::string::npos) << dump.output();
}

}  // namespace
}  // namespace qvj::test
