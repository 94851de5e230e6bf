// The J2534 provider registrations of the machine: the subkeys of
// HKEY_LOCAL_MACHINE\SOFTWARE\PassThruSupport.04.04 in both registry views.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform.h"

namespace qvj::platform {

inline constexpr const char* kProviderRegistryPath = "HKEY_LOCAL_MACHINE\\SOFTWARE\\PassThruSupport.04.04";

struct RegisteredProvider {
    int bits = 0;             // 64: seen by 64-bit applications; 32: by 32-bit ones
    std::string key;          // the subkey's name
    std::string name;         // "Name", empty when absent or not text
    std::string vendor;       // "Vendor", likewise
    NativeString library;     // "FunctionLibrary", likewise
    NativeString bridgedLibrary;  // "BridgedFunctionLibrary": what a bridge DLL registered here forwards to
};

// Every registration, the 64-bit view first, each view in the registry's order.
// nullopt where the system has no such registry (POSIX).
std::optional<std::vector<RegisteredProvider>> registeredProviders();

}  // namespace qvj::platform
