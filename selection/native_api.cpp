#include "native_api.h"

namespace qvj {
namespace {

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
    if (!platform::Module::load(directory + platform::toNative(kQvapiFileName), module)) {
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
    bound.module = std::move(module);
    bound.loaded = true;
    api = std::move(bound);
    return true;
}

void unloadNativeApi(NativeApi& api) {
    if (api.loaded && api.QV_UnInit != nullptr) (void)api.QV_UnInit();
    api = NativeApi{};  // releases the library
}

}  // namespace qvj
