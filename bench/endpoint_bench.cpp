// What forwarding costs: PassThruReadMsgs through the endpoint against the
// same call straight into the core, with no device open and with one open
// (the open device keeps the core resident). Runs on the endpoint test
// fixtures: endpoint-core (endpoint, core, one-port QVAPI) for the forwarded
// calls and endpoint-core-cold, a second copy of the core, for direct calls.
// The core has no channels yet, so every read fails and the endpoint also
// fetches the core's detail text: this is the forwarding path at its longest.
// Against the recording stub core (endpoint-stub, endpoint-stub-free) the read
// succeeds at once, held resident by the benchmark or loaded for every call.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "j2534_library.h"
#include "platform.h"

namespace {

using namespace qvj;
using namespace j2534;

#if defined(_WIN32)
constexpr const char* kSuffix = ".dll";
#else
constexpr const char* kSuffix = ".so";
#endif

std::filesystem::path binFolder() {
    return std::filesystem::path(platform::modulePath(nullptr)).parent_path();
}

platform::NativeString pathOf(const char* folder, const char* stem) {
    return (binFolder() / folder / (std::string(stem) + kSuffix)).native();
}

void load(client::J2534Library& l, const char* folder, const char* stem) {
    std::string error;
    if (!l.load(pathOf(folder, stem), error))
        throw std::runtime_error(std::string(folder) + ": " + error);
}

client::J2534Library& endpoint() {
    static client::J2534Library l;
    if (!l.module) load(l, "endpoint-core", "QVJ2534Endpoint");
    return l;
}
client::J2534Library& core() {
    static client::J2534Library l;
    if (!l.module) load(l, "endpoint-core-cold", "QVJ2534");
    return l;
}
// The recording stub core answers at once: what is left is the forwarding itself.
client::J2534Library& stubEndpoint(bool coreResident) {
    static client::J2534Library resident, perCall;
    static platform::Module heldStub;
    client::J2534Library& l = coreResident ? resident : perCall;
    if (!l.module) {
        load(l, coreResident ? "endpoint-stub" : "endpoint-stub-free", "QVJ2534Endpoint");
        if (coreResident && !platform::Module::load(pathOf("endpoint-stub", "QVJ2534"), heldStub))
            throw std::runtime_error("cannot hold the stub core");
    }
    return l;
}

void readMessages(benchmark::State& state, client::J2534Library& l, bool deviceOpen) {
    uint32_t device = 0;
    if (deviceOpen && l.PassThruOpen(nullptr, &device) != STATUS_NOERROR) {
        state.SkipWithError(("open failed: " + l.lastError()).c_str());
        return;
    }
    static PASSTHRU_MSG messages[4];
    const uint32_t expected = deviceOpen ? ERR_INVALID_CHANNEL_ID : ERR_INVALID_DEVICE_ID;
    for (auto _ : state) {
        uint32_t count = 4;
        const uint32_t status = l.PassThruReadMsgs(device + 1000, messages, &count, 0);
        if (status != expected) {
            state.SkipWithError(("unexpected status: " + l.lastError()).c_str());
            break;
        }
    }
    if (deviceOpen) (void)l.PassThruClose(device);
}

void BM_DirectReadMsgs_NoDevice(benchmark::State& s) { readMessages(s, core(), false); }
void BM_EndpointReadMsgs_NoDevice(benchmark::State& s) { readMessages(s, endpoint(), false); }
void BM_DirectReadMsgs_DeviceOpen(benchmark::State& s) { readMessages(s, core(), true); }
void BM_EndpointReadMsgs_DeviceOpen(benchmark::State& s) { readMessages(s, endpoint(), true); }

void forwardOnly(benchmark::State& state, bool coreResident) {
    client::J2534Library& l = stubEndpoint(coreResident);
    static PASSTHRU_MSG messages[4];
    for (auto _ : state) {
        uint32_t count = 4;
        if (l.PassThruReadMsgs(7, messages, &count, 0) != STATUS_NOERROR) {
            state.SkipWithError("the stub core failed");
            break;
        }
    }
}

void BM_EndpointReadMsgs_StubCoreResident(benchmark::State& s) { forwardOnly(s, true); }
void BM_EndpointReadMsgs_StubCoreLoadedPerCall(benchmark::State& s) { forwardOnly(s, false); }

void BM_EndpointGetLastError(benchmark::State& state) {
    char text[80];
    for (auto _ : state) benchmark::DoNotOptimize(endpoint().PassThruGetLastError(text));
}

BENCHMARK(BM_EndpointReadMsgs_NoDevice);
BENCHMARK(BM_DirectReadMsgs_NoDevice);
BENCHMARK(BM_DirectReadMsgs_DeviceOpen);
BENCHMARK(BM_EndpointReadMsgs_DeviceOpen);
BENCHMARK(BM_EndpointReadMsgs_StubCoreResident);
BENCHMARK(BM_EndpointReadMsgs_StubCoreLoadedPerCall);
BENCHMARK(BM_EndpointGetLastError);

}  // namespace

int main(int argc, char** argv) {
    // Private settings, lock and log folders: the user's own are never touched.
    const auto root = std::filesystem::temp_directory_path() /
                      ("qvj-endpoint-bench-" + std::to_string(platform::processId()));
    for (const char* sub : {"settings", "locks", "localappdata"})
        std::filesystem::create_directories(root / sub);
    platform::setEnvironment("QVJ2534_SETTINGS_DIR", (root / "settings").string().c_str());
    platform::setEnvironment("QVJ2534_LOCK_DIR", (root / "locks").string().c_str());
    platform::setEnvironment("LOCALAPPDATA", (root / "localappdata").string().c_str());

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return 0;
}
