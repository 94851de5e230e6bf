/*
 * Wraps the Win32 module calls: it writes module file names into caller buffers, and holds one
 * library handle that is loaded, asked for symbols and released.
 */
#include "module_paths.h"

#include <windows.h>

namespace qvj::platform {
namespace {

// Clamps because a plain cast keeps only the low 32 bits: a capacity of 0x100000000 would become
// 0.
DWORD capacityOf(size_t capacity) {
    return capacity > MAXDWORD ? MAXDWORD : static_cast<DWORD>(capacity);
}

}  // namespace

// Returns characters written without the NUL; 0 is failure, and a result equal to the capacity
// means the path was cut.
size_t modulePathInto(ModuleHandle module, NativeChar* buffer, size_t capacity) {
    if (capacity == 0) return 0;
    return GetModuleFileNameW(static_cast<HMODULE>(module), buffer, capacityOf(capacity));
}

size_t moduleFileNameAnsiInto(ModuleHandle module, char* buffer, size_t capacity) {
    if (capacity == 0) return 0;
    return GetModuleFileNameA(static_cast<HMODULE>(module), buffer, capacityOf(capacity));
}

bool LoadedModule::load(const NativeChar* path) {
    // Drops the previous library first, so a failed load leaves the object empty.
    release();
    handle_ = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    return handle_ != nullptr;
}

void* LoadedModule::symbol(const char* name) const {
    if (handle_ == nullptr) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

void LoadedModule::release() {
    if (handle_ != nullptr) FreeLibrary(static_cast<HMODULE>(handle_));
    handle_ = nullptr;
}

// Takes no reference, so the answer doesn't keep the module loaded.
bool isModuleResident(const NativeChar* path) { return GetModuleHandleW(path) != nullptr; }

}  // namespace qvj::platform
