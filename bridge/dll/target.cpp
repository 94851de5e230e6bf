// Which library the bridge DLL forwards to: the one QVJ2534_BRIDGE_TARGET
// named when the DLL was loaded (a program that loads it for a library of its
// choosing: the Python package, a test), else the registration that names
// this DLL as its FunctionLibrary (QVJ2534Config --bridge) and the original
// library in BridgedFunctionLibrary.
#include <cwctype>
#include <string>

#include "forwarder.h"
#include "provider_registry.h"
#include "route.h"

namespace qvj::bridge {
namespace {

constexpr const char* kTargetVariable = "QVJ2534_BRIDGE_TARGET";

platform::NativeString lowered(platform::NativeString text) {
    for (auto& c : text) c = static_cast<platform::NativeChar>(std::towlower(static_cast<wint_t>(c)));
    return text;
}

bool fromRegistration(platform::NativeString& library, std::string& error) {
    const auto providers = platform::registeredProviders();
    const platform::NativeString self =
        lowered(platform::modulePath(platform::moduleContaining(reinterpret_cast<const void*>(&fromRegistration))));
    const int ownBits = int(sizeof(void*) * 8);
    for (const platform::RegisteredProvider& p : providers.value_or(std::vector<platform::RegisteredProvider>{})) {
        if (p.bits != ownBits || lowered(p.library) != self) continue;
        if (p.bridgedLibrary.empty()) {
            error = "registration \"" + p.key + "\" names no BridgedFunctionLibrary";
            return false;
        }
        library = p.bridgedLibrary;
        return true;
    }
    error = std::string("no provider is registered through this DLL, and ") + kTargetVariable + " is not set";
    return false;
}

// Taken at load: a program may set the variable for the load only.
const bool kResolverSet = [] {
    const platform::NativeString named = platform::environment(kTargetVariable).value_or(platform::NativeString());
    Forwarder::instance().setResolver([named](platform::NativeString& library, platform::NativeString& host,
                                              std::string& error) {
        library = named;
        if (library.empty() && !fromRegistration(library, error)) return false;
        Route route;
        if (!chooseRoute(Mode::Always, library, route, error)) return false;
        host = route.host;
        return true;
    });
    return true;
}();

}  // namespace
}  // namespace qvj::bridge
