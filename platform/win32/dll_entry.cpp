#include <windows.h>

#include "dll_entry.h"

// Nothing happens on attach but in 32-bit builds (below). On detach, a null
// reserved argument means an explicit FreeLibrary; at process termination
// nothing is released.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
#if !defined(_WIN64)
    // The 32-bit runtime registers the library's DWARF unwind tables at every
    // load and keeps two handles for it that no unload gives back, so a
    // process loading and freeing the provider again and again (as it lists
    // providers) would run out of handles. Once loaded, the library stays.
    if (reason == DLL_PROCESS_ATTACH) {
        HMODULE self = nullptr;
        (void)GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                                 reinterpret_cast<LPCWSTR>(&DllMain), &self);
    }
#endif
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) qvj::platform::onLibraryUnload();
    return TRUE;
}
