// The library entry point of a Windows DLL built with platform/win32/dll_entry.cpp
// calls this on an explicit unload (not at process termination).
#pragma once

namespace qvj::platform {

void onLibraryUnload();

}  // namespace qvj::platform
