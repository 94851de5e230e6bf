// Module services that work in buffers the caller provides, for code that
// must not allocate (the endpoint binds the core on every call).
#pragma once

#include <cstddef>

#include "platform.h"

namespace qvj::platform {

// Full file name of `module` into `buffer`, NUL-terminated. Returns its length,
// 0 on failure, and `capacity` when the name does not fit (as the Windows call
// reports a cut name).
size_t modulePathInto(ModuleHandle module, NativeChar* buffer, size_t capacity);
// The same in the ANSI code page (bytes on POSIX).
size_t moduleFileNameAnsiInto(ModuleHandle module, char* buffer, size_t capacity);

// A counted reference on a module loaded by full path (Windows: altered search
// path, so the module's own folder is searched for its dependencies).
class LoadedModule {
  public:
    LoadedModule() = default;
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;
    ~LoadedModule() { release(); }

    [[nodiscard]] bool load(const NativeChar* path);
    void* symbol(const char* name) const;
    explicit operator bool() const { return handle_ != nullptr; }
    void release();

  private:
    ModuleHandle handle_ = nullptr;
};

// Tests: whether a module of that full path is loaded now (takes no reference).
bool isModuleResident(const NativeChar* path);

}  // namespace qvj::platform
