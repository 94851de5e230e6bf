/*
 * Opens and closes shared libraries through the dynamic loader, and finds which loaded module
 * holds an address and where its file lies. A Module owns one dlopen reference: a move hands it
 * over, detach leaves it to the caller, and release or the destructor gives it back. The loading
 * functions empty their target first, so a failed load leaves it without a module. The path
 * functions look their handle up as an address, such as the load base from moduleContaining, and
 * take null for the running program.
 */
#include <dlfcn.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform.h"

namespace qvj::platform {
namespace {

// Falls back to the path as given when it cannot be resolved, for instance because the file has
// been removed; null becomes an empty string.
std::string absolute(const char* path) {
    char resolved[PATH_MAX];
    if (path != nullptr && ::realpath(path, resolved) != nullptr) return resolved;
    return path != nullptr ? path : "";
}

}  // namespace

Module::Module(Module&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }

Module& Module::operator=(Module&& other) noexcept {
    // Without this check a self-move would close the handle and then lose it.
    if (this != &other) {
        release();
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

Module::~Module() { release(); }

void Module::release() {
    if (handle_ != nullptr) ::dlclose(handle_);
    handle_ = nullptr;
}

ModuleHandle Module::detach() {
    ModuleHandle h = handle_;
    handle_ = nullptr;
    return h;
}

bool Module::load(const NativeString& path, Module& out) {
    out.release();
    out.handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    return out.handle_ != nullptr;
}

bool Module::loadResident(const NativeString& path, Module& out) {
    out.release();
    // RTLD_NODELETE keeps the library mapped even after release has closed this handle.
    out.handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    return out.handle_ != nullptr;
}

bool Module::load(const NativeString& path, Module& out, std::string& reason) {
    (void)::dlerror();
    // The loader's error text was cleared before this call, so what is read after a failure
    // belongs to it. On success reason stays untouched.
    if (load(path, out)) return true;
    const char* text = ::dlerror();
    reason = text != nullptr ? text : "unknown reason";
    return false;
}

bool Module::pinContaining(const void* address, Module& out) {
    out.release();
    Dl_info info{};
    if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return false;
    // RTLD_NOLOAD opens nothing new: it yields a handle, and with it one more reference, only if
    // the library is already loaded.
    out.handle_ = ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    return out.handle_ != nullptr;
}

void* Module::symbol(const char* name) const {
    return handle_ != nullptr ? ::dlsym(handle_, name) : nullptr;
}

ModuleHandle moduleContaining(const void* address) {
    Dl_info info{};
    if (::dladdr(address, &info) == 0) return nullptr;
    return info.dli_fbase;
}

NativeString modulePath(ModuleHandle module) {
    std::string path;
    if (module == nullptr) {
        char buffer[PATH_MAX];
        // readlink writes no terminator, so the path is built from the returned length.
        const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
        if (n > 0) path.assign(buffer, static_cast<size_t>(n));
    } else {
        Dl_info info{};
        if (::dladdr(module, &info) != 0) {
            // For the main program the loader reports argv[0], which may be a bare name found on PATH.
            if (info.dli_fname != nullptr && program_invocation_name != nullptr &&
                std::strcmp(info.dli_fname, program_invocation_name) == 0)
                return modulePath(nullptr);
            path = absolute(info.dli_fname);
        }
    }
    return path.size() >= 32768 ? std::string() : path;
}

std::string moduleFileNameAnsi(ModuleHandle module) {
    std::string path = modulePath(module);
    // A path too long is not cut: 259 bytes pass, 260 give an empty string.
    return path.size() >= 260 ? std::string() : path;
}

bool keepModuleLoaded(const void*) { return true; }  // the core is linked nodelete

void releaseModuleAndExitThread(ModuleHandle module) {
    if (module != nullptr) ::dlclose(module);
    ::pthread_exit(nullptr);
}

}  // namespace qvj::platform
