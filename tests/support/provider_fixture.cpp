/*
 * Drives the provider and the simulated adapter library from one test process and gives each test
 * a newly loaded bench. Both libraries are loaded on first use into function-local statics and
 * kept for later tests. SetUp clears the settings, loads what is missing, writes the bench to a
 * file for other processes, loads the same bench directly into the simulator and lists its ports.
 * Devices a test opens through open() are remembered, and TearDown closes them before it checks
 * that nothing stayed open or initialised.
 */
#include "provider_fixture.h"

#include <fstream>
#include <optional>

#include "channel_info.h"
#include "test_env.h"

namespace qvj::test {
namespace {

// The fixture tests forwarded: QVJ2534_TEST_PROVIDER names another library
// to drive, the bridge DLL, which forwards to the core in a host process.
// The host's simulated adapter is then another process's: the bench is a
// shared one, fresh for every test, its file in one place for the host.
// The library's file name in the build's folder; the bridge is told to
// forward to the core beside it.
std::optional<platform::NativeString> forwardingLibrary() {
    // The lambda runs once, so a change to the variable after the first call has no effect. The
    // bridge target is set here because SetUp reaches this code through testedProviderPath()
    // before the library is loaded.
    static const auto library = []() -> std::optional<platform::NativeString> {
        const auto name = platform::environment("QVJ2534_TEST_PROVIDER");
        if (!name) return std::nullopt;
        platform::setEnvironment("QVJ2534_BRIDGE_TARGET", (binaryFolder() / client::kCoreFileName).string().c_str());
        return (binaryFolder() / *name).native();
    }();
    return library;
}

// Raised once per SetUp, so the two benchJson() calls of one SetUp put the same name in the file
// and in the simulator.
int& benchSerial() {
    static int serial = 0;
    return serial;
}

}  // namespace

void Simulator::load() {
    const auto path = (binaryFolder() / kQvapiFileName).native();
    ASSERT_TRUE(platform::Module::load(path, module)) << "cannot load the simulated adapter library";
// decltype takes the pointer type from the member itself, so a new function needs a member and one
// line here. A missing symbol ends load() at that point, which SetUp notices through
// ASSERT_NO_FATAL_FAILURE.
#define QVJ_SIM(name)                                                               \
    name = reinterpret_cast<decltype(name)>(module.symbol("QVSIM_" #name));         \
    ASSERT_NE(name, nullptr) << "QVSIM_" #name;
    QVJ_SIM(Reset)
    QVJ_SIM(LoadBench)
    QVJ_SIM(FindAdapter)
    QVJ_SIM(SetPlugged)
    QVJ_SIM(FailNext)
    QVJ_SIM(CallCount)
    QVJ_SIM(OpenHandleCount)
    QVJ_SIM(IsInitialised)
    QVJ_SIM(SetEnumerateCount)
    QVJ_SIM(SetVersion)
    QVJ_SIM(InjectRecord)
    QVJ_SIM(TransmittedCount)
    QVJ_SIM(GetTransmitted)
    QVJ_SIM(SetConfirmationDelay)
    QVJ_SIM(SetPortStatus)
    QVJ_SIM(SetBusOff)
    QVJ_SIM(SetReadBackTiming)
    QVJ_SIM(GetPortState)
    QVJ_SIM(SetBusTiming)
    QVJ_SIM(ReceiveQueueLength)
    QVJ_SIM(SetNodeIsoTp)
    QVJ_SIM(SetNodeFault)
    QVJ_SIM(FreezeClock)
    QVJ_SIM(AdvanceClock)
    QVJ_SIM(SetAdapterLatency)
#undef QVJ_SIM
    api.QV_Init = reinterpret_cast<decltype(api.QV_Init)>(module.symbol("QV_Init"));
    api.QV_UnInit = reinterpret_cast<decltype(api.QV_UnInit)>(module.symbol("QV_UnInit"));
    api.QV_Enumerate = reinterpret_cast<decltype(api.QV_Enumerate)>(module.symbol("QV_Enumerate"));
}

std::vector<ChannelInfo> Simulator::ports() {
    std::vector<ChannelInfo> out;
    // Leaves QVAPI as it was found: it is initialised only for the listing when that had not been
    // done yet, otherwise TearDown's IsInitialised check would fail.
    const bool wasInitialised = IsInitialised() != 0;
    if (!wasInitialised) {
        EXPECT_EQ(api.QV_Init(), 0u);
    }
    EXPECT_EQ(enumerateChannels(api, out), 0u);
    if (!wasInitialised) {
        EXPECT_EQ(api.QV_UnInit(), 0u);
    }
    return out;
}

Simulator& simulator() {
    static Simulator sim;
    return sim;
}

client::J2534Library& provider() {
    static client::J2534Library lib;
    return lib;
}

platform::NativeString testedProviderPath() { return forwardingLibrary().value_or(client::defaultProviderPath()); }

std::string benchJson(int ports, int secondAdapterPorts) {
    auto portList = [](int n) {
        std::string list;
        for (int i = 1; i <= n; ++i)
            list += std::string(i > 1 ? "," : "") + R"({"number":)" + std::to_string(i) +
                    R"(,"capabilities":6,"bus":"bus0"})";
        return list;
    };
    // A forwarded bench gets a name made of process id and serial; process 4120 with serial 3
    // starts {"shared":true,"name":"forwarded 4120-3", and any other bench starts with a bare
    // brace.
    std::string json = forwardingLibrary() ? R"({"shared":true,"name":"forwarded )" +
                                                 std::to_string(platform::processId()) + "-" +
                                                 std::to_string(benchSerial()) + R"(",)"
                                           : "{";
    json += R"("adapters":[{"uid":"00112233445566778899AABB","model":"QV CAN FD Duo","serial":"SN0001",)"
            R"("firmware":[1,2,3,4],"vid":4660,"pid":22136,"ports":[)" +
            portList(ports) + "]}";
    if (secondAdapterPorts > 0)
        json += R"(,{"uid":"A0A1A2A3A4A5A6A7A8A9AAAB","model":"QV CAN","serial":"SN0002",)"
                R"("firmware":[255,0,0,10],"vid":4660,"pid":22137,"ports":[)" +
                portList(secondAdapterPorts) + "]}";
    return json + "]}";
}

void ProviderTest::SetUp() {
    SettingsTest::SetUp();
    Simulator& sim = simulator();
    if (!sim.module) {
        ASSERT_NO_FATAL_FAILURE(sim.load());
    }
    if (!provider().loaded()) {
        std::string error;
        ASSERT_TRUE(provider().load(testedProviderPath(), error, bridge::Mode::Never)) << error;
    }
    ++benchSerial();
    // Other processes started by a test (the claim probe, the bridge's host)
    // read the same bench from the file.
    const auto benchFile = forwardingLibrary() ? freshFolder("forwarded").parent_path() / "forwarded-bench.json"
                                               : freshFolder("bench") / "bench.json";
    {
        // The inner block closes the file, and so flushes it, before its path is published and a
        // started process can read it.
        std::ofstream out(benchFile);
        out << benchJson(2);
    }
    platform::setEnvironment("QVAPI_SIM_CONFIG", benchFile.string().c_str());
    ASSERT_EQ(sim.Reset(), 0);
    ASSERT_EQ(sim.LoadBench(benchJson(2).c_str()), 0);
    ports_ = sim.ports();
    ASSERT_EQ(ports_.size(), 2u);
}

void ProviderTest::TearDown() {
    // A test may have closed some of these itself, so the status is ignored.
    for (uint32_t id : opened_) (void)provider().PassThruClose(id);
    EXPECT_EQ(simulator().OpenHandleCount(), 0u) << "a native handle was left open";
    EXPECT_EQ(simulator().IsInitialised(), 0) << "QVAPI was left initialised";
    // Programs the next tests of this process start read the process's own bench again.
    platform::setEnvironment("QVAPI_SIM_CONFIG", privateBenchFile().c_str());
    SettingsTest::TearDown();
}

uint32_t ProviderTest::open(const char* name, uint32_t expected) {
    // The odd start value shows whether a failed open really wrote 0 to id.
    uint32_t id = 0xDEAD;
    const uint32_t status = provider().PassThruOpen(name, &id);
    EXPECT_EQ(status, expected) << lastError();
    // Decided by the actual status, not the expected one, so a device that opens against
    // expectation is still closed in TearDown.
    if (status == j2534::STATUS_NOERROR) {
        opened_.push_back(id);
    } else {
        EXPECT_EQ(id, 0u) << "a failed open stores 0";
    }
    return id;
}

}  // namespace qvj::test
