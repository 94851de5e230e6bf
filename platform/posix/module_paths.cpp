/*
 * Writes module paths into buffers of the caller and holds libraries open through LoadedModule,
 * whose handle is closed on release or before the next load. Both path functions end in copyInto,
 * so they share its convention: 0 means no path, a result equal to the capacity means a cut one.
 */
#include "module_paths.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <cstring>

namespace qvj::platform {
namespace {

size_t copyInto(const char* text, size_t length, char* buffer, size_t capacity) {
    if (capacity == 0) return 0;
    // The terminator needs a place too. With capacity 8, a text of 7 fits and returns 7; a text of
    // 10 leaves 7 characters and returns 8.
    if (length >= capacity) {
        std::memcpy(buffer, text, capacity - 1);
        buffer[capacity - 1] = '\0';
        return capacity;
    }
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
    return length;
}

}  // namespace

size_t modulePathInto(ModuleHandle module, NativeChar* buffer, size_t capacity) {
    char resolved[PATH_MAX];
    if (module == nullptr) {
        const ssize_t n = ::readlink("/proc/self/exe", resolved, sizeof resolved);
        // A completely filled buffer may hold a cut path, so it counts as failure.
        if (n <= 0 || static_cast<size_t>(n) >= sizeof resolved) return 0;
        return copyInto(resolved, static_cast<size_t>(n), buffer, capacity);
    }
    Dl_info info{};
    if (::dladdr(module, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == '\0')
        return 0;
    const char* path = info.dli_fname;
    // A library opened by a relative path keeps that path; the folder has to be absolute.
    if (path[0] != '/' && ::realpath(path, resolved) != nullptr) path = resolved;
    return copyInto(path, std::strlen(path), buffer, capacity);
}

size_t moduleFileNameAnsiInto(ModuleHandle module, char* buffer, size_t capacity) {
    return modulePathInto(module, buffer, capacity);
}

bool LoadedModule::load(const NativeChar* path) {
    release();
    handle_ = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    return handle_ != nullptr;
}

void* LoadedModule::symbol(const char* name) const {
    // The null check matters: glibc takes a null handle as RTLD_DEFAULT and would search the
    // global scope.
    return handle_ != nullptr ? ::dlsym(handle_, name) : nullptr;
}

void LoadedModule::release() {
    if (handle_ != nullptr) ::dlclose(handle_);
    handle_ = nullptr;
}

bool isModuleResident(const NativeChar* path) {
    // A successful probe adds a reference, which has to be closed again or the library could not
    // be unloaded later.
    void* handle = ::dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    ::dlclose(handle);
    return true;
}

}  // namespace qvj::platform
