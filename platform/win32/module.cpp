/*
 * Loads DLLs, finds the one that holds an address, and controls how long it stays. A Module owns
 * one reference to a library, taken by load or pinContaining; release gives it back, and runs on
 * destruction, on move assignment and before a new load. The free functions work on bare handles
 * and addresses, outside that ownership.
 */
#include <windows.h>

#include <vector>

#include "platform.h"

namespace qvj::platform {

Module::Module(Module&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }

Module& Module::operator=(Module&& other) noexcept {
    if (this != &other) {
        release();
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

Module::~Module() { release(); }

void Module::release() {
    if (handle_ != nullptr) FreeLibrary(static_cast<HMODULE>(handle_));
    handle_ = nullptr;
}

// The reference passes to the caller; the destructor no longer frees the library.
ModuleHandle Module::detach() {
    ModuleHandle h = handle_;
    handle_ = nullptr;
    return h;
}

bool Module::load(const NativeString& path, Module& out) {
    out.release();
    // With this flag, the DLL's dependencies are looked for first in its own folder instead of the
    // application's.
    out.handle_ = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    return out.handle_ != nullptr;
}

// Pinned: a library built with a threads runtime of its own (mingw's
// winpthreads in our simulated adapter) takes a thread-storage slot and
// handles on its first use that unloading never gives back, and the process
// runs out of slots after about a thousand loads.
bool Module::loadResident(const NativeString& path, Module& out) {
    if (!load(path, out)) return false;
    HMODULE pinned = nullptr;
    (void)GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN, path.c_str(), &pinned);
    return true;
}

bool Module::load(const NativeString& path, Module& out, std::string& reason) {
    SetLastError(0);
    if (load(path, out)) return true;
    // Read at once, since FormatMessageW below may replace it.
    const DWORD error = GetLastError();
    wchar_t text[512] = {};
    // Inserts are ignored because system messages may hold placeholders such as %1, for which no
    // arguments are given.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                             sizeof text / sizeof text[0], nullptr);
    while (n > 0 && (text[n - 1] == L'\r' || text[n - 1] == L'\n' || text[n - 1] == L' ' || text[n - 1] == L'.')) --n;
    const auto utf8 = toUtf8(NativeString(text, n));
    // The end of the message is trimmed so the number can follow: error 126 reads "The specified
    // module could not be found (error 126)" on an English system.
    reason = (n > 0 && utf8 ? *utf8 : std::string("system error")) + " (error " + std::to_string(error) + ")";
    return false;
}

bool Module::pinContaining(const void* address, Module& out) {
    out.release();
    HMODULE h = nullptr;
    // Without the UNCHANGED_REFCOUNT flag this adds a reference, which release() later gives back.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, static_cast<LPCWSTR>(address), &h))
        return false;
    out.handle_ = h;
    return true;
}

void* Module::symbol(const char* name) const {
    if (handle_ == nullptr) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

ModuleHandle moduleContaining(const void* address) {
    HMODULE h = nullptr;
    // No reference is added, so the handle must not be freed on its account and holds only while
    // something else keeps the module loaded.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &h))
        return nullptr;
    return h;
}

NativeString modulePath(ModuleHandle module) {
    std::vector<wchar_t> buffer(32768);
    const DWORD n = GetModuleFileNameW(static_cast<HMODULE>(module), buffer.data(),
                                       static_cast<DWORD>(buffer.size()));
    // A result as long as the buffer means the path was cut off, so it is dropped rather than
    // returned in part.
    if (n == 0 || n >= buffer.size()) return {};
    return std::wstring(buffer.data(), n);
}

std::string moduleFileNameAnsi(ModuleHandle module) {
    char buffer[260];
    const DWORD n = GetModuleFileNameA(static_cast<HMODULE>(module), buffer, sizeof buffer);
    if (n == 0 || n >= sizeof buffer) return {};
    return std::string(buffer, n);
}

bool keepModuleLoaded(const void* address) {
    HMODULE h = nullptr;
    // A pinned module stays until the process ends, however often FreeLibrary is called.
    return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                              static_cast<LPCWSTR>(address), &h) != 0;
}

void releaseModuleAndExitThread(ModuleHandle module) {
    // For a thread running code of the module itself: after a plain FreeLibrary, the code it
    // returns to could be unmapped. This call frees and exits inside the system and never returns.
    FreeLibraryAndExitThread(static_cast<HMODULE>(module), 0);
}

}  // namespace qvj::platform
