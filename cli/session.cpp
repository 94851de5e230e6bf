/*
 * Takes a device and a channel through the J2534 calls: open() gets the device handle, connect()
 * the channel handle, and parameters, filters, writes and reads then work on that channel until
 * the destructor gives both back. Call statuses go through check(), which prints a failure and
 * remembers it in failed_. After a refused open or connect, the explain functions compare the
 * provider's error text with the saved selection and the connected ports to tell the user what to
 * change. Port listing loads QVAPI on its own, from the provider's folder, and unloads it again.
 */
#include "session.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "native_api.h"
#include "sample_points.h"
#include "selection_store.h"

namespace qvj::client {

using namespace j2534;

namespace {

constexpr std::string_view kOpenPrefix = "J2534-2:";

std::string withoutOpenPrefix(const std::string& name) {
    // A name shorter than the prefix compares unequal and comes back unchanged.
    return name.compare(0, kOpenPrefix.size(), kOpenPrefix) == 0 ? name.substr(kOpenPrefix.size()) : name;
}

}  // namespace

// Finds the port in the order named device, manually saved selection, sole connected port. Empty
// means it cannot be told, for example with two ports and no manual choice;
// explainConnectFailure() then stays silent.
std::string portOpenedBy(const Options& o) {
    const std::string name = withoutOpenPrefix(o.device);
    if (o.deviceGiven && !name.empty()) return name;
    DeviceSelection saved;
    if (readSelection(saved) != SelectionRead::Valid) return {};
    if (saved.mode == DeviceSelection::Manual) return saved.channelUid;
    std::vector<ChannelInfo> ports;
    NativeApi api;
    std::string failure;
    const platform::NativeString folder = platform::directoryOf(o.provider);
    if (!(folder.empty() ? loadNativeApi(api, failure) : loadNativeApiFrom(folder, api, failure))) return {};
    const bool listed = enumerateChannels(api, ports) == kQvOk;
    // Released whether or not the listing worked, so that the provider can open QVAPI afterwards.
    unloadNativeApi(api);
    return listed && ports.size() == 1 ? channelUidText(ports.front()) : std::string();
}

Session::~Session() {
    // The channel belongs to the device, so it goes first. A handle of 0 means that step never
    // succeeded. The provider must still be loaded at this point.
    if (channel_ != 0) (void)lib_.PassThruDisconnect(channel_);
    if (device_ != 0) (void)lib_.PassThruClose(device_);
}

bool Session::open(const Options& o) {
    // Before the open: listing the ports binds and releases QVAPI, which must
    // not happen while this process has a device of it open.
    portUid_ = portOpenedBy(o);
    // Without --device the name is a null pointer, not an empty string, which leaves the choice to
    // the provider.
    if (!check("PassThruOpen", lib_.PassThruOpen(o.deviceGiven ? o.device.c_str() : nullptr, &device_))) {
        explainOpenFailure(o, lib_);
        return false;
    }
    return true;
}

bool Session::connect(uint32_t protocol, uint32_t flags, uint32_t baud) {
    // Both are kept before the call because the failure text needs the rate, and filters, messages
    // and setConfig() use them later.
    protocol_ = protocol;
    baud_ = baud;
    if (check("PassThruConnect", lib_.PassThruConnect(device_, protocol, flags, baud, &channel_))) return true;
    explainConnectFailure(portUid_, baud_, lib_);
    return false;
}

// To be called after connect(), as it sets parameters on the channel. Plain CAN and ISO15765 need
// none and succeed without a call; the two FD_PS protocols get both entries in a single
// SET_CONFIG.
bool Session::preparePins() {
    std::vector<SCONFIG> params;
    if (protocol_ == CAN_FD_PS || protocol_ == ISO15765_FD_PS) params.push_back({0x805C, 2000000});
    if (protocol_ != CAN && protocol_ != ISO15765) params.push_back({0x8001, 0x060E});
    return params.empty() || setConfig(params);
}

// The list only points into params, which this function owns, so the entries stay alive for the
// whole call. A bit timing can be refused here as well as at connect, hence the same explanation.
bool Session::setConfig(std::vector<SCONFIG> params) {
    SCONFIG_LIST list{static_cast<uint32_t>(params.size()), params.data()};
    if (check("PassThruIoctl(SET_CONFIG)", lib_.PassThruIoctl(channel_, SET_CONFIG, &list, nullptr))) return true;
    explainConnectFailure(portUid_, baud_, lib_);
    return false;
}

bool Session::passAll() {
    // A mask of zero bytes compares no identifier bits, so each filter passes every identifier of
    // its length; 11-bit and 29-bit ones take a filter each. If the second is refused, the first
    // stays in place.
    for (uint32_t flags : {0u, CAN_29BIT_ID}) {
        PASSTHRU_MSG mask{};
        mask.ProtocolID = protocol_;
        mask.TxFlags = flags;
        mask.DataSize = 4;
        PASSTHRU_MSG pattern = mask;
        uint32_t id = 0;
        if (!check("PassThruStartMsgFilter",
                   lib_.PassThruStartMsgFilter(channel_, PASS_FILTER, &mask, &pattern, nullptr, &id)))
            return false;
    }
    return true;
}

// Passes a single 11-bit identifier. The mask 00 00 07 FF compares all eleven bits; 0x7E8 gives
// the pattern 00 00 07 E8. Identifiers above 0x7FF do not belong here, as the mask leaves the
// higher bits out.
bool Session::passOnly(uint32_t identifier) {
    PASSTHRU_MSG mask{};
    mask.ProtocolID = protocol_;
    mask.DataSize = 4;
    PASSTHRU_MSG pattern = mask;
    mask.Data[2] = 0x07, mask.Data[3] = 0xFF;
    pattern.Data[2] = uint8_t(identifier >> 8), pattern.Data[3] = uint8_t(identifier);
    uint32_t id = 0;
    return check("PassThruStartMsgFilter",
                 lib_.PassThruStartMsgFilter(channel_, PASS_FILTER, &mask, &pattern, nullptr, &id));
}

PASSTHRU_MSG Session::message(const FrameSpec& f, const Options& o) const {
    PASSTHRU_MSG m{};
    m.ProtocolID = protocol_;
    // The GM protocols have flag bits of their own for FD frames and rate switching. Rate
    // switching is set only along with FD; brs alone changes nothing.
    const bool gm = protocol_ == GM_CAN_FD || protocol_ == GM_ISO15765_FD;
    m.TxFlags = (f.extended || o.extended ? CAN_29BIT_ID : 0) | (o.fd ? (gm ? GM_FD_FRAME : FD_FRAME) : 0) |
                (o.fd && o.brs ? (gm ? GM_FD_BRS : FD_BRS) : 0);
    setMessageId(m, f.id);
    // The identifier takes the first four bytes and counts in DataSize: 8 data bytes give 12. The
    // data must fit into what Data has left after those four.
    std::memcpy(m.Data + 4, f.data.data(), f.data.size());
    m.DataSize = static_cast<uint32_t>(4 + f.data.size());
    return m;
}

bool Session::send(const PASSTHRU_MSG& m, uint32_t timeout) {
    // The count goes in as 1 and is overwritten with the number written; only the status is
    // judged.
    uint32_t n = 1;
    return check("PassThruWriteMsgs", lib_.PassThruWriteMsgs(channel_, &m, &n, timeout));
}

std::vector<PASSTHRU_MSG> Session::receive(uint32_t max, uint32_t timeout) {
    std::vector<PASSTHRU_MSG> out(max);
    uint32_t n = max;
    const uint32_t s = lib_.PassThruReadMsgs(channel_, out.data(), &n, timeout);
    // An empty buffer or a timeout is a normal end of a read. With max 16 and three messages
    // before the timeout, n comes back as 3 and those three are returned. Other errors are
    // reported, and whatever n counts is still handed over.
    if (s != STATUS_NOERROR && s != ERR_BUFFER_EMPTY && s != ERR_TIMEOUT) (void)check("PassThruReadMsgs", s);
    out.resize(n);
    return out;
}

bool Session::check(const char* call, uint32_t status) {
    if (status == STATUS_NOERROR) return true;
    // The error text is fetched right away, because the provider keeps only that of its latest
    // call.
    std::fprintf(stderr, "j2534: %s failed: %s (0x%02X): %s\n", call, statusName(status), status,
                 lib_.lastError().c_str());
    // Stays set when later calls succeed.
    failed_ = true;
    return false;
}

// Picks its advice by phrases in the provider's error text, so these must change together with the
// provider's wording. Text that matches none of them adds nothing to what check() printed.
void explainOpenFailure(const Options& o, const J2534Library& lib) {
    const std::string text = lib.lastError();
    if (text.find("QV_Init") != std::string::npos) {
        const std::string reason = simulatorReason(o);
        if (!reason.empty()) std::fprintf(stderr, "j2534: the simulated adapter says: %s\n", reason.c_str());
        return;
    }
    if (o.deviceGiven) {
        if (text.find("absent") != std::string::npos)
            std::fprintf(stderr, "j2534: %s is not connected now; j2534 ports lists the ports that are\n",
                         o.device.c_str());
        return;
    }
    if (text.find("Select a device") == std::string::npos && text.find("saved selection") == std::string::npos)
        return;
    std::vector<ChannelInfo> ports;
    // Without a port there is nothing to suggest.
    if (!listPorts(o, ports) || ports.empty()) return;
    std::fprintf(stderr, "j2534: no usable port is saved for applications that open \"the selected device\"; the "
                         "ports are:\n");
    printPorts(ports, stderr);
    // The first port listed is the one that --device 0 stands for.
    const std::string uid = channelUidText(ports.front());
    std::fprintf(stderr,
                 "j2534: choose one for this command with --device 0 (or --device %s),\n"
                 "j2534: or save it for every application with: QVJ2534Config --select %s\n",
                 uid.c_str(), uid.c_str());
}

// The bit timing the adapter refused: when it holds sample points saved for
// this port, they are the likely cause, and the user has to change them.
void explainConnectFailure(const std::string& portUid, uint32_t baud, const J2534Library& lib) {
    if (lib.lastError().find("Apply CAN configuration") == std::string::npos || portUid.empty()) return;
    // Sample points saved for another port, or a selection without any, cannot have caused the
    // refusal, so nothing is said then.
    DeviceSelection saved;
    if (readSelection(saved) != SelectionRead::Valid || saved.mode != DeviceSelection::Manual ||
        saved.channelUid != portUid || !saved.samplePointsSet)
        return;
    std::fprintf(stderr,
                 "j2534: the adapter refused the sample points saved for %s: %u %% (arbitration) / %u %% (data "
                 "phase), at %u bit/s;\n"
                 "j2534: change them with: QVJ2534Config --select %s --sample-points default   (or N/D, each "
                 "from %u to %u)\n",
                 portUid.c_str(), saved.nominalSamplePoint, saved.dataSamplePoint, baud, portUid.c_str(),
                 kSamplePointLowest, kSamplePointHighest);
}

bool loadProvider(const Options& o, J2534Library& lib) {
    std::string error;
    if (!lib.load(o.provider, error)) {
        std::fprintf(stderr, "j2534: %s\n", error.c_str());
        return false;
    }
    return true;
}

std::string shownPath(const platform::NativeString& path) { return platform::toUtf8(path).value_or("?"); }

bool listPorts(const Options& o, std::vector<ChannelInfo>& ports) {
    NativeApi api;
    std::string failure;
    const platform::NativeString folder = platform::directoryOf(o.provider);
    // With no folder in the provider's path, QVAPI is loaded without one too.
    const bool loaded = folder.empty() ? loadNativeApi(api, failure) : loadNativeApiFrom(folder, api, failure);
    if (!loaded) {
        const std::string reason = failure.find("QV_Init") != std::string::npos ? simulatorReason(o) : "";
        std::fprintf(stderr, "j2534: cannot list the ports: %s (%s%s)%s%s\n", failure.c_str(),
                     shownPath(folder).c_str(), kQvapiFileName, reason.empty() ? "" : ": ", reason.c_str());
        return false;
    }
    const QvStatus status = enumerateChannels(api, ports);
    // Unloaded before the status is looked at, so the failure path releases it as well.
    unloadNativeApi(api);
    if (status != kQvOk) {
        std::fprintf(stderr, "j2534: cannot list the ports: enumeration failed, QVAPI status 0x%lX\n",
                     static_cast<unsigned long>(status));
        return false;
    }
    return true;
}

std::string printable(const char* text, size_t capacity) {
    // Stops at the first NUL or, if the field is filled to the end, at its capacity; a plain
    // string constructor would read on past it.
    return std::string(text, std::find(text, text + capacity, '\0'));
}

void printPorts(const std::vector<ChannelInfo>& ports, FILE* out) {
    // The number shown is the position in the listing, the same one resolveDevice() accepts.
    for (size_t i = 0; i < ports.size(); ++i) {
        const ChannelInfo& p = ports[i];
        std::fprintf(out, "%2zu  %s  %-24s sn %-12s port %u%s\n", i, channelUidText(p).c_str(),
                     printable(p.modelName, sizeof p.modelName).c_str(),
                     printable(p.serialNumber, sizeof p.serialNumber).c_str(), p.port,
                     (p.capabilities & kCapCanFd) ? "  CAN FD" : "");
    }
}

namespace {

// One --device or --listen value; exit code, 0 to go on.
int resolveDevice(const Options& o, const char* option, std::string& device, std::vector<ChannelInfo>& ports,
                  bool& listed) {
    // The option was not given; nothing to look up.
    if (device.empty()) return 0;
    if (!isPortIndex(device)) {
        device = deviceNameForOpen(device).value_or(device);
        return 0;
    }
    // The ports are listed once for both options, so --device 0 --listen 1 count in the same
    // listing, and a command without numbers lists nothing.
    if (!listed && !listPorts(o, ports)) return 1;
    listed = true;
    // A number too big for the type becomes ULONG_MAX and is refused by the range check.
    const size_t index = std::strtoul(device.c_str(), nullptr, 10);
    if (index >= ports.size())
        return usageError(std::string(option) + " " + device + ": " +
                          (ports.empty() ? std::string("no port is connected")
                                         : "the ports are numbered 0 to " + std::to_string(ports.size() - 1)) +
                          " (j2534 ports lists them)");
    device = channelUidText(ports[index]);
    return 0;
}

}  // namespace

// Replaces port numbers in the options by port names, so it has to run before a Session opens
// o.device.
int resolveDevices(Options& o) {
    std::vector<ChannelInfo> ports;
    bool listed = false;
    if (const int exit = resolveDevice(o, "--device", o.device, ports, listed); exit != 0) return exit;
    return resolveDevice(o, "--listen", o.listen, ports, listed);
}

// Both identifier lengths are accepted either way; --extended only adds the 29-bit flag.
uint32_t flagsFor(const Options& o) { return o.extended ? CAN_29BIT_ID | CAN_ID_BOTH : CAN_ID_BOTH; }

bool isSimulatedAdapter(const Options& o) {
    platform::Module module;
    const platform::NativeString folder = platform::directoryOf(o.provider);
    // The simulator is told by its extra export; QVAPI is not initialised for this. If it cannot
    // be loaded the answer is false.
    return platform::Module::load(folder + platform::toNative(kQvapiFileName), module) &&
           module.symbol("QVSIM_GetLastError") != nullptr;
}

std::string simulatorReason(const Options& o) {
    platform::Module module;
    const platform::NativeString folder = platform::directoryOf(o.provider);
    if (!platform::Module::load(folder + platform::toNative(kQvapiFileName), module)) return {};
    using Init = uint32_t(QVAPI_CALL*)();
    using LastError = uint32_t(QVAPI_CALL*)(char*, uint32_t);
    const auto init = reinterpret_cast<Init>(module.symbol("QV_Init"));
    const auto uninit = reinterpret_cast<Init>(module.symbol("QV_UnInit"));
    const auto lastError = reinterpret_cast<LastError>(module.symbol("QVSIM_GetLastError"));
    // An adapter library without the simulator's export ends here, before anything is initialised.
    if (init == nullptr || uninit == nullptr || lastError == nullptr) return {};
    // The refusal is kept only by the instance that made it: ask again.
    if (init() == 0) {
        (void)uninit();
        // It started this time, so that start is undone and there is no refusal to report.
        return {};
    }
    // Zeroed, so if the call writes nothing the reason comes out empty and callers leave it out.
    char text[512] = {};
    (void)lastError(text, sizeof text);
    return printable(text, sizeof text);
}

}  // namespace qvj::client
