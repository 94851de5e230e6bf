// The program's resources in the thread's user-interface language, looked up
// by language directly (Wine ignores the thread language for resources).
#pragma once

#include <windows.h>

#include <string>

namespace qvj::tool {

// The chosen language, else the system's user-interface language when it is
// one of ours, else English.
LANGID resourceLanguage();
// String `id` of the string table, at most 511 characters; empty when absent.
std::u16string loadResourceString(HINSTANCE module, int id);
// Dialog template `id`; nullptr when absent.
const DLGTEMPLATE* loadDialogTemplate(HINSTANCE module, int id);

}  // namespace qvj::tool
