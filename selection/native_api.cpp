#include "native_api.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace qvj {
namespace {

// Once the process starts exiting (exit() or a return from main), nothing here
// calls into QVAPI any more: its statics may be destroyed while our worker
// threads still run. Every bound function goes through a gate that counts the
// calls inside QVAPI; the exit hook closes the gate and lets the calls already
// inside finish. A closed gate answers "not connected", so a worker leaves its
// channel as after an unplug, without another native call.
std::atomic<bool> gateClosed{false};
std::atomic<int> callsInside{0};
// While a fork() is being prepared no call enters QVAPI, so no thread of ours
// holds a lock inside it when the child is made (the child has only the
// forking thread, and a lock held by another would stay held there forever).
std::atomic<bool> forkPending{false};
constexpr int kForkWaitMs = 1000;

constexpr int kExitWaitMs = 1000;
// Exit hooks run in reverse order of registration, so the hook has to come
// after QVAPI's own static destructors. It is registered once, after the first
// load; QVAPI stays mapped after its last release (loadResident), so its
// statics are made once and no later load registers destructors behind the
// hook. A hook per load would not do: the C library keeps only so many.
// QV_Init and QV_UnInit still run at every first open and last close.
std::once_flag exitHook;

void closeGateAtExit() {
    gateClosed.store(true);
    // On Windows a library's exit hooks run when the process detaches it, after
    // every other thread has been ended: there is nothing to wait for.
#if !defined(_WIN32)
    for (int i = 0; i < kExitWaitMs && callsInside.load() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
#endif
}

template <auto Member, typename Fn = std::remove_reference_t<decltype(std::declval<NativeApi&>().*Member)>>
struct Gated;

template <auto Member, typename R, typename... A>
struct Gated<Member, R(QVAPI_CALL*)(A...)> {
    using Fn = R(QVAPI_CALL*)(A...);
    static inline std::atomic<Fn> target{nullptr};

    static R QVAPI_CALL call(A... args) {
        for (;;) {
            callsInside.fetch_add(1);
            if (!forkPending.load()) break;
            callsInside.fetch_sub(1);
            while (forkPending.load()) std::this_thread::yield();
        }
        if (gateClosed.load()) {
            callsInside.fetch_sub(1);
            return kQvExiting;
        }
        const R result = target.load(std::memory_order_relaxed)(args...);
        callsInside.fetch_sub(1);
        return result;
    }

    static void install(NativeApi& api) {
        target.store(api.*Member, std::memory_order_relaxed);
        api.*Member = &call;
    }
};

template <auto... Members>
void installGates(NativeApi& api) {
    (Gated<Members>::install(api), ...);
}

template <typename Fn>
bool bind(const platform::Module& module, const char* name, Fn& slot) {
    slot = reinterpret_cast<Fn>(module.symbol(name));
    return slot != nullptr;
}

}  // namespace

bool loadNativeApi(NativeApi& api, std::string& failureText) {
    if (api.loaded) return true;

    const platform::NativeString self =
        platform::modulePath(platform::moduleContaining(reinterpret_cast<const void*>(&loadNativeApi)));
    const platform::NativeString directory = platform::directoryOf(self);
    if (directory.empty()) {
        failureText = kTextNoModuleDirectory;
        return false;
    }
    return loadNativeApiFrom(directory, api, failureText);
}

bool loadNativeApiFrom(const platform::NativeString& directory, NativeApi& api, std::string& failureText) {
    if (api.loaded) return true;
    platform::Module module;
    if (!platform::Module::loadResident(directory + platform::toNative(kQvapiFileName), module)) {
        failureText = kTextCannotLoadQvapi;
        return false;
    }

    NativeApi bound;
    // QV_GetStatus and QV_GetTimestamp are looked up before QV_RecoverBusOff.
#define QVJ_BIND(name)                                 \
    if (!bind(module, #name, bound.name)) {            \
        failureText = std::string(kTextQvapiMissing) + #name; \
        return false;                                  \
    }
    QVJ_BIND(QV_Init)
    QVJ_BIND(QV_UnInit)
    QVJ_BIND(QV_Enumerate)
    QVJ_BIND(QV_OpenEx)
    QVJ_BIND(QV_Close)
    QVJ_BIND(QV_Read)
    QVJ_BIND(QV_Write)
    QVJ_BIND(QV_SetBitrate)
    QVJ_BIND(QV_GetBitrate)
    QVJ_BIND(QV_SetCanMode)
    QVJ_BIND(QV_GetCanMode)
    QVJ_BIND(QV_SetTerminalRegister)
    QVJ_BIND(QV_GetTerminalRegister)
    QVJ_BIND(QV_ClearBufferEx)
    QVJ_BIND(QV_ClearBuffer)
    QVJ_BIND(QV_GetStatus)
    QVJ_BIND(QV_GetTimestamp)
    QVJ_BIND(QV_RecoverBusOff)
    QVJ_BIND(QV_GetVersion)
#undef QVJ_BIND

    if (bound.QV_Init() != kQvOk) {
        failureText = kTextInitFailed;
        return false;  // released without QV_UnInit
    }
    installGates<&NativeApi::QV_Init, &NativeApi::QV_UnInit, &NativeApi::QV_Enumerate, &NativeApi::QV_OpenEx,
                 &NativeApi::QV_Close, &NativeApi::QV_Read, &NativeApi::QV_Write, &NativeApi::QV_SetBitrate,
                 &NativeApi::QV_GetBitrate, &NativeApi::QV_SetCanMode, &NativeApi::QV_GetCanMode,
                 &NativeApi::QV_SetTerminalRegister, &NativeApi::QV_GetTerminalRegister, &NativeApi::QV_ClearBufferEx,
                 &NativeApi::QV_ClearBuffer, &NativeApi::QV_RecoverBusOff, &NativeApi::QV_GetStatus,
                 &NativeApi::QV_GetTimestamp, &NativeApi::QV_GetVersion>(bound);
    std::call_once(exitHook, [] { (void)std::atexit(closeGateAtExit); });
    bound.module = std::move(module);
    bound.loaded = true;
    api = std::move(bound);
    return true;
}

void holdNativeCallsForFork() {
    forkPending.store(true);
    // QVAPI calls are short (none waits for the bus); a call stuck longer
    // than this does not hold the fork up forever.
    for (int i = 0; i < kForkWaitMs && callsInside.load() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void releaseNativeCallsAfterFork(bool inChild) {
    if (inChild) callsInside.store(0);
    forkPending.store(false);
}

void unloadNativeApi(NativeApi& api) {
    if (api.loaded && api.QV_UnInit != nullptr) (void)api.QV_UnInit();
    api = NativeApi{};  // releases the library
}

}  // namespace qvj
