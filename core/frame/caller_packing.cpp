/*
 * Decides from the file name of the calling module whether its structure packing fits this build.
 * The return address leads to a module, the module to its path, and the bare name is compared with
 * one known backend. A caller that cannot be identified is accepted.
 */
#include "caller_packing.h"

#include <cstdio>
#include <string>

#include "flavour.h"
#include "platform.h"
#include "trace.h"

namespace qvj {
namespace {

// Accepts both separators and cuts after the last one; a path without any is returned whole. The
// result points into the argument, which must outlive it.
std::string_view baseName(std::string_view path) {
    const size_t cut = path.find_last_of("\\/");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // Folds A to Z only, so the result does not depend on the locale; other bytes must match
        // exactly.
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

bool packingMatchesModuleName(std::string_view fileName) {
    if constexpr (kFlavour32) {
        return true;  // the 32-bit layouts agree
    } else {
        return !equalsIgnoringCase(baseName(fileName), kIncaBackendModule);
    }
}

bool callerPackingMatches(const void* callerAddress, const char* stepName) {
    const platform::ModuleHandle module = platform::moduleContaining(callerAddress);
    if (module == nullptr) return true;
    const std::string path = platform::moduleFileNameAnsi(module);
    if (path.empty()) return true;
    const std::string_view name = baseName(path);
    // Uses up one of the shared trace lines, and only once a module name is known.
    if (takeTraceLine()) {
        char line[512] = {};
        std::snprintf(line, sizeof line, "QVJ2534 pid=%lu %s caller=%.*s packing=%u\n",
                      static_cast<unsigned long>(platform::processId()), stepName, static_cast<int>(name.size()),
                      name.data(), 1u);
        platform::debugOutput(line);
    }
    return packingMatchesModuleName(name);
}

}  // namespace qvj
