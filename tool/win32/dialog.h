// The Windows configuration dialog.
#pragma once

#include <string_view>

namespace qvj::tool {

// The dialog mode of the program entry: language, common controls, the modal
// dialog and the binding's unload afterwards. Returns the exit code.
int runConfigDialog(std::u16string_view tail);

}  // namespace qvj::tool
