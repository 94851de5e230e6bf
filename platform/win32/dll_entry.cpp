#include <windows.h>

#include "dll_entry.h"

// Nothing happens on attach. On detach, a null reserved argument means an
// explicit FreeLibrary; at process termination nothing is released.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) qvj::platform::onLibraryUnload();
    return TRUE;
}
