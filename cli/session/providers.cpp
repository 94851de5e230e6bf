/*
 * Prints the registered J2534 providers and turns the value of --provider into a library path.
 * Registered names are tried before the file system, and both functions treat a system without a
 * registry differently from a registry with no entries. The bitness of this program decides which
 * of two registrations with the same name is used.
 */
#include "providers.h"

#include <cstdio>
#include <filesystem>

#include "j2534_library.h"
#include "provider_registry.h"

namespace qvj::client {
namespace {

// Pointer size in bits: 64 or 32, to compare with a registration's own `bits`.
constexpr int kOwnBits = static_cast<int>(sizeof(void*) * 8);

#if defined(__linux__)
constexpr const char* kSystemName = "Linux";
#else
constexpr const char* kSystemName = "This system";
#endif

std::string shown(const platform::NativeString& text) { return platform::toUtf8(text).value_or("(not valid text)"); }

}  // namespace

int commandProviders() {
    // An empty optional means there is no registry at all; an empty list means there is one but
    // nothing is registered. Neither is an error, so both return 0.
    const auto providers = platform::registeredProviders();
    if (!providers) {
        std::printf("%s has no J2534 provider registry (%s exists on Windows only).\n"
                    "j2534 loads %s unless --provider names another library (its path, or a folder holding it).\n",
                    kSystemName, platform::kProviderRegistryPath, shown(defaultProviderPath()).c_str());
        return 0;
    }
    if (providers->empty()) {
        std::printf("No J2534 provider is registered under %s, in either registry view.\n",
                    platform::kProviderRegistryPath);
        return 0;
    }
    for (const platform::RegisteredProvider& p : *providers) {
        // The key is shown when a registration has no name, so that it can still be found in the
        // registry. The temporary string lives until printf returns.
        std::printf("%d-bit  %s\n", p.bits,
                    p.name.empty() ? ("(no Name) in key \"" + p.key + "\"").c_str() : p.name.c_str());
        std::printf("        vendor   %s\n", p.vendor.empty() ? "(none)" : p.vendor.c_str());
        std::printf("        library  %s\n", p.library.empty() ? "(no FunctionLibrary)" : shown(p.library).c_str());
        if (!p.bridgedLibrary.empty())
            std::printf("        bridges  %s\n", shown(p.bridgedLibrary).c_str());
    }
    std::printf("This j2534 is %d-bit: --provider \"NAME\" loads a registration by its name, a %d-bit one\n"
                "through the bitness bridge when no %d-bit one has that name.\n",
                kOwnBits, kOwnBits == 64 ? 32 : 64, kOwnBits);
    return 0;
}

std::optional<platform::NativeString> providerFromOption(const std::string& text, std::string& why) {
    const auto providers = platform::registeredProviders();
    if (providers) {
        std::optional<platform::NativeString> otherBits;
        for (const platform::RegisteredProvider& p : *providers) {
            // The name must match exactly, letter case included, and an entry without a library
            // path is passed over since there is nothing to load.
            if (p.name != text || p.library.empty()) continue;
            // A match of our own bitness wins at once; one of the other bitness is only
            // remembered, as a later entry may still fit better.
            if (p.bits == kOwnBits) return p.library;
            otherBits = p.library;
        }
        // Registered for the other bitness only: the bridge reaches it.
        if (otherBits) return otherBits;
    }
    // Passing an error code keeps these checks from throwing; a path that can't be examined then
    // counts as not there.
    std::error_code error;
    const std::filesystem::path path = std::filesystem::path(platform::toNative(text));
    // Tested before exists(), which is true for folders as well: a folder stands for the core
    // provider's file inside it.
    if (std::filesystem::is_directory(path, error)) return (path / kCoreFileName).native();
    if (std::filesystem::exists(path, error)) return platform::toNative(text);
    if (!providers) {
        // A name and a missing path read alike here ("QUARVIS CAN/CAN FD" has a '/'): one answer for both.
        why = std::string("no such file or folder, and ") + kSystemName +
              " has no provider registry to look a name up in: give the path of a J2534 library (--provider "
              "/opt/qvj2534/" + kCoreFileName + ") or of a folder holding " + kCoreFileName;
        return std::nullopt;
    }
    // A registered name may hold '/' or '\\' ("QUARVIS CAN/CAN FD"): what is neither a
    // registration nor an existing file is not loaded as a path.
    why = "no provider is registered under this name, and no such file or folder exists; registered:";
    for (const platform::RegisteredProvider& p : *providers)
        if (!p.name.empty()) why += " \"" + p.name + "\" (" + std::to_string(p.bits) + "-bit)";
    // Each listed name ends in ')', so a text still ending in ':' means that no registration had a
    // name to show.
    if (why.back() == ':') why += " none";
    why += " (j2534 providers lists them)";
    return std::nullopt;
}

}  // namespace qvj::client
