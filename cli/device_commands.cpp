// ports, version and info: what is connected, and what was opened.
#include <cstdio>

#include "commands.h"
#include "selection_store.h"
#include "ports.h"
#include "session.h"

namespace qvj::client {

using namespace j2534;

namespace {

constexpr uint32_t GET_DEVICE_INFO = 0x800C;
constexpr uint32_t GET_PROTOCOL_INFO = 0x800D;
constexpr uint32_t kSerialNumber = 1, kCanSupported = 6, kIsoSupported = 7, kCanFdSupported = 0x4C;
// Read from the open channel with GET_CONFIG, unlike the identifiers above, which go into the
// GET_DEVICE_INFO list.
constexpr uint32_t kDataRate = 0x01, kBitSamplePoint = 0x17, kFdDataPhaseRate = 0x805C, kTermination = 0x805E;

// "51560A1C000123456789ABCD:1 (model, sn ..., port 1)" for the opened port.
std::string describePort(const Options& o, const std::string& uid) {
    if (uid.empty()) return "a port the client cannot name (the saved selection is automatic)";
    std::vector<ChannelInfo> ports;
    // A failed listing costs only the details: the caller still gets the bare UID, as it does when
    // no listed port matches.
    if (!listPorts(o, ports)) return uid;
    for (const ChannelInfo& p : ports)
        if (channelUidText(p) == uid)
            return uid + " (" + printable(p.modelName, sizeof p.modelName) + ", sn " +
                   printable(p.serialNumber, sizeof p.serialNumber) + ", port " + std::to_string(p.port) + ")";
    return uid;
}

void printVersions(Session& s) {
    // J2534 leaves the buffers to the caller and expects room for 80 characters in each; zeroing
    // them keeps them terminated from the start.
    char firmware[80] = {}, library[80] = {}, api[80] = {};
    if (s.check("PassThruReadVersion", s.lib_.PassThruReadVersion(s.device_, firmware, library, api)))
        std::printf("  firmware %s, library %s, API %s\n", firmware, library, api);
}

// Asks for four parameters in one call; the provider writes each Value into the vector's own
// entries. The output picks them by position, so a change to the order of the list must be made in
// the printf arguments too.
void printDeviceInfo(Session& s) {
    std::vector<SPARAM> device = {{kSerialNumber, 0, 0}, {kCanSupported, 0, 0}, {kIsoSupported, 0, 0},
                                  {kCanFdSupported, 0, 0}};
    SPARAM_LIST list{static_cast<uint32_t>(device.size()), device.data()};
    if (!s.check("PassThruIoctl(GET_DEVICE_INFO)", s.lib_.PassThruIoctl(s.device_, GET_DEVICE_INFO, &list, nullptr)))
        return;
    std::printf("  GET_DEVICE_INFO: SERIAL_NUMBER 0x%08X (the last 8 digits of the adapter UID; \"sn\" above is\n"
                "                   the adapter's own serial number text), CAN %u, ISO15765 %u, CAN FD %u\n",
                device[0].Value, device[1].Value, device[2].Value, device[3].Value);
}

// The timing and termination the channel runs with, read back from the
// provider where a parameter exists, and where the sample points come from.
void printChannelSettings(Session& s) {
    // Reads one parameter and turns any refusal into nullopt. It calls the provider directly
    // instead of through s.check, because a parameter the provider lacks is expected here and has
    // a fallback or is left out of the output.
    const auto get = [&](uint32_t parameter) -> std::optional<uint32_t> {
        SCONFIG p{parameter, 0};
        SCONFIG_LIST list{1, &p};
        if (s.lib_.PassThruIoctl(s.channel_, GET_CONFIG, &list, nullptr) != STATUS_NOERROR) return std::nullopt;
        return p.Value;
    };
    DeviceSelection saved;
    // Saved sample points count only if the port's UID is known, the stored selection is valid and
    // manual, it names this very port, and it has sample points set. The order matters:
    // readSelection fills saved before its fields are tested.
    const bool custom = !s.portUid().empty() && readSelection(saved) == SelectionRead::Valid &&
                        saved.mode == DeviceSelection::Manual && saved.channelUid == s.portUid() &&
                        saved.samplePointsSet;
    const bool fd = isFdProtocol(s.protocol_);
    // The bit rate the provider reports comes first; the rate the session keeps stands in when it
    // cannot be read.
    std::string line = "  " + std::string(protocolName(s.protocol_)) + " channel " + std::to_string(s.channel_) +
                       ": " + std::to_string(get(kDataRate).value_or(s.baud_)) + " bit/s";
    if (fd) {
        if (const auto data = get(kFdDataPhaseRate)) line += ", data phase " + std::to_string(*data) + " bit/s";
    }
    // The condition tests whether the provider answered, not the value: a reported 0 prints "off",
    // and no answer prints nothing about termination.
    if (const auto termination = get(kTermination))
        line += std::string(", termination ") + (*termination ? "on" : "off");
    std::printf("%s\n", line.c_str());
    const auto sample = get(kBitSamplePoint);
    // Three sources in order: the provider's reading, the saved value for this port, then 75. With
    // a refused read and a saved 80 this gives 80; with neither it gives 75. The data phase is not
    // read back, so it has only the saved value or 80.
    const uint32_t nominal = sample ? *sample : custom ? saved.nominalSamplePoint : 75;
    if (fd)
        std::printf("  sample points %u %% / %u %% (data phase), %s\n", nominal, custom ? saved.dataSamplePoint : 80,
                    custom ? "saved for this port (QVJ2534Config --select)" : "the defaults");
    else
        std::printf("  sample point %u %%, %s\n", nominal,
                    custom ? "saved for this port (QVJ2534Config --select)" : "the default");
}

void printProtocolInfo(Session& s) {
    // Indexed by parameter number, so the empty entry 0 only shifts the names to 1 to 6.
    static const char* const names[] = {"",
                                        "MAX_RX_BUFFER_SIZE",
                                        "MAX_PASS_FILTER",
                                        "MAX_BLOCK_FILTER",
                                        "MAX_FILTER_MSG_LENGTH",
                                        "MAX_PERIODIC_MSGS",
                                        "MAX_PERIODIC_MSG_LENGTH"};
    std::vector<SPARAM> protocol;
    // Parameters 1 to 6 match the name table; 0x12 lies beyond its end and gets its name in the
    // printf below. Another parameter above 6 would need its own case there.
    for (uint32_t p = 1; p <= 6; ++p) protocol.push_back({p, 0, 0});
    protocol.push_back({0x12, 0, 0});
    // The list points into the vector's storage, so nothing may be added to protocol after this
    // line.
    SPARAM_LIST plist{static_cast<uint32_t>(protocol.size()), protocol.data()};
    if (s.check("PassThruIoctl(GET_PROTOCOL_INFO)",
                s.lib_.PassThruIoctl(s.channel_, GET_PROTOCOL_INFO, &plist, nullptr))) {
        std::printf("  protocol %s:\n", protocolName(s.protocol_));
        for (const SPARAM& p : protocol)
            std::printf("    %-26s %u\n", p.Parameter <= 6 ? names[p.Parameter] : "MAX_FLOW_CONTROL_FILTER", p.Value);
    }
}

// Serves both version and info. Library, port description, device and channel come first, and a
// failure in any step that can refuse returns 1 before the device line is printed. Without a
// channel only the versions follow it.
int openAndDescribe(const Options& o, bool withChannel) {
    J2534Library lib;
    if (!loadProvider(o, lib)) return 1;
    const std::string port = describePort(o, portOpenedBy(o));  // while no device is open (Session::open)
    Session s(lib);
    if (!s.open(o)) return 1;
    // The channel first: a refused one ends the command before it printed anything.
    if (withChannel && (!s.connect(o.protocol, flagsFor(o), o.baud) || !s.preparePins())) return 1;
    std::printf("device %u: %s, %s\n", s.device_, port.c_str(),
                o.deviceGiven ? "opened by --device" : "the saved selection (QVJ2534Config --show)");
    printVersions(s);
    if (!withChannel) return s.result();
    printDeviceInfo(s);
    printChannelSettings(s);
    printProtocolInfo(s);
    return s.result();
}

}  // namespace

int commandPorts(const Options& o) {
    std::vector<ChannelInfo> ports;
    if (!listPorts(o, ports)) return 1;
    printPorts(ports, stdout);
    // No port is a valid result, not an error: the command still returns 0.
    if (ports.empty()) std::printf("no CAN port connected\n");
    return 0;
}

int commandVersion(const Options& o) { return openAndDescribe(o, false); }
int commandInfo(const Options& o) { return openAndDescribe(o, true); }

// Used by the demo: the device part of info for an open session.
void printDeviceSummary(Session& s) {
    printVersions(s);
    printDeviceInfo(s);
}
void printChannelSummary(Session& s) {
    printChannelSettings(s);
    printProtocolInfo(s);
}

}  // namespace qvj::client
