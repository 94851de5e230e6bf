/*
 * Tells from a library's header bytes which processor it was built for, and decides whether it can
 * be loaded here or must go through a host program. chooseRoute drives the rest: libraryMachine
 * gives the machine, the mode settles whether to bridge, and findHost looks on disk for the name
 * hostFileName returns. Nothing is remembered between calls, so each decision reads the disk
 * again. Folder strings are expected to end in their separator, because file names are appended to
 * them directly.
 */
#include "route.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

namespace qvj::bridge {
namespace {

// Builds the value from the highest byte down, so neither this machine's byte order nor the
// alignment of `p` matters. The bytes 64 86 give 0x86 first, then 0x8664. `bytes` may be at most
// 4, or high bits are shifted out.
uint32_t little(const unsigned char* p, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

Machine fromPe(uint32_t machine) {
    switch (machine) {
        case 0x014C: return Machine::X86;
        case 0x8664: return Machine::X64;
        default: return Machine::Other;
    }
}

Machine fromElf(uint32_t machine) {
    switch (machine) {
        case 3: return Machine::X86;
        case 62: return Machine::X64;
        default: return Machine::Other;
    }
}

std::string shown(const platform::NativeString& path) { return platform::toUtf8(path).value_or("?"); }

// The error_code overload keeps a missing or inaccessible path from throwing; it simply counts as
// no file.
bool isFile(const platform::NativeString& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(std::filesystem::path(path), error);
}

// The folder of the module running this code: the program, or the bridge DLL.
platform::NativeString ownFolder() {
    // The function's own address identifies the module, so inside a DLL this gives the DLL's
    // folder and not the program's.
    return platform::directoryOf(platform::modulePath(platform::moduleContaining(reinterpret_cast<const void*>(&ownFolder))));
}

}  // namespace

std::optional<Mode> parseMode(std::string_view text) {
    if (text == "auto") return Mode::Auto;
    if (text == "always") return Mode::Always;
    if (text == "never") return Mode::Never;
    return std::nullopt;
}

const char* modeName(Mode mode) {
    switch (mode) {
        case Mode::Always: return "always";
        case Mode::Never: return "never";
        default: return "auto";
    }
}

Machine libraryMachine(const platform::NativeString& path) {
    std::ifstream file(std::filesystem::path(path), std::ios::binary);
    unsigned char head[64] = {};
    // A file shorter than 64 bytes ends as Unknown. The 64 bytes cover both fields read below: the
    // ELF machine at offset 18 and the PE header's offset at 0x3C to 0x3F.
    if (!file.read(reinterpret_cast<char*>(head), sizeof head)) return Machine::Unknown;
    if (head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F')
        return head[5] == 1 ? fromElf(little(head + 18, 2)) : Machine::Unknown;  // little-endian only
    if (head[0] != 'M' || head[1] != 'Z') return Machine::Unknown;
    unsigned char pe[6] = {};
    // The offset comes from the file itself, so a wrong one must end in a failed seek, a failed
    // read or a signature mismatch. The six bytes are the signature and the two-byte machine field
    // after it.
    if (!file.seekg(little(head + 0x3C, 4)) || !file.read(reinterpret_cast<char*>(pe), sizeof pe) || pe[0] != 'P' ||
        pe[1] != 'E' || pe[2] != 0 || pe[3] != 0)
        return Machine::Unknown;
    return fromPe(little(pe + 4, 2));
}

Machine ownMachine() {
#if defined(__x86_64__)
    return Machine::X64;
#elif defined(__i386__)
    return Machine::X86;
#else
    return Machine::Other;
#endif
}

const char* machineName(Machine machine) {
    switch (machine) {
        case Machine::X86: return "32-bit x86";
        case Machine::X64: return "64-bit x86-64";
        case Machine::Other: return "another machine's";
        default: return "an unknown machine's";
    }
}

platform::NativeString hostFileName(Machine machine) {
#if defined(_WIN32)
    if (machine == Machine::X64) return L"QVJ2534BridgeHost.exe";
    if (machine == Machine::X86) return L"QVJ25332BridgeHost.exe";
    return {};
#else
    return machine == ownMachine() ? "QVJ2534BridgeHost" : "";
#endif
}

bool findHost(Machine served, const platform::NativeString& folder, const platform::NativeString& library,
              platform::NativeString& host, std::string& error) {
    const platform::NativeString file = hostFileName(served);
    if (file.empty()) {
        error = shown(library) + " is a " + machineName(served) + " library, and no bridge host serves those here";
        return false;
    }
    std::vector<platform::NativeString> folders{folder};
    if (folder.size() > 1) {
        // The installation keeps each flavour in a folder of its own: x64\ beside x86\.
        const platform::NativeString parent = platform::directoryOf(folder.substr(0, folder.size() - 1));
        if (!parent.empty())
            folders.push_back(parent + platform::toNative(served == Machine::X86 ? "x86" : "x64") +
                              folder.substr(folder.size() - 1));
    }
    folders.push_back(platform::directoryOf(library));
    std::string looked;
    for (const platform::NativeString& f : folders) {
        // An empty entry would turn the test into a relative name, looked up in the current
        // directory.
        if (f.empty()) continue;
        if (isFile(f + file)) {
            host = f + file;
            return true;
        }
        looked += (looked.empty() ? "" : ", ") + shown(f);
    }
    error = "no bridge host for " + std::string(machineName(served)) + " libraries: " + shown(file) + " is not in " +
            looked;
    return false;
}

// When no bridge is used this returns true without checking that the library can load, even under
// Never with a foreign machine, and leaves route.host as it was. After a false return
// route.bridged is still true but no host was set, so the result must be checked first.
bool chooseRoute(Mode mode, const platform::NativeString& library, Route& route, std::string& error) {
    const Machine own = ownMachine();
    route.machine = libraryMachine(library);
    route.bridged = mode == Mode::Always || (mode == Mode::Auto && route.machine != Machine::Unknown &&
                                             route.machine != own);
    if (!route.bridged) return true;
    // Unknown gets this far only under Always; it is then served by a host of this process's own
    // machine.
    const Machine served = route.machine == Machine::Unknown ? own : route.machine;
    return findHost(served, ownFolder(), library, route.host, error);
}

}  // namespace qvj::bridge
