// j2534: a small J2534 client that loads any provider by path.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "background_threads.h"
#include "channel_info.h"
#include "diagnostic_commands.h"
#include "frames.h"
#include "j2534_library.h"
#include "log_summary.h"
#include "providers.h"

using namespace qvj;
using namespace qvj::client;
using namespace j2534;

namespace {

constexpr uint32_t GET_DEVICE_INFO = 0x800C;
constexpr uint32_t GET_PROTOCOL_INFO = 0x800D;


struct Options {
    platform::NativeString provider = defaultProviderPath();
    std::string device;  // empty: the saved selection
    bool deviceGiven = false;
    uint32_t protocol = CAN;
    uint32_t baud = 500000;
    bool fd = false, brs = false, extended = false;
    uint32_t timeout = 1000;
    uint32_t every = 100;
    double seconds = 2.0;
    uint32_t count = 0;
    bool follow = false;
    bool wire = false;
    std::optional<uint32_t> blockSize, stMin, txDataLength;
    std::vector<std::string> args;
};

int usage() {
    std::fprintf(stderr,
                 "usage: j2534 [options] COMMAND\n"
                 "options: --provider PATH|REGISTERED-NAME  --device NAME  --protocol NAME  --baud BPS\n"
                 "         --fd --brs --29  --timeout MS  --every MS  --seconds S  --count N\n"
                 "         --bs N --stmin N --txdl N (ISO 15765)  --wire (simulated bus on wire time)\n"
                 "commands:\n"
                 "  providers                 the J2534 providers registered on this machine\n"
                 "  ports                     list the adapter ports QVAPI reports (channel UIDs)\n"
                 "  version                   open the device and print its versions\n"
                 "  info                      versions, device and protocol capabilities\n"
                 "  send ID#DATA              write one frame\n"
                 "  dump                      print received frames (pass-all filter)\n"
                 "  monitor                   frames per second on the bus\n"
                 "  config get NAME...        read configuration parameters\n"
                 "  config set NAME=VALUE...  change configuration parameters\n"
                 "  periodic ID#DATA          send a frame every --every ms while dumping\n"
                 "  uds HEX                   one UDS request to the ECU (0x7E0, --29: 0x18DA10F1)\n"
                 "  isotp-bench [SIZE]        transfers to and from the ECU, with throughput\n"
                 "  log FILE... [--follow]    summarise the provider's diagnostic log files\n"
                 "  demo                      the guided tour against the simulated adapter\n");
    return 2;
}

// One device and at most one channel, closed on the way out.
class Session {
public:
    explicit Session(J2534Library& lib) : lib_(lib) {}
    ~Session() {
        if (channel_ != 0) (void)lib_.PassThruDisconnect(channel_);
        if (device_ != 0) (void)lib_.PassThruClose(device_);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool open(const Options& o) {
        return check("PassThruOpen", lib_.PassThruOpen(o.deviceGiven ? o.device.c_str() : nullptr, &device_));
    }
    bool connect(uint32_t protocol, uint32_t flags, uint32_t baud) {
        protocol_ = protocol;
        return check("PassThruConnect", lib_.PassThruConnect(device_, protocol, flags, baud, &channel_));
    }
    // Pins (and a data phase rate) for the protocols that need them before traffic.
    bool preparePins() {
        std::vector<SCONFIG> params;
        if (protocol_ == CAN_FD_PS || protocol_ == ISO15765_FD_PS) params.push_back({0x805C, 2000000});
        if (protocol_ != CAN && protocol_ != ISO15765) params.push_back({0x8001, 0x060E});
        return params.empty() || setConfig(params);
    }
    bool setConfig(std::vector<SCONFIG> params) {
        PackedList<SCONFIG> list{static_cast<uint32_t>(params.size()), params.data()};
        return check("SET_CONFIG", lib_.PassThruIoctl(channel_, SET_CONFIG, &list, nullptr));
    }
    bool passAll() {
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
    bool passOnly(uint32_t identifier) {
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
    PASSTHRU_MSG message(const FrameSpec& f, const Options& o) const {
        PASSTHRU_MSG m{};
        m.ProtocolID = protocol_;
        const bool gm = protocol_ == GM_CAN_FD || protocol_ == GM_ISO15765_FD;
        m.TxFlags = (f.extended || o.extended ? CAN_29BIT_ID : 0) | (o.fd ? (gm ? GM_FD_FRAME : FD_FRAME) : 0) |
                    (o.fd && o.brs ? (gm ? GM_FD_BRS : FD_BRS) : 0);
        setMessageId(m, f.id);
        std::memcpy(m.Data + 4, f.data.data(), f.data.size());
        m.DataSize = static_cast<uint32_t>(4 + f.data.size());
        return m;
    }
    bool send(const PASSTHRU_MSG& m, uint32_t timeout) {
        uint32_t n = 1;
        return check("PassThruWriteMsgs", lib_.PassThruWriteMsgs(channel_, &m, &n, timeout));
    }
    // Up to `max` messages within `timeout` ms; empty on time-out.
    std::vector<PASSTHRU_MSG> receive(uint32_t max, uint32_t timeout) {
        std::vector<PASSTHRU_MSG> out(max);
        uint32_t n = max;
        const uint32_t s = lib_.PassThruReadMsgs(channel_, out.data(), &n, timeout);
        if (s != STATUS_NOERROR && s != ERR_BUFFER_EMPTY && s != ERR_TIMEOUT) (void)check("PassThruReadMsgs", s);
        out.resize(n);
        return out;
    }
    bool check(const char* call, uint32_t status) const {
        if (status == STATUS_NOERROR) return true;
        std::fprintf(stderr, "%s: %s (0x%02X) %s\n", call, statusName(status), status, lib_.lastError().c_str());
        return false;
    }

    J2534Library& lib_;
    uint32_t device_ = 0;
    uint32_t channel_ = 0;
    uint32_t protocol_ = CAN;
};

bool loadProvider(const Options& o, J2534Library& lib) {
    std::string error;
    if (!lib.load(o.provider, error)) {
        std::fprintf(stderr, "j2534: %s\n", error.c_str());
        return false;
    }
    return true;
}

// The ports QVAPI reports, read through the selection library as the tool does.
bool listPorts(std::vector<ChannelInfo>& ports) {
    NativeApi api;
    std::string failure;
    if (!loadNativeApi(api, failure)) {
        std::fprintf(stderr, "j2534: %s\n", failure.c_str());
        return false;
    }
    const QvStatus status = enumerateChannels(api, ports);
    unloadNativeApi(api);
    if (status != kQvOk) {
        std::fprintf(stderr, "j2534: enumeration failed, QVAPI status 0x%lX\n", static_cast<unsigned long>(status));
        return false;
    }
    return true;
}

std::string printable(const char* text, size_t capacity) {
    return std::string(text, std::find(text, text + capacity, '\0'));
}

int commandPorts() {
    std::vector<ChannelInfo> ports;
    if (!listPorts(ports)) return 1;
    for (const ChannelInfo& p : ports)
        std::printf("%s  %-24s sn %-12s port %u%s\n", channelUidText(p).c_str(),
                    printable(p.modelName, sizeof p.modelName).c_str(),
                    printable(p.serialNumber, sizeof p.serialNumber).c_str(), p.port,
                    (p.capabilities & kCapCanFd) ? "  CAN FD" : "");
    if (ports.empty()) std::printf("no CAN port connected\n");
    return 0;
}

void printVersions(Session& s) {
    char firmware[80] = {}, library[80] = {}, api[80] = {};
    if (s.check("PassThruReadVersion", s.lib_.PassThruReadVersion(s.device_, firmware, library, api)))
        std::printf("  firmware %s, library %s, API %s\n", firmware, library, api);
}

void printCapabilities(Session& s) {
    std::vector<SPARAM> device = {{1, 0, 0}, {6, 0, 0}, {7, 0, 0}, {0x4C, 0, 0}};
    PackedList<SPARAM> list{static_cast<uint32_t>(device.size()), device.data()};
    if (s.check("GET_DEVICE_INFO", s.lib_.PassThruIoctl(s.device_, GET_DEVICE_INFO, &list, nullptr))) {
        std::printf("  device: serial 0x%08X, CAN %u, ISO15765 %u, CAN FD %u\n", device[0].Value, device[1].Value,
                    device[2].Value, device[3].Value);
    }
    if (s.channel_ == 0) return;
    static const char* const names[] = {"",
                                        "MAX_RX_BUFFER_SIZE",
                                        "MAX_PASS_FILTER",
                                        "MAX_BLOCK_FILTER",
                                        "MAX_FILTER_MSG_LENGTH",
                                        "MAX_PERIODIC_MSGS",
                                        "MAX_PERIODIC_MSG_LENGTH"};
    std::vector<SPARAM> protocol;
    for (uint32_t p = 1; p <= 6; ++p) protocol.push_back({p, 0, 0});
    protocol.push_back({0x12, 0, 0});
    PackedList<SPARAM> plist{static_cast<uint32_t>(protocol.size()), protocol.data()};
    if (s.check("GET_PROTOCOL_INFO", s.lib_.PassThruIoctl(s.channel_, GET_PROTOCOL_INFO, &plist, nullptr))) {
        std::printf("  protocol %s:\n", protocolName(s.protocol_));
        for (const SPARAM& p : protocol)
            std::printf("    %-26s %u\n", p.Parameter <= 6 ? names[p.Parameter] : "MAX_FLOW_CONTROL_FILTER", p.Value);
    }
}

uint32_t flagsFor(const Options& o) { return o.extended ? CAN_29BIT_ID | CAN_ID_BOTH : CAN_ID_BOTH; }

int commandVersion(const Options& o, bool withInfo) {
    J2534Library lib;
    if (!loadProvider(o, lib)) return 1;
    Session s(lib);
    if (!s.open(o)) return 1;
    std::printf("device %u opened\n", s.device_);
    printVersions(s);
    if (withInfo && s.connect(o.protocol, flagsFor(o), o.baud)) printCapabilities(s);
    return 0;
}

int commandSend(const Options& o) {
    if (o.args.size() < 2) return usage();
    const auto frame = parseFrame(o.args[1]);
    if (!frame) {
        std::fprintf(stderr, "j2534: cannot read the frame %s\n", o.args[1].c_str());
        return 2;
    }
    J2534Library lib;
    if (!loadProvider(o, lib)) return 1;
    Session s(lib);
    if (!s.open(o) || !s.connect(o.protocol, flagsFor(o), o.baud) || !s.preparePins()) return 1;
    if (!s.send(s.message(*frame, o), o.timeout)) return 1;
    std::printf("sent %s\n", o.args[1].c_str());
    return 0;
}

// Dumps until the time is up or `count` frames were printed.
void dumpFor(Session& s, double seconds, uint32_t count) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    uint32_t printed = 0;
    while (std::chrono::steady_clock::now() < end && (count == 0 || printed < count)) {
        for (const PASSTHRU_MSG& m : s.receive(16, 50)) {
            std::printf("  %s\n", formatMessage(m).c_str());
            ++printed;
        }
    }
}

int commandDump(const Options& o) {
    J2534Library lib;
    if (!loadProvider(o, lib)) return 1;
    Session s(lib);
    if (!s.open(o) || !s.connect(o.protocol, flagsFor(o), o.baud) || !s.preparePins() || !s.passAll()) return 1;
    dumpFor(s, o.seconds, o.count);
    return 0;
}

int commandMonitor(const Options& o) {
    J2534Library lib;
    if (!loadProvider(o, lib)) return 1;
    Session s(lib);
    if (!s.open(o) || !s.connect(o.protocol, flagsFor(o), o.baud) || !s.preparePins() || !s.passAll()) return 1;
    const auto start = std::chrono::steady_clock::now();
    uint64_t frames = 0, bytes = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(o.seconds)) {
        for (const PASSTHRU_MSG& m : s.receive(64, 100)) {
            ++frames;
            bytes += m.DataSize - 4;
        }
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%llu frames, %llu payload bytes in %.1f s: %.0f frames/s\n", static_cast<unsigned long long>(frames),
                static_cast<unsigned long long>(bytes), elapsed, frames / elapsed);
    return 0;
}

int commandConfig(const Options& o) {
    if (o.args.size() < 3 || (o.args[1] != "get" && o.args[1] != "set")) return usage();
    const bool set = o.args[1] == "set";
    std::vector<SCONFIG> params;
    for (size_t i = 2; i < o.args.size(); ++i) {
        const std::string& a = o.args[i];
        const size_t eq = a.find('=');
        const auto id = parameterId(set ? a.substr(0, eq) : a);
        if (!id || (set && eq == std::string::npos)) {
            std::fprintf(stderr, "j2534: unknown parameter %s\n", a.c_str());
            return 2;
        }
        params.push_back({*id, set ? static_cast<uint32_t>(std::strtoul(a.c_str() + eq + 1, nullptr, 0)) : 0});
    }
    J2534Library lib;
    if (!loadProvider(o, lib)) return 1;
    Session s(lib);
    if (!s.open(o) || !s.connect(o.protocol, flagsFor(o), o.baud)) return 1;
    PackedList<SCONFIG> list{static_cast<uint32_t>(params.size()), params.data()};
    if (!s.check(set ? "SET_CONFIG" : "GET_CONFIG", lib.PassThruIoctl(s.channel_, set ? SET_CONFIG : GET_CONFIG, &list, nullptr)))
        return 1;
    for (const SCONFIG& p : params) std::printf("%-26s %u (0x%X)\n", parameterName(p.Parameter), p.Value, p.Value);
    return 0;
}

int commandPeriodic(const Options& o) {
    if (o.args.size() < 2) return usage();
    const auto frame = parseFrame(o.args[1]);
    if (!frame) return usage();
    J2534Library lib;
    if (!loadProvider(o, lib)) return 1;
    Session s(lib);
    if (!s.open(o) || !s.connect(o.protocol, flagsFor(o), o.baud) || !s.preparePins() || !s.passAll()) return 1;
    const PASSTHRU_MSG m = s.message(*frame, o);
    uint32_t id = 0;
    if (!s.check("PassThruStartPeriodicMsg", lib.PassThruStartPeriodicMsg(s.channel_, &m, &id, o.every))) return 1;
    std::printf("periodic message %u every %u ms\n", id, o.every);
    dumpFor(s, o.seconds, o.count);
    return 0;
}

bool demoRawChannels(J2534Library& lib, const Options& o, const Options& first, const Options& second);

int commandDemo(Options o) {
    std::printf("== The simulated adapter's ports (QVAPI, beside the provider)\n");
    std::vector<ChannelInfo> ports;
    if (!listPorts(ports) || ports.size() < 2) {
        std::fprintf(stderr, "j2534: the demo needs an adapter with two ports\n");
        return 1;
    }
    commandPorts();
    J2534Library lib;
    if (!loadProvider(o, lib)) return 1;

    Options first = o, second = o;
    first.device = "J2534-2:" + channelUidText(ports[0]);
    second.device = "J2534-2:" + channelUidText(ports[1]);
    first.deviceGiven = second.deviceGiven = true;

    if (!demoRawChannels(lib, o, first, second)) return 1;
    if (!demoDiagnostics(lib, first.device)) return 1;
    std::printf("\n== done: channels disconnected, devices closed\n");
    return 0;
}

bool demoRawChannels(J2534Library& lib, const Options& o, const Options& first, const Options& second) {
    std::printf("\n== PassThruOpen(\"%s\")\n", first.device.c_str());
    Session tester(lib);
    if (!tester.open(first)) return false;
    printVersions(tester);
    if (!tester.connect(CAN, 0, 500000)) return false;
    std::printf("  CAN channel %u at 500 kbit/s\n", tester.channel_);
    printCapabilities(tester);

    std::printf("\n== OBD-II request: engine speed (service 01, PID 0C) to 0x7DF\n");
    if (!tester.passOnly(0x7E8)) return false;
    FrameSpec request{0x7DF, false, std::string("\x02\x01\x0C\x00\x00\x00\x00\x00", 8)};
    const PASSTHRU_MSG m = tester.message(request, o);
    std::printf("  -> %s\n", formatMessage(m).c_str());
    if (!tester.send(m, 1000)) return false;
    const auto answer = tester.receive(1, 1000);
    if (answer.empty()) {
        std::fprintf(stderr, "j2534: no answer from the simulated node\n");
        return false;
    }
    std::printf("  <- %s\n", formatMessage(answer[0]).c_str());
    if (answer[0].DataSize >= 9 && answer[0].Data[5] == 0x41 && answer[0].Data[6] == 0x0C)
        std::printf("  engine speed: %.0f rpm\n", ((answer[0].Data[7] << 8) | answer[0].Data[8]) / 4.0);

    std::printf("\n== Periodic frame every 100 ms, seen on the second port \"%s\"\n", second.device.c_str());
    Session listener(lib);
    if (!listener.open(second) || !listener.connect(CAN, CAN_ID_BOTH, 500000) || !listener.passAll()) return false;
    FrameSpec heartbeat{0x321, false, std::string("\x11\x22\x33\x44", 4)};
    const PASSTHRU_MSG beat = tester.message(heartbeat, o);
    uint32_t periodicId = 0;
    if (!tester.check("PassThruStartPeriodicMsg", lib.PassThruStartPeriodicMsg(tester.channel_, &beat, &periodicId, 100)))
        return false;
    dumpFor(listener, 0.35, 0);
    (void)lib.PassThruStopPeriodicMsg(tester.channel_, periodicId);
    return true;
}

DiagnosticOptions diagnosticOptions(const Options& o) {
    DiagnosticOptions d;
    if (o.deviceGiven) d.device = o.device;
    d.baud = o.baud;
    d.extended = o.extended;
    d.fd = o.fd;
    d.blockSize = o.blockSize;
    d.stMin = o.stMin;
    d.txDataLength = o.txDataLength;
    return d;
}

int commandUds(const Options& o) {
    if (o.args.size() != 2) return usage();
    const auto request = parseHexBytes(o.args[1]);
    if (!request || request->empty()) {
        std::fprintf(stderr, "j2534: cannot read the request %s\n", o.args[1].c_str());
        return 2;
    }
    J2534Library lib;
    if (!loadProvider(o, lib)) return 1;
    return runUds(lib, diagnosticOptions(o), *request, o.timeout);
}

int commandIsoTpBench(const Options& o) {
    if (o.args.size() > 2) return usage();
    const uint32_t size = o.args.size() == 2 ? static_cast<uint32_t>(std::strtoul(o.args[1].c_str(), nullptr, 0)) : 4095;
    J2534Library lib;
    if (!loadProvider(o, lib)) return 1;
    return runIsoTpBench(lib, diagnosticOptions(o), o.count == 0 ? 5 : o.count, size, o.wire);
}

}  // namespace

int run(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        if (a == "--provider") {
            o.provider = providerFromOption(next());
        } else if (a == "--device") {
            o.device = next();
            o.deviceGiven = true;
        } else if (a == "--protocol") {
            const auto p = protocolId(next());
            if (!p) return usage();
            o.protocol = *p;
        } else if (a == "--baud") {
            o.baud = static_cast<uint32_t>(std::strtoul(next().c_str(), nullptr, 0));
        } else if (a == "--timeout") {
            o.timeout = static_cast<uint32_t>(std::strtoul(next().c_str(), nullptr, 0));
        } else if (a == "--every") {
            o.every = static_cast<uint32_t>(std::strtoul(next().c_str(), nullptr, 0));
        } else if (a == "--seconds") {
            o.seconds = std::strtod(next().c_str(), nullptr);
        } else if (a == "--count") {
            o.count = static_cast<uint32_t>(std::strtoul(next().c_str(), nullptr, 0));
        } else if (a == "--fd") {
            o.fd = true;
        } else if (a == "--brs") {
            o.brs = true;
        } else if (a == "--29") {
            o.extended = true;
        } else if (a == "--follow") {
            o.follow = true;
        } else if (a == "--wire") {
            o.wire = true;
        } else if (a == "--bs") {
            o.blockSize = static_cast<uint32_t>(std::strtoul(next().c_str(), nullptr, 0));
        } else if (a == "--stmin") {
            o.stMin = static_cast<uint32_t>(std::strtoul(next().c_str(), nullptr, 0));
        } else if (a == "--txdl") {
            o.txDataLength = static_cast<uint32_t>(std::strtoul(next().c_str(), nullptr, 0));
        } else {
            o.args.push_back(a);
        }
    }
    if (o.args.empty()) return usage();
    const std::string& command = o.args.front();
    if (command == "providers") return commandProviders();
    if (command == "ports") return commandPorts();
    if (command == "version") return commandVersion(o, false);
    if (command == "info") return commandVersion(o, true);
    if (command == "send") return commandSend(o);
    if (command == "dump") return commandDump(o);
    if (command == "monitor") return commandMonitor(o);
    if (command == "config") return commandConfig(o);
    if (command == "periodic") return commandPeriodic(o);
    if (command == "demo") return commandDemo(o);
    if (command == "uds") return commandUds(o);
    if (command == "isotp-bench") return commandIsoTpBench(o);
    if (command == "log") return summariseLogs(std::vector<std::string>(o.args.begin() + 1, o.args.end()), o.follow);
    return usage();
}

int main(int argc, char** argv) {
    // The provider's log writer finishes a session after the last close; give
    // it a moment so a short run still leaves its whole log behind.
    const long baseline = platform::threadCount();
    const int result = run(argc, argv);
    platform::waitForBackgroundThreads(baseline, std::chrono::seconds(2));
    return result;
}
