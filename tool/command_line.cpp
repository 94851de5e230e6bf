/*
 * Turns the split command line into one mode and calls the matching action. chooseMode decides
 * without side effects, and runProgram acts on the result, falling back to the dialog when a
 * mode's optional action is not set.
 */
#include "command_line.h"

#include "bridge_command.h"
#include "enumerate_json.h"
#include "json_output.h"
#include "selection_command.h"

namespace qvj::tool {

ProgramMode chooseMode(const Arguments& arguments) {
    if (!arguments) return ProgramMode::Unparseable;
    bool enumerate = false;
    for (size_t i = 1; i < arguments->size(); ++i)
        if ((*arguments)[i] == kSwitchEnumerate) enumerate = true;
    // Precedence is enumeration, then bridge, then selection, then the dialog.
    if (!enumerate && isBridgeCommand(*arguments)) return ProgramMode::Bridge;
    if (!enumerate) return isSelectionCommand(*arguments) ? ProgramMode::Selection : ProgramMode::Dialog;
    // Two arguments are the program name and the switch itself; anything more makes it an error.
    return arguments->size() == 2 ? ProgramMode::EnumerateJson : ProgramMode::EnumerateWithOthers;
}

int runProgram(const Arguments& arguments, std::u16string_view tail, const EntryActions& actions) {
    switch (chooseMode(arguments)) {
        case ProgramMode::Unparseable:
            (void)actions.write(errorMessageObject(kTextCannotParse));
            return kExitFailed;
        case ProgramMode::EnumerateWithOthers:
            (void)actions.write(errorMessageObject(kTextEnumerateAlone));
            return kExitFailed;
        case ProgramMode::EnumerateJson:
            return actions.enumerate();
        case ProgramMode::Selection:
            // Dereferencing is sound here, as chooseMode gives this mode only for arguments that
            // exist.
            if (actions.selection) return actions.selection(*arguments);
            break;
        case ProgramMode::Bridge:
            if (actions.bridge) return actions.bridge(*arguments);
            break;
        case ProgramMode::Dialog:
            break;
    }
    return actions.dialog(tail);
}

}  // namespace qvj::tool
