/*
 * Carries out the command-line selection: reads the arguments, saves a new port choice, and
 * reports what is saved and what an open without a device name would do. The arguments are parsed
 * completely into a Request before anything is touched, and a Command then runs help, select and
 * show in that order. Select and show share one port scan, made when first needed and kept with
 * its failure text. A new choice is fully checked before it is written, so a refusal leaves the
 * store as it was. Results go to the normal output, refusals and warnings to the error output.
 */
#include "selection_command.h"

#include <cstdio>
#include <optional>

#include "channel_info.h"
#include "json_output.h"
#include "sample_points.h"
#include "selection_store.h"

namespace qvj::tool {
namespace {

constexpr std::u16string_view kSelect = u"--select";
constexpr std::u16string_view kTermination = u"--termination";
constexpr std::u16string_view kSamplePoints = u"--sample-points";
constexpr std::u16string_view kShow = u"--show";
constexpr std::u16string_view kHelp = u"--help";
constexpr std::u16string_view kLanguagePrefix = u"--language=";
// Accepted in front of the --select value and cut off there, so a device name in PassThruOpen's
// form can be given as it is.
constexpr std::string_view kOpenPrefix = "J2534-2:";

// The sample-point limits and defaults are literal text here, while the refusals take the limits
// from the constants. A change to kSamplePointLowest or kSamplePointHighest must be repeated in
// this text.
const char* const kHelpText =
    "usage: QVJ2534Config                      the configuration dialog (Windows)\n"
    "       QVJ2534Config --enumerate-json     the connected CAN ports as one line of JSON\n"
    "       QVJ2534Config --select UID|INDEX|auto [--termination on|off] [--sample-points N[/D]|default]\n"
    "       QVJ2534Config --show\n"
    "       QVJ2534Config --bridge NAME | --unbridge NAME   (Windows, as administrator)\n"
    "       QVJ2534Config --help\n"
    "\n"
    "--select saves, as the dialog's Save does, which port PassThruOpen opens when an\n"
    "application passes no device name (NULL or \"J2534-2:\"):\n"
    "  UID     one port, by its channel UID: 24 hex digits, ':', the port number (as\n"
    "          --enumerate-json, --show and \"j2534 ports\" print it); a port not\n"
    "          connected now is saved with a warning\n"
    "  INDEX   the port \"j2534 ports\" lists with this index (0, 1, ...), connected now\n"
    "  auto    the only CAN port connected at the time of the open\n"
    "--termination on|off   120 ohm bus termination. One termination is saved, with the\n"
    "                       selection: without the option, choosing the saved port again\n"
    "                       keeps it; choosing another port starts with off\n"
    "--sample-points N      custom arbitration sample point in percent (50..95), with a\n"
    "                       chosen port only; the data phase keeps 80\n"
    "--sample-points N/D    also the CAN FD data-phase sample point (50..95; CAN FD ports\n"
    "                       only)\n"
    "--sample-points default  75 % / 80 %; without the option, choosing the saved port\n"
    "                       again keeps its custom sample points\n"
    "--show                 the saved selection, the ports connected now and what\n"
    "                       PassThruOpen(NULL) would open\n"
    "A change takes effect when the application next opens the device.\n"
    "--bridge NAME          a J2534 provider registered for 32-bit applications only (or\n"
    "                       64-bit only) is registered for the other bitness as well, as\n"
    "                       \"NAME (via bridge)\": a copy of the bitness bridge's DLL that\n"
    "                       runs the provider in a host process of its own bitness. NAME is\n"
    "                       its registered name or key (j2534 providers lists them)\n"
    "--unbridge NAME        removes that registration and its copy of the DLL; the\n"
    "                       provider's own registration is never changed\n"
    "Exit status: 0 done; 1 failed (the message says why: the settings store cannot be\n"
    "written, the ports cannot be listed); 2 wrong usage (an unknown option, a value out\n"
    "of range).\n";

// Each code unit outside ASCII becomes '?', so such a value can neither match a keyword such as
// "on" nor pass as a digit; a surrogate pair shows as two marks.
std::string narrow(std::u16string_view text) {
    std::string out;
    for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

// The optionals tell an option that was not given from one given as "off" or "default": only a
// missing one lets select() keep what was saved.
struct Request {
    bool help = false;
    bool show = false;
    std::optional<std::string> select;
    std::optional<bool> termination;
    std::optional<std::string> samplePoints;
};

// A refusal: the text goes to the error output; wrong usage exits 2, a
// failure 1.
struct Refusal {
    std::string text;
    int exit = kExitUsage;
};

// Fills the request from left to right; a repeated option overwrites the earlier one, so
// "--termination on --termination off" ends as off. After a refusal the request may be half filled
// and must not be used.
std::optional<Refusal> parse(const std::vector<std::u16string>& arguments, Request& r) {
    for (size_t i = 1; i < arguments.size(); ++i) {
        const std::u16string& a = arguments[i];
        // Takes the next argument and moves the loop index past it, so a value is not read again
        // as an option. Whatever follows is taken: in "--select --show" the value is "--show",
        // which select() then judges.
        const auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= arguments.size()) return std::nullopt;
            return narrow(arguments[++i]);
        };
        if (a == kHelp || a == u"-h" || a == u"/?") {
            r.help = true;
        } else if (a == kShow) {
            r.show = true;
        } else if (a == kSelect) {
            r.select = value();
            if (!r.select) return Refusal{"--select needs a channel UID, a port index or \"auto\""};
        } else if (a == kTermination) {
            const auto v = value();
            if (!v || (*v != "on" && *v != "off"))
                return Refusal{"--termination takes \"on\" or \"off\"" + (v ? ", not \"" + *v + "\"" : std::string())};
            r.termination = *v == "on";
        } else if (a == kSamplePoints) {
            r.samplePoints = value();
            if (!r.samplePoints) return Refusal{"--sample-points needs N, N/D or \"default\""};
        } else if (a.substr(0, kLanguagePrefix.size()) == kLanguagePrefix) {
            // the dialog's language switch; nothing to show here
        } else {
            return Refusal{"unknown option \"" + narrow(a) + "\" (--help lists the options)"};
        }
    }
    // Checked after the loop because the options may come in any order, with --select last as
    // well.
    if (!r.select && (r.termination || r.samplePoints))
        return Refusal{std::string(r.termination ? "--termination" : "--sample-points") +
                       " goes with --select UID|auto"};
    return std::nullopt;
}

// The dialog's reading of a sample-point edit: a whole number of at most three digits.
std::optional<uint32_t> percent(std::string_view text) {
    // Three digits keep the value at 999 or below, so the sum cannot overflow. "075" gives 75,
    // while an empty text, "+75" and "7.5" give nothing; the range is left to adapterTakes.
    if (text.empty() || text.size() > 3) return std::nullopt;
    uint32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    return v;
}

// Used for new values, which are refused outside the range, and for saved ones, which only cause a
// warning.
bool adapterTakes(uint32_t percent) { return percent >= kSamplePointLowest && percent <= kSamplePointHighest; }
const std::string kSamplePointRange =
    "a whole percent from " + std::to_string(kSamplePointLowest) + " to " + std::to_string(kSamplePointHighest);

// Four digits at most keep std::stoul within range in select(). A channel UID contains a colon and
// so is not mistaken for an index.
bool isIndex(const std::string& text) {
    return !text.empty() && text.size() <= 4 && text.find_first_not_of("0123456789") == std::string::npos;
}

// The ports QVAPI reports now; nullopt with `why` when they cannot be listed.
std::optional<std::vector<ChannelInfo>> scan(const NativeLoader& load, NativeApi& api, std::string& why) {
    // On failure the loader supplies the text in why. The binding stays in api in either case, and
    // the caller unloads it.
    if (!load(api, why)) return std::nullopt;
    std::vector<ChannelInfo> ports;
    const QvStatus status = enumerateChannels(api, ports);
    if (status != kQvOk) {
        char text[64];
        std::snprintf(text, sizeof text, "channel discovery failed, QVAPI status 0x%lX",
                      static_cast<unsigned long>(status));
        why = text;
        return std::nullopt;
    }
    return ports;
}

// Compares the exact text, so letter case counts and a UID has to be in upper case first. The
// result points into the vector and is valid as long as that is unchanged.
const ChannelInfo* find(const std::vector<ChannelInfo>& ports, std::string_view uid) {
    for (const ChannelInfo& p : ports)
        if (channelUidText(p) == uid) return &p;
    return nullptr;
}

std::string portLine(const ChannelInfo& p) {
    char port[48];
    std::snprintf(port, sizeof port, "  port %u%s", unsigned{p.port}, (p.capabilities & kCapCanFd) ? "  CAN FD" : "");
    return channelUidText(p) + "  " + std::string(modelName(p)) + port;
}

std::string describe(const DeviceSelection& s) {
    if (s.mode == DeviceSelection::Automatic)
        return std::string("automatic (the only CAN port), termination ") + (s.termination ? "on" : "off");
    std::string text = "port " + s.channelUid + ", termination " + (s.termination ? "on" : "off");
    text += s.samplePointsSet ? ", sample points " + std::to_string(s.nominalSamplePoint) + " % / " +
                                    std::to_string(s.dataSamplePoint) + " %"
                              : ", default sample points";
    return text;
}

// What PassThruOpen with no device name does with this selection and these ports.
std::string openOutcome(const DeviceSelection& s, const std::optional<std::vector<ChannelInfo>>& ports,
                        const std::string& why) {
    const std::string head = "PassThruOpen(NULL) ";
    // A manual choice names its port, so without a port list the answer is still conditional. The
    // automatic choice depends on the list and needs exactly one entry: none or two give "fails
    // now", and front() is reached with one.
    if (s.mode == DeviceSelection::Manual) {
        if (!ports) return head + "opens " + s.channelUid + " when it is connected (ports unknown: " + why + ")";
        const ChannelInfo* p = find(*ports, s.channelUid);
        return p ? head + "opens " + s.channelUid + " (" + std::string(modelName(*p)) + ")"
                 : head + "fails now: " + s.channelUid + " is not connected";
    }
    if (!ports) return head + "fails now: " + why;
    if (ports->empty()) return head + "fails now: no CAN port is connected";
    if (ports->size() > 1)
        return head + "fails now: " + std::to_string(ports->size()) +
               " ports are connected; choose one with --select UID";
    return head + "opens " + channelUidText(ports->front()) + " (the only port)";
}

// One run of the command, with the binding and the port scan it may need. It keeps references to
// the loader and the output, so both must outlive it. The destructor unloads the binding, which is
// why copying is ruled out: two copies would unload the same one.
class Command {
  public:
    Command(const NativeLoader& load, const SelectionOutput& output) : load_(load), output_(output) {}
    ~Command() { unloadNativeApi(api_); }
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    int run(const std::vector<std::u16string>& arguments) {
        Request r;
        // Parsing comes first, so a wrong argument anywhere stops the run before a save, even
        // beside --help.
        if (const auto refusal = parse(arguments, r)) return refuse(refusal->text, refusal->exit);
        if (r.help) return say(kHelpText) ? kExitOk : kExitFailed;
        // Saving comes before showing: "--select auto --show" reports the new selection. If the
        // save fails, nothing is shown and its exit code is returned.
        if (r.select) {
            const int result = select(r);
            if (result != kExitOk) return result;
        }
        return r.show ? show() : kExitOk;
    }

  private:
    // Hands back the exit code so that callers can refuse in one return statement. A failed write
    // of the message does not change that code.
    int refuse(const std::string& text, int exit = kExitUsage) {
        (void)output_.errors("QVJ2534Config: " + text + "\n");
        return exit;
    }
    void warn(const std::string& text) { (void)output_.errors("QVJ2534Config: warning: " + text + "\n"); }
    bool say(const std::string& text) { return output_.out(text); }

    const std::optional<std::vector<ChannelInfo>>& ports() {
        if (!scanned_) {
            // Set before the scan, so a failed scan is not tried again: later calls get the same
            // empty result, and why_ still holds its reason.
            scanned_ = true;
            ports_ = scan(load_, api_, why_);
        }
        return ports_;
    }

    int select(const Request& r) {
        DeviceSelection saved;
        const SelectionRead read = readSelection(saved);
        // Whatever a missing or invalid record leaves in saved must not flow into the new choice,
        // so each use of the old values below asks this flag first.
        const bool savedUsable = read == SelectionRead::Valid;

        DeviceSelection choice;
        std::string uid = *r.select;
        if (uid.substr(0, kOpenPrefix.size()) == kOpenPrefix) uid.erase(0, kOpenPrefix.size());
        // Tested after the prefix is gone, so "J2534-2:auto" works too. This branch does not set
        // the mode and relies on a default DeviceSelection being the automatic one.
        if (uid == "auto") {
            if (r.samplePoints)
                return refuse("--sample-points needs a chosen port: \"auto\" always uses 75 % / 80 %");
            // An explicit option wins. Otherwise termination stays on only when the saved
            // selection was automatic with termination on; coming from a chosen port it starts
            // off.
            choice.termination =
                r.termination.value_or(savedUsable && saved.mode == DeviceSelection::Automatic && saved.termination);
        } else {
            if (isIndex(uid)) {
                // An index means nothing without the list, so a failed scan ends the command here,
                // while a UID is still saved with a warning.
                if (!ports())
                    return refuse("cannot list the ports to find index " + uid + " (" + why_ + ")", kExitFailed);
                const size_t index = std::stoul(uid);
                // With two ports, index 2 is refused and the text says 0 to 1. The subtraction is
                // reached only for a list that is not empty.
                if (index >= ports()->size())
                    return refuse("there is no port " + uid + ": " +
                                  (ports()->empty() ? std::string("no CAN port is connected")
                                                    : "the ports are numbered 0 to " +
                                                          std::to_string(ports()->size() - 1)) +
                                  " (--show lists them)");
                // From here on an index is treated like a typed UID. The UID is what gets saved,
                // so the choice does not depend on the port's place in a later scan.
                uid = channelUidText((*ports())[index]);
            }
            // A UID copied in lower case names the same port; the store takes upper case only.
            for (char& c : uid)
                if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
            if (!isValidChannelUid(uid))
                return refuse("\"" + *r.select +
                              "\" is neither a channel UID (24 hex digits, ':', the port number) nor a port "
                              "index; --show lists the ports");
            choice.mode = DeviceSelection::Manual;
            choice.channelUid = uid;
            // Stays null both when the scan failed and when the port is not connected.
            // samplePoints() then cannot check for CAN FD and accepts a data-phase value.
            const ChannelInfo* port = nullptr;
            if (!ports()) {
                warn("cannot list the ports now (" + why_ + "); " + uid + " is saved unchecked");
            } else if ((port = find(*ports(), uid)) == nullptr) {
                warn(uid + " is not connected now; saved anyway, PassThruOpen opens it once it is connected");
            }
            // Still ahead of the write: a refused sample point saves nothing, though a warning
            // about the port may already be out.
            if (const auto refusal = samplePoints(r, saved, savedUsable, port, choice))
                return refuse(refusal->text);
            bool on = false;
            // Without the option, termination is on only if terminationFor returns true and also
            // sets on; a false return means off.
            choice.termination = r.termination ? *r.termination : terminationFor(uid, on) && on;
        }
        // The one change to the store, made after all checks. The lock timeout is divided by 1000
        // to show seconds.
        if (!writeSelection(choice))
            return refuse("cannot save the selection \"" + selectionText(choice) +
                              "\": the settings store is not writable, or another save held the selection lock for " +
                              std::to_string(kSelectionLockTimeoutMs / 1000) + " s",
                          kExitFailed);
        std::string text = "saved " + selectionText(choice) + ": " + describe(choice) + "\n";
        // Tells the user when termination was dropped unasked: the saved selection had it on,
        // another port or mode was chosen, and --termination was not given. Saved port A with
        // termination on, then --select B, prints the note; choosing A again does not.
        if (!r.termination && savedUsable && saved.termination && !choice.termination &&
            !(saved.mode == choice.mode && saved.channelUid == choice.channelUid))
            text += "termination is off for " + (uid == "auto" ? std::string("the automatic choice") : uid) +
                    ": the one saved termination went with " +
                    (saved.mode == DeviceSelection::Automatic ? std::string("the automatic choice") : saved.channelUid) +
                    " (add --termination on to keep it on)\n";
        // A failed write of this text exits with 1 although the selection is already saved.
        return say(text) ? kExitOk : kExitFailed;
    }

    // Sample points as the dialog offers them: the arbitration one for any
    // chosen port, the data-phase one only where the port does CAN FD.
    std::optional<Refusal> samplePoints(const Request& r, const DeviceSelection& saved, bool savedUsable,
                                        const ChannelInfo* port, DeviceSelection& choice) {
        if (!r.samplePoints) {
            // Custom values are carried over only for the same port chosen again. For another port
            // the choice keeps its defaults, since the values were set for the old one.
            if (savedUsable && saved.mode == DeviceSelection::Manual && saved.channelUid == choice.channelUid &&
                saved.samplePointsSet) {
                choice.samplePointsSet = choice.canFd = true;
                choice.nominalSamplePoint = saved.nominalSamplePoint;
                choice.dataSamplePoint = saved.dataSamplePoint;
                // Only a warning, because the values were not given in this call; the save goes
                // on, so a new termination setting is not blocked by them.
                if (!adapterTakes(saved.nominalSamplePoint) || !adapterTakes(saved.dataSamplePoint))
                    warn("the sample points kept, " + std::to_string(saved.nominalSamplePoint) + " % / " +
                         std::to_string(saved.dataSamplePoint) + " %, are not " + kSamplePointRange +
                         ": every connect on this port fails until --sample-points changes them");
            }
            return std::nullopt;
        }
        const std::string& text = *r.samplePoints;
        // Leaves the choice untouched, which also drops custom values saved earlier for this port.
        if (text == "default") return std::nullopt;
        const size_t slash = text.find('/');
        // Without a slash, find gives npos and substr returns the whole text. "80/75" splits into
        // 80 and 75; "/80" leaves an empty first part, which is refused.
        const std::string nominalText = text.substr(0, slash);
        const auto nominal = percent(nominalText);
        if (!nominal || !adapterTakes(*nominal))
            return Refusal{"sample point \"" + nominalText + "\" of --sample-points " + text + " is not " +
                           kSamplePointRange + " (what the adapter's CAN controller accepts)"};
        uint32_t data = 80;
        if (slash != std::string::npos) {
            // Everything after the first slash, so "75/80/1" gives "80/1", which percent() turns
            // down.
            const std::string dataText = text.substr(slash + 1);
            const auto d = percent(dataText);
            if (!d || !adapterTakes(*d))
                return Refusal{"data-phase sample point \"" + dataText + "\" of --sample-points " + text +
                               " is not " + kSamplePointRange + " (what the adapter's CAN controller accepts)"};
            if (port != nullptr && (port->capabilities & kCapCanFd) == 0)
                return Refusal{"--sample-points " + text + ": " + choice.channelUid +
                               " is a classic CAN port, it has no data phase (give only N)"};
            data = *d;
        }
        // Assigned only when both values have passed, so a refusal leaves the choice unchanged. As
        // with kept values, samplePointsSet and canFd are set together.
        choice.samplePointsSet = choice.canFd = true;
        choice.nominalSamplePoint = *nominal;
        choice.dataSamplePoint = data;
        return std::nullopt;
    }

    int show() {
        DeviceSelection saved;
        std::string text;
        switch (readSelection(saved)) {
            case SelectionRead::None:
                text = "saved selection: none (automatic, termination off)\n";
                break;
            case SelectionRead::Valid:
                text = "saved selection: " + selectionText(saved) + " (" + describe(saved) + ")\n";
                // The values are reported as saved and not corrected here; the text names the
                // command that replaces them.
                if (saved.samplePointsSet &&
                    (!adapterTakes(saved.nominalSamplePoint) || !adapterTakes(saved.dataSamplePoint)))
                    text += "the adapter refuses these sample points (it takes " + kSamplePointRange +
                            "): every connect on this port fails; change them with --select " + saved.channelUid +
                            " --sample-points default (or N/D)\n";
                break;
            case SelectionRead::Invalid:
            case SelectionRead::Unreadable:
                text = "saved selection: invalid or unreadable; PassThruOpen(NULL) fails until a new one is "
                       "saved (--select)\n";
                break;
        }
        // Asked for after the saved part is composed, so that part is still printed when the ports
        // cannot be listed.
        const auto& now = ports();
        if (!now) {
            text += "ports now: cannot be listed (" + why_ + ")\n";
        } else {
            text += "ports now (index, as --select takes it):" + std::string(now->empty() ? " none\n" : "\n");
            // The number is the position in the scan, the same one select() looks up for --select
            // INDEX.
            for (size_t i = 0; i < now->size(); ++i)
                text += "  " + std::to_string(i) + "  " + portLine((*now)[i]) + "\n";
        }
        // Read again after the scan, so the last line follows what is saved at that moment. An
        // invalid or unreadable record gets no such line, as its failure is already stated above.
        const SelectionRead again = readSelection(saved);
        if (again == SelectionRead::None || again == SelectionRead::Valid) text += openOutcome(saved, now, why_) + "\n";
        // What is saved was shown; the ports could not be listed, and that is a failure.
        return say(text) && now ? kExitOk : kExitFailed;
    }

    const NativeLoader& load_;
    const SelectionOutput& output_;
    NativeApi api_;
    bool scanned_ = false;
    // Empty before the scan and after a failed one; scanned_ tells the two apart.
    std::optional<std::vector<ChannelInfo>> ports_;
    std::string why_;
};

}  // namespace

// Looks at every argument after the program name, so a leading --language= does not hide the
// switch. --termination and --sample-points count even alone: parse() then explains that they need
// --select.
bool isSelectionCommand(const std::vector<std::u16string>& arguments) {
    for (size_t i = 1; i < arguments.size(); ++i) {
        const std::u16string& a = arguments[i];
        if (a == kSelect || a == kTermination || a == kSamplePoints || a == kShow || a == kHelp) return true;
    }
    return false;
}

int runSelectionCommand(const std::vector<std::u16string>& arguments, const NativeLoader& load,
                        const SelectionOutput& output) {
    Command command(load, output);
    return command.run(arguments);
}

}  // namespace qvj::tool
