/*
 * Finds the module that holds a return address, cuts its path down to the file name and compares
 * that with the backend's name.
 */
#include "inca_backend.h"

#include <cstddef>

#include "module_paths.h"
#include "platform.h"

namespace qvj::endpoint {
namespace {

constexpr size_t kAnsiPathCapacity = 260;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(const char* a, size_t length, const char* b) {
    size_t i = 0;
    for (; i < length && b[i] != '\0'; ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    // Both must end together: a name that is only the beginning of the other is no match.
    return i == length && b[i] == '\0';
}

}  // namespace

bool isIncaBackendCaller(const void* returnAddress) {
    const platform::ModuleHandle module = platform::moduleContaining(returnAddress);
    if (module == nullptr) return false;
    char path[kAnsiPathCapacity];
    const size_t length = platform::moduleFileNameAnsiInto(module, path, sizeof path);
    // A length that fills the buffer may mean a cut path, so it counts as no match.
    if (length < 1 || length >= kAnsiPathCapacity) return false;
    size_t name = length;
    while (name > 0 && path[name - 1] != '\\' && path[name - 1] != '/') --name;
    return equalsIgnoringCase(path + name, length - name, kIncaBackendModule);
}

}  // namespace qvj::endpoint
