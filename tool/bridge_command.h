// --bridge NAME and --unbridge NAME: a provider registered for one bitness
// only, registered for the other through the bridge DLL.
//
// --bridge writes one new key, "<key> (via bridge)", in the registry view
// where NAME is missing: the original's values, with Name "<Name> (via
// bridge)", FunctionLibrary a copy of the bridge DLL of that view's bitness
// made for this registration (two bridged providers in one application are
// two modules), and BridgedFunctionLibrary the original library. --unbridge
// removes such a key and its copy. Keys without BridgedFunctionLibrary, the
// vendors' own, are never written or removed.
#pragma once

#include <string>
#include <vector>

#include "selection_command.h"

namespace qvj::tool {

bool isBridgeCommand(const std::vector<std::u16string>& arguments);

// Runs --bridge NAME or --unbridge NAME (program name first); the exit code.
int runBridgeCommand(const std::vector<std::u16string>& arguments, const SelectionOutput& output);

}  // namespace qvj::tool
