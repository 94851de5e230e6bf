// A J2534 library loaded at run time by path, as an application loads one:
// into this process, or through the bitness bridge when it was built for the
// other bitness (or the bridge is asked for). Either way the fourteen calls
// are the members of ExportTable.
#pragma once

#include <string>

#include "export_table.h"
#include "forwarder.h"
#include "j2534/j2534.h"
#include "platform.h"
#include "route.h"

namespace qvj::client {

struct J2534Library : bridge::ExportTable {
    platform::Module module;  // loaded into this process
    bridge::Lease bridge;     // reached through the bridge

    // Loads the library and binds all fourteen exports; `error` says what
    // failed. `mode` chooses the bridge: on its own when the library was
    // built for another machine (auto), always, or never.
    [[nodiscard]] bool load(const platform::NativeString& path, std::string& error,
                            bridge::Mode mode = bridge::Mode::Auto);
    bool loaded() const { return PassThruOpen != nullptr; }
    bool bridged() const { return static_cast<bool>(bridge); }
    std::string lastError() const;
};

// File name of the core provider in the build's output folder.
#if defined(_WIN64)
inline constexpr const char* kCoreFileName = "QVJ2534.dll";
#elif defined(_WIN32)
inline constexpr const char* kCoreFileName = "QVJ25332.dll";
#else
inline constexpr const char* kCoreFileName = "QVJ2534.so";
#endif

// The provider next to the running program.
platform::NativeString defaultProviderPath();

// A path as messages show it.
std::string shownPath(const platform::NativeString& path);

// Name of a J2534 status code ("ERR_TIMEOUT").
const char* statusName(uint32_t status);

}  // namespace qvj::client
