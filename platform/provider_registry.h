// The J2534 provider registrations of the machine: the subkeys of
// HKEY_LOCAL_MACHINE\SOFTWARE\PassThruSupport.04.04 in both registry views.
#pragma once

#include <optional>
#include <utility>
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

// Writes the registration `toKey` in the view of `toBits`: every value of the
// registration `fromKey` of the view of `fromBits` as it is, then `texts`
// (name, REG_SZ data) over them. False with the key and the system's reason.
[[nodiscard]] bool copyRegistration(int fromBits, const std::string& fromKey, int toBits, const std::string& toKey,
                                    const std::vector<std::pair<std::string, NativeString>>& texts,
                                    std::string& error);
// Removes the registration `key` of the view of `bits` (a key without subkeys).
[[nodiscard]] bool deleteRegistration(int bits, const std::string& key, std::string& error);

}  // namespace qvj::platform
