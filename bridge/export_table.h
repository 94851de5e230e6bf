// The fourteen exports of a J2534 library as function pointers, and binding
// them from a loaded module: what an application, the bridge's host and the
// client's forwarding table have in common.
#pragma once

#include <string>

#include "j2534/j2534.h"
#include "platform.h"

namespace qvj::bridge {

using ExportTable = j2534::ExportTable;

// Binds all fourteen from `module`; false with `error` naming the missing
// export and `shown` (the library's path as the user knows it).
[[nodiscard]] bool bindExports(const platform::Module& module, const std::string& shown, ExportTable& out,
                               std::string& error);

}  // namespace qvj::bridge
