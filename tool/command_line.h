// The program entry's decisions: which mode the command line asks for, and
// running it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvj::tool {

inline constexpr std::u16string_view kSwitchEnumerate = u"--enumerate-json";

// The arguments as the system split them, program name first; nullopt when
// the command line could not be split.
using Arguments = std::optional<std::vector<std::u16string>>;

enum class ProgramMode { Dialog, EnumerateJson, EnumerateWithOthers, Selection, Bridge, Unparseable };

ProgramMode chooseMode(const Arguments& arguments);

struct EntryActions {
    std::function<int()> enumerate;                       // runEnumerateJson
    std::function<int(std::u16string_view tail)> dialog;  // the dialog mode; its exit code
    std::function<bool(std::string_view)> write;          // standard output
    // --select / --show / --help (selection_command.h); without it they open the dialog.
    std::function<int(const std::vector<std::u16string>&)> selection = {};
    // --bridge / --unbridge (bridge_command.h); without it they open the dialog.
    std::function<int(const std::vector<std::u16string>&)> bridge = {};
};

// Runs the mode the command line asks for and returns the exit code.
int runProgram(const Arguments& arguments, std::u16string_view tail, const EntryActions& actions);

}  // namespace qvj::tool
