// The dialog's Save without the dialog, for scripted set-ups and for systems
// without it: --select, --termination, --sample-points, --show and --help.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "enumerate_json.h"

namespace qvj::tool {

// True when an argument after the program name is one of the command-line
// switches (the dialog mode ignores everything else).
bool isSelectionCommand(const std::vector<std::u16string>& arguments);

struct SelectionOutput {
    OutputWriter out;     // results and help
    OutputWriter errors;  // refusals and warnings
};

// Runs the command line (program name first) and returns the exit code:
// kExitOk, or kExitFailed with a message for every refusal.
int runSelectionCommand(const std::vector<std::u16string>& arguments, const NativeLoader& load,
                        const SelectionOutput& output);

}  // namespace qvj::tool
