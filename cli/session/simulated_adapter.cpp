/*
 * Questions the adapter library the provider uses, provided it is the simulated one, which shows
 * in its QVSIM_ exports. Each query loads the library anew and looks up the functions it needs.
 * Bench queries run through withSimulator, which initialises the library only if it is not running
 * yet and undoes just that; the failure reason and the clock follow their own paths. A library
 * that lacks the exports gives the same neutral answer as one that cannot be loaded. The port list
 * from benchPorts is what freePort searches.
 */
#include "simulated_adapter.h"

#include <algorithm>

#include "adapter_library.h"
#include "channel_info.h"
#include "native_api.h"

namespace qvj::client {
namespace {

using Init = uint32_t(QVAPI_CALL*)();
using IsInitialised = int32_t(QVAPI_CALL*)();

// `ask(module)` on the simulated adapter library, with the library
// initialised for it; `otherwise` when it is another library or cannot start.
// While the provider has a device of it open, it is that instance,
// initialised already: it stays so (a QV_UnInit here would pull the adapter
// from under the provider, whose disconnect and close then fail).
template <class Result, class Ask>
Result withSimulator(const Options& o, Result otherwise, Ask&& ask) {
    platform::Module module;
    if (!platform::Module::load(qvapiPath(adapterLibraryFolder(o)), module)) return otherwise;
    const auto init = reinterpret_cast<Init>(module.symbol("QV_Init"));
    const auto uninit = reinterpret_cast<Init>(module.symbol("QV_UnInit"));
    const auto isInitialised = reinterpret_cast<IsInitialised>(module.symbol("QVSIM_IsInitialised"));
    // Checked before anything is called: a library without the QVSIM_ export is another adapter's
    // and is left uninitialised.
    if (init == nullptr || uninit == nullptr || isInitialised == nullptr) return otherwise;
    if (isInitialised() != 0) return ask(module);
    if (init() != 0) return otherwise;
    // The answer is complete before QV_UnInit runs, so `ask` has to return values of its own and
    // nothing that points into the library.
    Result result = ask(module);
    (void)uninit();
    return result;
}

}  // namespace

bool isSimulatedAdapter(const Options& o) {
    platform::Module module;
    // The export's presence is enough; no function is called, so this works whatever state the
    // library is in.
    const platform::NativeString folder = adapterLibraryFolder(o);
    return platform::Module::load(qvapiPath(folder), module) &&
           module.symbol("QVSIM_GetLastError") != nullptr;
}

std::string simulatorReason(const Options& o) {
    platform::Module module;
    const platform::NativeString folder = adapterLibraryFolder(o);
    if (!platform::Module::load(qvapiPath(folder), module)) return {};
    using LastError = uint32_t(QVAPI_CALL*)(char*, uint32_t);
    const auto init = reinterpret_cast<Init>(module.symbol("QV_Init"));
    const auto uninit = reinterpret_cast<Init>(module.symbol("QV_UnInit"));
    const auto lastError = reinterpret_cast<LastError>(module.symbol("QVSIM_GetLastError"));
    const auto isInitialised = reinterpret_cast<IsInitialised>(module.symbol("QVSIM_IsInitialised"));
    // The running state is tested before QV_Init: an instance already initialised has no refusal
    // to tell, and the QV_UnInit below would stop it for the provider.
    if (init == nullptr || uninit == nullptr || lastError == nullptr || isInitialised == nullptr ||
        isInitialised() != 0)
        return {};
    // The refusal is kept only by the instance that made it: ask again.
    if (init() == 0) {
        (void)uninit();
        return {};
    }
    // Zero-filled, so the text is empty if the call writes nothing.
    char text[512] = {};
    (void)lastError(text, sizeof text);
    return printable(text, sizeof text);
}

bool onSharedBench(const Options& o) {
    return withSimulator(o, false, [](const platform::Module& module) {
        using BenchName = uint32_t(QVAPI_CALL*)(char*, uint32_t);
        const auto benchName = reinterpret_cast<BenchName>(module.symbol("QVSIM_GetBenchName"));
        // Called without a buffer, since only the return value matters: non-zero is taken to mean
        // a shared bench. A library without the export counts as not shared.
        return benchName != nullptr && benchName(nullptr, 0) != 0;
    });
}

std::vector<BenchPort> benchPorts(const Options& o) {
    return withSimulator(o, std::vector<BenchPort>(), [](const platform::Module& module) {
        using FindAdapter = int32_t(QVAPI_CALL*)(const char*);
        using PortState = int32_t(QVAPI_CALL*)(int32_t, uint32_t, void*, uint32_t*, uint32_t*, int32_t*);
        using PortBus = int32_t(QVAPI_CALL*)(int32_t, uint32_t, char*, uint32_t);
        const auto findAdapter = reinterpret_cast<FindAdapter>(module.symbol("QVSIM_FindAdapter"));
        const auto portState = reinterpret_cast<PortState>(module.symbol("QVSIM_GetPortState"));
        const auto portBus = reinterpret_cast<PortBus>(module.symbol("QVSIM_GetPortBus"));
        NativeApi api;
        // The one entry filled in, for enumerateChannels; `api` serves no other call here.
        api.QV_Enumerate = reinterpret_cast<decltype(api.QV_Enumerate)>(module.symbol("QV_Enumerate"));
        std::vector<ChannelInfo> ports;
        if (findAdapter == nullptr || portState == nullptr || portBus == nullptr || api.QV_Enumerate == nullptr ||
            enumerateChannels(api, ports) != kQvOk)
            return std::vector<BenchPort>();
        std::vector<BenchPort> out;
        // Runs parallel to `out`: adapters[i] is the adapter of out[i], which the second loop
        // relies on.
        std::vector<int32_t> adapters;
        std::vector<int32_t> busy;  // adapters with a port open
        for (size_t i = 0; i < ports.size(); ++i) {
            BenchPort p;
            p.index = i;
            p.info = ports[i];
            p.uid = channelUidText(ports[i]);
            // The leading part of a channel UID names the adapter, so ports of one adapter lead to
            // the same number.
            const int32_t adapter = findAdapter(p.uid.substr(0, kDeviceKeyLength).c_str());
            char bus[80] = {};
            int32_t open = 0;
            // One unreadable port empties the whole list, so callers never get a partial picture
            // of the bench. The null arguments are state values not wanted here.
            if (adapter < 0 || portBus(adapter, ports[i].port, bus, sizeof bus) < 0 ||
                portState(adapter, ports[i].port, nullptr, nullptr, nullptr, &open) != 0)
                return std::vector<BenchPort>();
            p.bus = bus;
            if (open != 0) busy.push_back(adapter);
            adapters.push_back(adapter);
            out.push_back(std::move(p));
        }
        // Needs a second pass, as a later port can make an earlier one unavailable: with ports 0
        // and 1 on one adapter and only port 1 open, neither has a free adapter.
        for (size_t i = 0; i < out.size(); ++i)
            out[i].adapterFree = std::find(busy.begin(), busy.end(), adapters[i]) == busy.end();
        return out;
    });
}

// The result points into `ports`, so it is valid only while that vector lives and is not changed.
const BenchPort* freePort(const std::vector<BenchPort>& ports, const std::string& bus) {
    for (const BenchPort& p : ports)
        if (p.adapterFree && (bus.empty() || p.bus == bus)) return &p;
    return nullptr;
}

std::optional<ClockPair> simulatedAdapterClock(const Options& o, int64_t (*wallUs)()) {
    platform::Module module;
    const platform::NativeString folder = adapterLibraryFolder(o);
    if (!platform::Module::load(qvapiPath(folder), module)) return std::nullopt;
    using Now = uint64_t(QVAPI_CALL*)();
    // The clock is read without initialising the library, so a running session is not disturbed.
    const auto now = reinterpret_cast<Now>(module.symbol("QVSIM_Now"));
    if (now == nullptr) return std::nullopt;
    // The reading between two of the wall clock that lie closest together:
    // one the scheduler did not interrupt.
    std::optional<ClockPair> best;
    int64_t bestSpan = 0;
    for (int i = 0; i < 5; ++i) {
        const int64_t before = wallUs();
        const uint64_t adapter = now();
        const int64_t after = wallUs();
        // The first reading is taken whatever its span; later ones must be strictly closer. With
        // wall readings 1000 and 1010 the pair gets 1005, and a later span of 4 replaces it.
        if (!best || after - before < bestSpan) {
            best = ClockPair{before + (after - before) / 2, adapter};
            bestSpan = after - before;
        }
    }
    return best;
}

}  // namespace qvj::client
