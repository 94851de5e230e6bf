/*
 * Carries out --bridge and --unbridge against the registered J2534 providers. isBridgeCommand
 * decides whether the arguments belong here, and runBridgeCommand hands them to a Command, whose
 * run() parses them, loads the provider list and goes on to add() or remove(). add() checks
 * everything it can before it touches the disk, then writes a copy of the bridge DLL and last the
 * registration that points to it. remove() goes the other way, registration first and file second.
 * Every refusal goes through refuse(), which yields the exit code.
 */
#include "bridge_command.h"

#include <filesystem>
#include <optional>
#include <set>

#include "enumerate_json.h"
#include "provider_registry.h"
#include "route.h"

namespace qvj::tool {
namespace {

constexpr std::u16string_view kBridge = u"--bridge";
constexpr std::u16string_view kUnbridge = u"--unbridge";
// Ends both the new key and its display name, so remove() can match a bridged entry with or
// without it.
constexpr const char* kSuffix = " (via bridge)";
constexpr const char* kBridgedValue = "BridgedFunctionLibrary";

using platform::NativeString;
using platform::RegisteredProvider;

// UTF-8 of an argument (Windows gives UTF-16; POSIX bytes, which have no registry to look in).
std::string utf8(std::u16string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        // A surrogate pair becomes one code point, and ++i below consumes its second half. D83D
        // DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as F0 9F 98 80.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            // The shift binds tighter than the OR: U+00E9 gives C0 | 3 = C3, then 80 | 29 = A9.
            out += char(0xC0 | c >> 6);
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | c >> 12);
            out += char(0x80 | (c >> 6 & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | c >> 18);
            out += char(0x80 | (c >> 12 & 0x3F));
            out += char(0x80 | (c >> 6 & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Text for messages, with "?" for a path that has no UTF-8 form. remove() also tests file names
// through it, and "?" matches neither of its prefixes, so such a file stays.
std::string shown(const NativeString& path) { return platform::toUtf8(path).value_or("?"); }
std::string nameOf(const RegisteredProvider& p) { return p.name.empty() ? p.key : p.name; }

// "-<key>.dll", the key's characters that make a file name kept. Built by
// appending: GCC 12 at -O3 reads `"-" + text` as an overlapping copy.
std::string copySuffix(const std::string& key) {
    // Works byte by byte: "Acme/Link 2" gives "-Acme_Link 2.dll", and a non-ASCII character gives
    // one underscore for each of its UTF-8 bytes.
    std::string out = "-";
    for (const char c : key) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == ' ' || c == '.' || c == '-' || c == '_' || c == '(' || c == ')';
        out += kept ? c : '_';
    }
    out += ".dll";
    return out;
}

// The folder keeps its trailing separator, because paths are built as folder + stem with nothing
// between them.
struct BridgeDll {
    NativeString stem;  // "QVJ2534Bridge" / "QVJ25332Bridge"
    NativeString folder;
};

// The bridge DLL of `bits` beside this program or in the installation's
// folder of that flavour.
std::optional<BridgeDll> findBridgeDll(int bits, std::string& looked) {
    const NativeString stem = platform::toNative(bits == 64 ? "QVJ2534Bridge" : "QVJ25332Bridge");
    const NativeString here = platform::directoryOf(platform::modulePath(nullptr));
    std::vector<NativeString> folders{here};
    if (here.size() > 1) {
        const NativeString parent = platform::directoryOf(here.substr(0, here.size() - 1));
        if (!parent.empty())
            folders.push_back(parent + platform::toNative(bits == 64 ? "x64" : "x86") + here.substr(here.size() - 1));
    }
    for (const NativeString& folder : folders) {
        // With an error code, a folder that cannot be read counts as one without the DLL instead
        // of throwing.
        std::error_code error;
        if (std::filesystem::is_regular_file(std::filesystem::path(folder + stem + platform::toNative(".dll")), error))
            return BridgeDll{stem, folder};
        looked += (looked.empty() ? "" : ", ") + shown(folder);
    }
    return std::nullopt;
}

// Serves one run. add(), remove() and registeredNames() dereference providers_, so run() has to
// fill it before calling them.
class Command {
public:
    explicit Command(const SelectionOutput& output) : output_(output) {}

    // Returns 2 for a malformed command line and kExitFailed when a well-formed one cannot be
    // carried out. The arguments must have passed isBridgeCommand: with neither switch present,
    // unbridge would be empty at the last line.
    int run(const std::vector<std::u16string>& arguments) {
        std::optional<std::string> bridge, unbridge;
        for (size_t i = 1; i < arguments.size(); ++i) {
            const std::u16string& a = arguments[i];
            if (a.rfind(u"--language=", 0) == 0) continue;  // the dialog's; nothing to show here
            if (a != kBridge && a != kUnbridge) return refuse("unknown option \"" + utf8(a) + "\" with --bridge", 2);
            // Whatever follows a switch is taken as the provider's name, even if it looks like an
            // option itself.
            if (i + 1 >= arguments.size()) return refuse(utf8(a) + " needs the name of a registered provider", 2);
            (a == kBridge ? bridge : unbridge) = utf8(arguments[++i]);
        }
        if (bridge && unbridge) return refuse("--bridge and --unbridge go one at a time", 2);
        providers_ = platform::registeredProviders();
        if (!providers_) return refuse("this system has no J2534 provider registry (it is Windows's)", kExitFailed);
        return bridge ? add(*bridge) : remove(*unbridge);
    }

private:
    int refuse(const std::string& text, int exit) {
        (void)output_.errors("QVJ2534Config: " + text + "\n");
        return exit;
    }

    // Starts with a space because callers put it right after "registered:", as in: registered: "A"
    // (32-bit), "B" (64-bit).
    std::string registeredNames() const {
        std::string list;
        for (const RegisteredProvider& p : *providers_)
            list += (list.empty() ? " \"" : ", \"") + nameOf(p) + "\" (" + std::to_string(p.bits) + "-bit)";
        return list.empty() ? " none" : list;
    }

    int add(const std::string& name) {
        // Points into providers_, which must not change while add() runs. Bridged entries are
        // skipped, so a bridge is not built on another bridge.
        std::vector<const RegisteredProvider*> originals;
        std::set<int> views;
        for (const RegisteredProvider& p : *providers_)
            if (p.bridgedLibrary.empty() && (p.name == name || p.key == name)) {
                originals.push_back(&p);
                views.insert(p.bits);
            }
        if (originals.empty())
            return refuse("no provider is registered as \"" + name + "\"; registered:" + registeredNames(),
                          kExitFailed);
        // Bitnesses are collected in a set, so two entries in one view count once and the first of
        // them is used.
        if (views.size() == 2)
            return refuse("\"" + name + "\" is registered for 32- and 64-bit applications already: nothing to bridge",
                          kExitFailed);
        const RegisteredProvider& o = *originals.front();
        const int bits = o.bits == 64 ? 32 : 64;
        const std::string key = o.key + kSuffix;
        // Only a key without a bridged library blocks the name. One left by an earlier --bridge
        // passes, so the command can be repeated.
        for (const RegisteredProvider& p : *providers_)
            if (p.bits == bits && p.key == key && p.bridgedLibrary.empty())
                return refuse("the " + std::to_string(bits) + "-bit view has a key \"" + key +
                                  "\" of another program; it is left alone",
                              kExitFailed);
        // The registry view alone does not prove the library's bitness, so the file itself is
        // examined. An unreadable one gives Unknown, which also differs from the expected machine.
        const bridge::Machine machine = bridge::libraryMachine(o.library);
        const bridge::Machine expected = o.bits == 64 ? bridge::Machine::X64 : bridge::Machine::X86;
        if (machine != expected)
            return refuse("\"" + name + "\" names " + shown(o.library) + ", which is not a " +
                              bridge::machineName(expected) + " library" +
                              (machine == bridge::Machine::Unknown ? " (it cannot be read)" : ""),
                          kExitFailed);
        std::string looked;
        // The DLL has the new bitness, since applications of that view load it, while findHost
        // below gets the machine of the original library.
        const auto dll = findBridgeDll(bits, looked);
        if (!dll)
            return refuse("the " + std::to_string(bits) + "-bit bridge DLL is not in " + looked +
                              ": install QUARVIS J2534 again",
                          kExitFailed);
        NativeString host;
        std::string why;
        if (!bridge::findHost(machine, dll->folder, o.library, host, why)) return refuse(why, kExitFailed);

        // Built from the original key, without the suffix: key "Acme" bridged for 64-bit
        // applications gives QVJ2534Bridge-Acme.dll. remove() recognises its files by this stem
        // and hyphen.
        const NativeString copy =
            dll->folder + dll->stem + platform::toNative(copySuffix(o.key));
        // A copy of an earlier --bridge goes first (the C++ runtime of mingw
        // cannot copy over a file); one a running application holds stays.
        std::error_code error;
        // Removing a file that does not exist sets no error, so a first --bridge goes on to the
        // copy. If the removal fails, the copy is skipped and that error is the one reported.
        std::filesystem::remove(std::filesystem::path(copy), error);
        if (!error)
            std::filesystem::copy_file(std::filesystem::path(dll->folder + dll->stem + platform::toNative(".dll")),
                                       std::filesystem::path(copy), error);
        if (error)
            return refuse("cannot write " + shown(copy) + ": " + error.message() +
                              " (an application that uses it has to end first)",
                          kExitFailed);
        const std::string bridgedName = nameOf(o) + kSuffix;
        if (!platform::copyRegistration(o.bits, o.key, bits, key,
                                        {{"Name", platform::toNative(bridgedName)},
                                         {"FunctionLibrary", copy},
                                         {kBridgedValue, o.library}},
                                        why)) {
            // Without a registration nothing refers to the copy, so it is taken away again.
            std::filesystem::remove(std::filesystem::path(copy), error);
            return refuse(why, kExitFailed);
        }
        return output_.out("registered \"" + bridgedName + "\" for " + std::to_string(bits) +
                           "-bit applications: " + shown(copy) + " forwards to " + shown(o.library) + " through " +
                           shown(host) + "\n")
                   ? kExitOk
                   : kExitFailed;
    }

    // Accepts the original name or key as well as the bridged form: both "Acme" and "Acme (via
    // bridge)" find the key "Acme (via bridge)".
    int remove(const std::string& name) {
        std::string removed;
        for (const RegisteredProvider& p : *providers_) {
            if (p.bridgedLibrary.empty() || (p.name != name && p.key != name && p.name != name + kSuffix &&
                                             p.key != name + kSuffix))
                continue;
            std::string why;
            // The registration goes before the file, so a refusal here leaves the DLL it names in
            // place.
            if (!platform::deleteRegistration(p.bits, p.key, why)) return refuse(why, kExitFailed);
            // Only a copy this program made goes with it.
            const std::string file = shown(std::filesystem::path(p.library).filename().native());
            std::string copy = " (" + std::to_string(p.bits) + "-bit)";
            // The hyphen matters: the shared QVJ2534Bridge.dll matches neither prefix and is kept.
            if (file.rfind("QVJ2534Bridge-", 0) == 0 || file.rfind("QVJ25332Bridge-", 0) == 0) {
                std::error_code error;
                std::filesystem::remove(std::filesystem::path(p.library), error);
                copy += error ? "; its copy " + shown(p.library) + " stays: " + error.message()
                              : " and " + shown(p.library);
            }
            removed += "removed \"" + nameOf(p) + "\"" + copy + "\n";
        }
        // Each match either adds a line or returns, so empty text means that nothing matched.
        if (removed.empty())
            return refuse("no provider is registered as \"" + name + "\" through the bridge; registered:" +
                              registeredNames(),
                          kExitFailed);
        return output_.out(removed) ? kExitOk : kExitFailed;
    }

    const SelectionOutput& output_;
    std::optional<std::vector<RegisteredProvider>> providers_;
};

}  // namespace

// The scan runs to the end even after a match, because a later --help still overrides it.
bool isBridgeCommand(const std::vector<std::u16string>& arguments) {
    bool bridge = false;
    for (size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == u"--help") return false;  // the help tells about it
        if (arguments[i] == kBridge || arguments[i] == kUnbridge) bridge = true;
    }
    return bridge;
}

int runBridgeCommand(const std::vector<std::u16string>& arguments, const SelectionOutput& output) {
    Command command(output);
    return command.run(arguments);
}

}  // namespace qvj::tool
