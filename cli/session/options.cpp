/*
 * Turns the command line into an Options object and checks each value's form as it is read.
 * parseArguments walks the arguments, sets plain switches itself and hands options with a value to
 * takeValue; what is not an option is collected in order as the command and its arguments.
 * Throughout, -1 means go on and a non-negative result is an exit code, which usageError supplies
 * as 2 after printing the reason. Port indexes stay as text here, because turning them into a
 * channel UID needs the list of connected ports.
 */
#include "options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "frames.h"
#include "j2534_library.h"
#include "providers.h"
#include "channel_info.h"

namespace qvj::client {
namespace {

constexpr std::string_view kOpenPrefix = "J2534-2:";
constexpr uint32_t kMaxLatencyUs = 1000000;
constexpr uint32_t kMaxKeySeconds = 3600;

// Options that take a value, as "--name VALUE" or "--name=VALUE".
bool takesValue(const std::string& name) {
    // Each name here needs a branch in takeValue: one without it would fall into the last else
    // there and be stored as txDataLength.
    static const char* const kNames[] = {"--provider", "--device", "--protocol", "--seconds", "--format",
                                         "--filter",   "--output", "--interface", "--listen", "--baud",
                                         "--timeout",  "--every",  "--count",    "--bs",      "--stmin",
                                         "--txdl",     "--latency", "--data-rate", "--address", "--skip",    "--level",
                                         "--key-command", "--key-algorithm", "--key-timeout",
                                         "--bridge"};
    for (const char* n : kNames)
        if (name == n) return true;
    return false;
}

// Changes only a to f, so other characters reach the UID check as they were typed.
std::string upperHex(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// One option with its value; -1 to go on, otherwise the exit code.
int takeValue(const std::string& name, const std::string& value, Options& o) {
    // Stores the number and returns -1, or reports the error and returns its exit code, so a
    // branch can return the result directly.
    const auto numberOption = [&](uint32_t& out) {
        const auto v = number(value);
        if (!v) return usageError(name + " takes a whole number, not \"" + value + "\"");
        out = *v;
        return -1;
    };
    // numberOption writes a plain uint32_t; options kept as std::optional go through this first
    // and stay unset when the text is bad.
    uint32_t scratch = 0;
    if (name == "--provider") {
        std::string why;
        const auto path = providerFromOption(value, why);
        if (!path) return usageError("--provider " + value + ": " + why);
        o.provider = *path;
    } else if (name == "--bridge") {
        const auto mode = bridge::parseMode(value);
        if (!mode) return usageError("--bridge takes auto, always or never, not \"" + value + "\"");
        o.bridge = *mode;
    } else if (name == "--device" || name == "--listen") {
        // Either form is accepted, but the text is stored unchanged; resolveDevices later
        // upper-cases a UID or replaces an index.
        if (!isPortIndex(value) && !deviceNameForOpen(value))
            return usageError(name + " \"" + value +
                              "\" is neither a port index nor a channel UID (24 hex digits, ':', the port "
                              "number, e.g. 51560A1C000123456789ABCD:1); j2534 ports lists both");
        (name == "--device" ? o.device : o.listen) = value;
        // Kept apart from the text because an empty device name stands for the saved selection,
        // and portOpenedBy asks whether one was given.
        if (name == "--device") o.deviceGiven = true;
    } else if (name == "--protocol") {
        const auto p = protocolId(value);
        if (!p) return usageError("unknown protocol \"" + value + "\"; expected one of: " + protocolNames());
        o.protocol = *p;
        o.protocolGiven = true;
    } else if (name == "--seconds") {
        char* end = nullptr;
        o.seconds = std::strtod(value.c_str(), &end);
        // The empty test is needed because strtod leaves `end` on the terminator for "" too.
        // Writing !(x >= 0) instead of x < 0 also refuses "nan", which compares false with
        // everything.
        if (value.empty() || *end != '\0' || !(o.seconds >= 0))
            return usageError("--seconds takes a number of seconds, not \"" + value + "\"");
    } else if (name == "--format") {
        if (value != "text" && value != "candump")
            return usageError("--format takes \"text\" or \"candump\", not \"" + value + "\"");
        o.candump = value == "candump";
    } else if (name == "--filter") {
        const auto f = parseIdFilter(value);
        if (!f) return usageError("--filter takes ID or ID/MASK in hex (e.g. 7E8 or 700/F00), not \"" + value + "\"");
        // Filters add up when the option is repeated, whereas most other options keep the last
        // value given.
        o.filters.push_back(*f);
    } else if (name == "--output") {
        o.output = value;
    } else if (name == "--interface") {
        o.interface = value;
    } else if (name == "--baud") {
        return numberOption(o.baud);
    } else if (name == "--data-rate") {
        const auto v = number(value);
        if (!v || *v == 0)
            return usageError("--data-rate takes the CAN FD data phase in bit/s (e.g. 2000000), not \"" + value + "\"");
        o.dataRate = *v;
    } else if (name == "--timeout") {
        return numberOption(o.timeout);
    } else if (name == "--every") {
        return numberOption(o.every);
    } else if (name == "--count") {
        return numberOption(o.count);
    } else if (name == "--address") {
        if (const int bad = numberOption(scratch); bad >= 0) return bad;
        o.address = scratch;
    } else if (name == "--level") {
        const auto v = number(value);
        // Requests are odd and the key uses the next number, so 0x7D is the highest level accepted
        // and pairs with 0x7E; "2" is refused as even.
        if (!v || *v == 0 || *v > 0x7D || *v % 2 == 0)
            return usageError("--level takes a security access level: an odd number from 0x01 to 0x7D (it asks "
                              "for the seed; the key goes with the level + 1), not \"" +
                              value + "\"");
        o.securityLevel = *v;
    } else if (name == "--skip") {
        // Repeats are joined with commas: --skip a --skip b leaves "a,b", the same as --skip a,b.
        o.skip += (o.skip.empty() ? "" : ",") + value;
    } else if (name == "--key-command") {
        if (value.empty()) return usageError("--key-command needs a program");
        o.keyCommand = value;
    } else if (name == "--key-algorithm") {
        o.keyAlgorithm = value;
    } else if (name == "--key-timeout") {
        const auto v = number(value);
        if (!v || *v == 0 || *v > kMaxKeySeconds)
            return usageError("--key-timeout takes the seconds a key program may take, 1 to " +
                              std::to_string(kMaxKeySeconds) + ", not \"" + value + "\"");
        o.keyTimeoutSeconds = *v;
    } else if (name == "--latency") {
        const auto v = number(value);
        // Zero is a valid latency here, unlike for --key-timeout or --data-rate, so only the upper
        // bound is tested.
        if (!v || *v > kMaxLatencyUs)
            return usageError("--latency takes microseconds from 0 to " + std::to_string(kMaxLatencyUs) + ", not \"" +
                              value + "\"");
        o.latencyUs = *v;
    } else {  // --bs, --stmin, --txdl
        // The three share one check, and the name then picks the field; each stays empty unless
        // its option was given.
        if (const int bad = numberOption(scratch); bad >= 0) return bad;
        (name == "--bs" ? o.blockSize : name == "--stmin" ? o.stMin : o.txDataLength) = scratch;
    }
    return -1;
}

}  // namespace

int usageError(const std::string& text) {
    std::fprintf(stderr, "j2534: %s\n", text.c_str());
    std::fprintf(stderr, "j2534: \"j2534 --help\" lists the commands and options\n");
    return 2;
}

std::optional<uint32_t> number(const std::string& text) {
    // strtoull would skip a leading blank and accept a sign, turning "-1" into a huge value, so
    // these are refused before it runs.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return std::nullopt;
    char* end = nullptr;
    // strtoull sets errno on overflow but never clears it, so an older error would otherwise make
    // a good number look bad.
    errno = 0;
    // Base 0 reads the prefix: "0x10" is 16 and "010" is 8. "08" stops at the 8, which is no octal
    // digit, and is refused because text is left over.
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || end == nullptr || *end != '\0' || v > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<uint32_t>(v);
}

bool isPortIndex(const std::string& text) {
    // At most four digits, so an index can't be mistaken for a channel UID and later fits strtoul
    // without overflow.
    return !text.empty() && text.size() <= 4 && text.find_first_not_of("0123456789") == std::string::npos;
}

std::optional<std::string> deviceNameForOpen(const std::string& text) {
    const bool prefixed = text.compare(0, kOpenPrefix.size(), kOpenPrefix) == 0;
    // The bare prefix carries no UID to check, so it is passed on as it is.
    if (prefixed && text.size() == kOpenPrefix.size()) return text;  // the saved selection
    // The provider takes upper-case digits only; a UID copied in lower case means the same port.
    const std::string uid = upperHex(prefixed ? text.substr(kOpenPrefix.size()) : text);
    // Validated after upper-casing, so a lower-case UID passes and the result holds the upper-case
    // form.
    if (!isValidChannelUid(uid)) return std::nullopt;
    return prefixed ? std::string(kOpenPrefix) + uid : uid;
}

int parseArguments(int argc, char** argv, Options& o) {
    // Set before the loop so that a --provider option replaces it.
    o.provider = defaultProviderPath();
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--version") {
            o.version = true;
        } else if (a == "--fd") {
            o.fd = true;
        } else if (a == "--brs") {
            o.brs = true;
        } else if (a == "--29") {
            o.extended = true;
        } else if (a == "--follow") {
            o.follow = true;
        } else if (a == "--verbose" || a == "-v") {
            o.verbose = true;
        } else if (a == "--wire") {
            o.wire = true;
        } else if (a == "--accept-unterminated") {
            o.acceptUnterminated = true;
        } else if (a.size() > 2 && a[0] == '-' && a[1] == '-') {
            // Without '=' find gives npos and substr takes the whole argument as the name; with
            // it, "--baud=500000" splits into "--baud" and "500000".
            const size_t equals = a.find('=');
            const std::string name = a.substr(0, equals);
            // Checked before a value is taken, so an unknown option never swallows the argument
            // after it. A switch written with a value, such as "--fd=1", ends here too.
            if (!takesValue(name))
                return usageError("unknown option " + name +
                                  (equals == std::string::npos ? "" : " (in \"" + a + "\")"));
            std::string value;
            if (equals != std::string::npos) {
                value = a.substr(equals + 1);
            } else if (i + 1 < argc) {
                // Advancing i consumes the next argument whatever it looks like, even one that
                // starts with '-'.
                value = argv[++i];
            } else {
                return usageError(name + " needs a value");
            }
            if (const int exit = takeValue(name, value, o); exit >= 0) return exit;
        } else if (a.size() > 1 && a[0] == '-') {
            // Also catches "--" alone and negative numbers such as "-5"; a single "-" is one
            // character long and counts as an ordinary argument.
            return usageError("unknown option " + a);
        } else {
            o.args.push_back(a);
        }
    }
    return -1;
}

}  // namespace qvj::client
