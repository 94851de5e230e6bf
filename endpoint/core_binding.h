// The core library beside the endpoint, bound afresh for every forwarded call
// and released after it: the endpoint keeps no binding between calls.
#pragma once

#include <cstddef>

#include "j2534/j2534.h"
#include "module_paths.h"
#include "platform.h"

namespace qvj::endpoint {

#if defined(_WIN32)
inline constexpr platform::NativeChar kCoreFileName[] = L"QVJ2534.dll";
#else
inline constexpr platform::NativeChar kCoreFileName[] = "QVJ2534.so";
#endif
inline constexpr size_t kCoreFileNameLength = sizeof kCoreFileName / sizeof kCoreFileName[0] - 1;
// Room for a module's full file name, as the system's own limit.
inline constexpr size_t kModulePathCapacity = 32768;

inline constexpr const char* kTextNoEntryModule = "Cannot locate the endpoint entry module";
inline constexpr const char* kTextNoEntryDirectory = "Cannot locate the endpoint entry directory";
inline constexpr const char* kTextCannotLoadCore =
    "Cannot load the matching J2534 core beside this endpoint entry";
inline constexpr const char* kTextCoreMissingExport = "The J2534 core is missing a standard export";
inline constexpr const char* kTextNoCoreDetail = "The J2534 core could not return its error detail";

// The core's module reference and its fourteen exports. Unusable while the
// module is empty; the reference goes with the object.
struct CoreBinding : j2534::ExportTable {
    platform::LoadedModule module;
};

// Loads the core from the endpoint's own folder and resolves its exports.
// False with the thread's text set and `binding` empty when anything fails.
[[nodiscard]] bool bindCore(CoreBinding& binding);

// Replaces the file name of the `length` characters of `path` (everything
// after the last "\" or "/") with the core's. False when that does not fit
// in `capacity` characters with the terminator.
[[nodiscard]] bool composeCorePath(platform::NativeChar* path, size_t length, size_t capacity);

// After a failed call: the core's detail text, fetched on this thread, becomes
// the endpoint's.
void takeCoreErrorText(const CoreBinding& binding);

}  // namespace qvj::endpoint
