/*
 * Answers questions about the simulated adapter library by loading it from the provider's folder
 * and calling its exports directly. The four queries share the path built by qvapiPath but keep no
 * state between calls. Those that need a started library first ask whether it is running, because
 * starting and stopping it affects the provider in the same process. A missing library or export
 * yields false, an empty text or nullopt.
 */
#include "simulated_adapter.h"

#include "native_api.h"
#include "ports.h"

namespace qvj::client {
namespace {

platform::NativeString qvapiPath(const platform::NativeString& folder) {
    // An empty folder falls back to the directory of modulePath(nullptr). The file name is
    // appended as it is, so the folder has to bring its own trailing separator.
    return (folder.empty() ? platform::directoryOf(platform::modulePath(nullptr)) : folder) +
           platform::toNative(kQvapiFileName);
}

}  // namespace

bool isSimulatedAdapter(const Options& o) {
    platform::Module module;
    const platform::NativeString folder = adapterLibraryFolder(o);
    // Recognised by an export alone, without starting the library.
    return platform::Module::load(qvapiPath(folder), module) &&
           module.symbol("QVSIM_GetLastError") != nullptr;
}

std::string simulatorReason(const Options& o) {
    platform::Module module;
    const platform::NativeString folder = adapterLibraryFolder(o);
    if (!platform::Module::load(qvapiPath(folder), module)) return {};
    using Init = uint32_t(QVAPI_CALL*)();
    using LastError = uint32_t(QVAPI_CALL*)(char*, uint32_t);
    const auto init = reinterpret_cast<Init>(module.symbol("QV_Init"));
    const auto uninit = reinterpret_cast<Init>(module.symbol("QV_UnInit"));
    const auto lastError = reinterpret_cast<LastError>(module.symbol("QVSIM_GetLastError"));
    using IsInitialised = int32_t(QVAPI_CALL*)();
    const auto isInitialised = reinterpret_cast<IsInitialised>(module.symbol("QVSIM_IsInitialised"));
    // The order matters: the pointers are tested before the first call, and a running library is
    // left before QV_Init and QV_UnInit could touch it.
    if (init == nullptr || uninit == nullptr || lastError == nullptr || isInitialised == nullptr ||
        isInitialised() != 0)
        return {};
    // The refusal is kept only by the instance that made it: ask again.
    if (init() == 0) {
        (void)uninit();
        // Starting worked this time, so there is no refusal to report; the start has been undone.
        return {};
    }
    char text[512] = {};
    (void)lastError(text, sizeof text);
    return printable(text, sizeof text);
}

bool onSharedBench(const Options& o) {
    platform::Module module;
    const platform::NativeString folder = adapterLibraryFolder(o);
    if (!platform::Module::load(qvapiPath(folder), module)) return false;
    using Init = uint32_t(QVAPI_CALL*)();
    using BenchName = uint32_t(QVAPI_CALL*)(char*, uint32_t);
    const auto init = reinterpret_cast<Init>(module.symbol("QV_Init"));
    const auto uninit = reinterpret_cast<Init>(module.symbol("QV_UnInit"));
    const auto benchName = reinterpret_cast<BenchName>(module.symbol("QVSIM_GetBenchName"));
    using IsInitialised = int32_t(QVAPI_CALL*)();
    const auto isInitialised = reinterpret_cast<IsInitialised>(module.symbol("QVSIM_IsInitialised"));
    // Another adapter's library leaves here, before any of its functions is called.
    if (init == nullptr || uninit == nullptr || benchName == nullptr || isInitialised == nullptr) return false;
    // This is the instance the provider uses: while it has a device open,
    // QV_UnInit here would pull the adapter from under it (its disconnect and
    // close then fail with "not initialised").
    if (isInitialised() != 0) return benchName(nullptr, 0) != 0;
    if (init() != 0) return false;
    // Read before QV_UnInit, while the bench is still attached; a non-zero return means shared.
    const bool shared = benchName(nullptr, 0) != 0;
    (void)uninit();
    return shared;
}

std::optional<ClockPair> simulatedAdapterClock(const Options& o, int64_t (*wallUs)()) {
    platform::Module module;
    const platform::NativeString folder = adapterLibraryFolder(o);
    if (!platform::Module::load(qvapiPath(folder), module)) return std::nullopt;
    using Now = uint64_t(QVAPI_CALL*)();
    const auto now = reinterpret_cast<Now>(module.symbol("QVSIM_Now"));
    if (now == nullptr) return std::nullopt;
    // The reading between two of the wall clock that lie closest together:
    // one the scheduler did not interrupt.
    std::optional<ClockPair> best;
    int64_t bestSpan = 0;
    // Five tries, keeping the narrowest. If the wall clock reads 2000 before and 2006 after, the
    // adapter's value is paired with 2003, at most 3 µs off.
    for (int i = 0; i < 5; ++i) {
        const int64_t before = wallUs();
        const uint64_t adapter = now();
        const int64_t after = wallUs();
        // Without the test for an empty `best`, the starting span of 0 would rule out every
        // reading.
        if (!best || after - before < bestSpan) {
            best = ClockPair{before + (after - before) / 2, adapter};
            bestSpan = after - before;
        }
    }
    return best;
}

}  // namespace qvj::client
