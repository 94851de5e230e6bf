// Which way a J2534 library is reached: loaded into this process, or through
// a bridge host when it was built for another machine (a 32-bit DLL in a
// 64-bit program) or the caller asks for a process of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform.h"

namespace qvj::bridge {

enum class Mode { Auto, Always, Never };

// "auto", "always", "never".
std::optional<Mode> parseMode(std::string_view text);
const char* modeName(Mode mode);

enum class Machine { Unknown, X86, X64, Other };

// The machine a library was built for, from its PE or ELF header; Unknown
// when the file cannot be read or is neither.
Machine libraryMachine(const platform::NativeString& path);
Machine ownMachine();
const char* machineName(Machine machine);  // "32-bit x86", "64-bit x86-64" ...

// The host program's file name for libraries of `machine`; empty when none is built for it.
platform::NativeString hostFileName(Machine machine);

// The host program for libraries of `served` as a bridge module in `folder`
// finds it: in that folder, in the installation's folder of the served
// flavour beside it (..\x86\, ..\x64\), or beside `library`. False with
// `error` naming where it looked.
[[nodiscard]] bool findHost(Machine served, const platform::NativeString& folder, const platform::NativeString& library,
                            platform::NativeString& host, std::string& error);

struct Route {
    bool bridged = false;
    platform::NativeString host;  // the host program, when bridged
    Machine machine = Machine::Unknown;
};

// Decides the route for `library` under `mode`, finding the host program
// when it is bridged: beside this module, in the installation's folder of
// the library's flavour (..\x86, ..\x64), beside the library. False with
// `error` when the library needs a bridge and none can serve it.
[[nodiscard]] bool chooseRoute(Mode mode, const platform::NativeString& library, Route& route, std::string& error);

}  // namespace qvj::bridge
