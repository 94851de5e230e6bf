// j2534: a small J2534 client that loads any provider by path.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "background_threads.h"
#include "candump.h"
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
    bool protocolGiven = false;
    uint32_t baud = 500000;
    bool fd = false, brs = false, extended = false;
    uint32_t timeout = 1000;
    uint32_t every = 100;
    double seconds = 2.0;
    uint32_t count = 0;
    bool follow = false;
    bool wire = false;
    bool help = false;
    bool candump = false;
    std::string interface = "can0";
    std::string output;
    std::string listen;  // replay: the port that records what arrives
    std::vector<IdFilter> filters;
    std::optional<uint32_t> blockSize, stMin, txDataLength;
    std::vector<std::string> args;
};

// Wrong usage: the message names what was wrong; exit status 2.
int usageError(const std::string& text) {
    std::fprintf(stderr, "j2534: %s\n", text.c_str());
    std::fprintf(stderr, "j2534: \"j2534 --help\" lists the commands and options\n");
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
        SCONFIG_LIST list{static_cast<uint32_t>(params.size()), params.data()};
        return check("PassThruIoctl(SET_CONFIG)", lib_.PassThruIoctl(channel_, SET_CONFIG, &list, nullptr));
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
    // Every failed call is reported with the export, the status and the
    // provider's own text, and makes the command fail.
    bool check(const char* call, uint32_t status) {
        if (status == STATUS_NOERROR) return true;
        std::fprintf(stderr, "j2534: %s failed: %s (0x%02X): %s\n", call, statusName(status), status,
                     lib_.lastError().c_str());
        failed_ = true;
        return false;
    }
    int result() const { return failed_ ? 1 : 0; }

    J2534Library& lib_;
    uint32_t device_ = 0;
    uint32_t channel_ = 0;
    uint32_t protocol_ = CAN;
    bool failed_ = false;
};

bool loadProvider(const Options& o, J2534Library& lib) {
    std::string error;
    if (!lib.load(o.provider, error)) {
        std::fprintf(stderr, "j2534: %s\n", error.c_str());
        return false;
    }
    return true;
}

std::string shownPath(const platform::NativeString& path) { return platform::toUtf8(path).value_or("?"); }

// The ports QVAPI reports, read through the selection library as the tool
// does, from the folder of the provider the client loads.
bool listPorts(const Options& o, std::vector<ChannelInfo>& ports) {
    NativeApi api;
    std::string failure;
    const platform::NativeString folder = platform::directoryOf(o.provider);
    const bool loaded = folder.empty() ? loadNativeApi(api, failure) : loadNativeApiFrom(folder, api, failure);
    if (!loaded) {
        std::fprintf(stderr, "j2534: cannot list the ports: %s (%s%s)\n", failure.c_str(), shownPath(folder).c_str(),
                     kQvapiFileName);
        return false;
    }
    const QvStatus status = enumerateChannels(api, ports);
    unloadNativeApi(api);
    if (status != kQvOk) {
        std::fprintf(stderr, "j2534: cannot list the ports: enumeration failed, QVAPI status 0x%lX\n",
                     static_cast<unsigned long>(status));
        return false;
    }
    return true;
}

std::string printable(const char* text, size_t capacity) {
    return std::string(text, std::find(text, text + capacity, '\0'));
}

void printPorts(const std::vector<ChannelInfo>& ports, FILE* out) {
    for (size_t i = 0; i < ports.size(); ++i) {
        const ChannelInfo& p = ports[i];
        std::fprintf(out, "%2zu  %s  %-24s sn %-12s port %u%s\n", i, channelUidText(p).c_str(),
                     printable(p.modelName, sizeof p.modelName).c_str(),
                     printable(p.serialNumber, sizeof p.serialNumber).c_str(), p.port,
                     (p.capabilities & kCapCanFd) ? "  CAN FD" : "");
    }
}

int commandPorts(const Options& o) {
    std::vector<ChannelInfo> ports;
    if (!listPorts(o, ports)) return 1;
    printPorts(ports, stdout);
    if (ports.empty()) std::printf("no CAN port connected\n");
    return 0;
}

// --device N (and --listen N): the port "ports" lists as N.
int resolveDeviceIndex(const Options& o, const char* option, std::string& device) {
    if (device.empty() || device.size() > 4 || device.find_first_not_of("0123456789") != std::string::npos) return 0;
    std::vector<ChannelInfo> ports;
    if (!listPorts(o, ports)) return 1;
    const size_t index = std::strtoul(device.c_str(), nullptr, 10);
    if (index >= ports.size())
        return usageError(std::string(option) + " " + device + ": " +
                          (ports.empty() ? std::string("no port is connected")
                                         : "the ports are numbered 0 to " + std::to_string(ports.size() - 1)) +
                          " (j2534 ports lists them)");
    device = channelUidText(ports[index]);
    return 0;
}

// After a failed open: what the user can do about the selection.
void explainOpenFailure(const Options& o, J2534Library& lib) {
    const std::string text = lib.lastError();
    if (o.deviceGiven) {
        if (text.find("termination preference") == std::string::npos && text.find("absent") == std::string::npos &&
            text.find("empty explicit") == std::string::npos)
            return;
        std::string selector = o.device.substr(0, 8) == "J2534-2:" ? o.device.substr(8) : o.device;
        if (!selector.empty() && !isValidChannelUid(selector))
            std::fprintf(stderr,
                         "j2534: --device \"%s\" is neither a port index nor a channel UID (24 upper-case hex "
                         "digits, ':', the port number); j2534 ports lists them\n",
                         o.device.c_str());
        return;
    }
    if (text.find("Select a device") == std::string::npos && text.find("saved selection") == std::string::npos)
        return;
    std::vector<ChannelInfo> ports;
    if (!listPorts(o, ports) || ports.empty()) return;
    std::fprintf(stderr, "j2534: no usable port is saved for applications that open \"the selected device\"; the "
                         "ports are:\n");
    printPorts(ports, stderr);
    const std::string uid = channelUidText(ports.front());
    std::fprintf(stderr,
                 "j2534: choose one for this command with --device 0 (or --device %s),\n"
                 "j2534: or save it for every application with: QVJ2534Config --select %s\n",
                 uid.c_str(), uid.c_str());
}

bool openSession(Session& s, const Options& o) {
    if (s.open(o)) return true;
    explainOpenFailure(o, s.lib_);
    return false;
}

void printVersions(Session& s) {
    char firmware[80] = {}, library[80] = {}, api[80] = {};
    if (s.check("PassThruReadVersion", s.lib_.PassThruReadVersion(s.device_, firmware, library, api)))
        std::printf("  firmware %s, library %s, API %s\n", firmware, library, api);
}

void printCapabilities(Session& s) {
    std::vector<SPARAM> device = {{1, 0, 0}, {6, 0, 0}, {7, 0, 0}, {0x4C, 0, 0}};
    SPARAM_LIST list{static_cast<uint32_t>(device.size()), device.data()};
    if (s.check("PassThruIoctl(GET_DEVICE_INFO)", s.lib_.PassThruIoctl(s.device_, GET_DEVICE_INFO, &list, nullptr))) {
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
    SPARAM_LIST plist{static_cast<uint32_t>(protocol.size()), protocol.data()};
    if (s.check("PassThruIoctl(GET_PROTOCOL_INFO)",
                s.lib_.PassThruIoctl(s.channel_, GET_PROTOCOL_INFO, &plist, nullptr))) {
        std::printf("  protocol %s:\n", protocolName(s.protocol_));
        for (const SPARAM& p : protocol)
            std::printf("    %-26s %u\n", p.Parameter <= 6 ? names[p.Parameter] : "MAX_FLOW_CONTROL_FILTER", p.Value);
    }
}

uint32_t flagsFor(const Options& o) { return o.extended ? CAN_29BIT_ID | CAN_ID_BOTH : CAN_ID_BOTH; }

// FD frames exist only on the CAN FD protocols.
int checkFdOptions(const Options& o) {
    if ((o.fd || o.brs) && !isFdProtocol(o.protocol))
        return usageError(std::string(o.fd ? "--fd" : "--brs") + " asks for CAN FD frames, which " +
                          protocolName(o.protocol) +
                          " does not carry: add --protocol CAN_FD_PS (ISO 15765: ISO15765_FD_PS; GM: GM_CAN_FD, "
                          "GM_ISO15765_FD)");
    if (o.brs && !o.fd) return usageError("--brs (bit rate switch) goes with --fd");
    return 0;
}

int commandVersion(const Options& o, bool withInfo) {
    J2534Library lib;
    if (!loadProvider(o, lib)) return 1;
    Session s(lib);
    if (!openSession(s, o)) return 1;
    std::printf("device %u opened\n", s.device_);
    printVersions(s);
    if (withInfo && s.connect(o.protocol, flagsFor(o), o.baud)) printCapabilities(s);
    return s.result();
}

int commandSend(const Options& o) {
    if (o.args.size() != 2) return usageError("send takes one frame, ID#DATA (e.g. 7E0#0201 0C)");
    const auto frame = parseFrame(o.args[1]);
    if (!frame) return usageError("cannot read the frame \"" + o.args[1] + "\": expected ID#DATA, e.g. 7E0#02010C");
    if (const int bad = checkFdOptions(o)) return bad;
    J2534Library lib;
    if (!loadProvider(o, lib)) return 1;
    Session s(lib);
    if (!openSession(s, o) || !s.connect(o.protocol, flagsFor(o), o.baud) || !s.preparePins()) return 1;
    if (!s.send(s.message(*frame, o), o.timeout)) return 1;
    std::printf("sent %s\n", o.args[1].c_str());
    return 0;
}

// Microseconds since the epoch now.
int64_t unixMicroseconds() {
    constexpr uint64_t kEpochFiletime = 116444736000000000ull;
    return static_cast<int64_t>((platform::systemTimeFiletime() - kEpochFiletime) / 10);
}

// Turns received messages into lines of the chosen format.
class FrameWriter {
  public:
    FrameWriter(const Options& o, FILE* out) : o_(o), out_(out) {}

    // False when the frame is filtered out.
    bool write(const PASSTHRU_MSG& m) {
        if (m.DataSize < 4) return false;
        const uint32_t id = messageId(m) & 0x1FFFFFFF;
        if (!o_.filters.empty() && std::none_of(o_.filters.begin(), o_.filters.end(), [&](const IdFilter& f) {
                return (id & f.mask) == (f.id & f.mask);
            }))
            return false;
        if (!o_.candump) {
            std::fprintf(out_, "  %s\n", formatMessage(m).c_str());
        } else {
            if (m.RxStatus & (TX_DONE | ISO15765_FIRST_FRAME)) return false;  // indications, not frames
            if (!anchored_) {
                anchored_ = true;
                anchorWallUs_ = unixMicroseconds();
                anchorTimestamp_ = m.Timestamp;
            }
            CandumpFrame f;
            f.timeUs = anchorWallUs_ + static_cast<int64_t>(static_cast<uint32_t>(m.Timestamp - anchorTimestamp_));
            f.interface = o_.interface;
            f.id = id;
            f.extended = (m.RxStatus & CAN_29BIT_ID) != 0;
            f.fd = (m.RxStatus & (FD_FRAME | GM_FD_FRAME)) != 0;
            f.flags = ((m.RxStatus & (FD_BRS | GM_FD_BRS)) ? kCandumpBrs : 0) |
                      ((m.RxStatus & (FD_ESI | GM_FD_ESI)) ? kCandumpEsi : 0);
            f.data.assign(reinterpret_cast<const char*>(m.Data) + 4, m.DataSize - 4);
            std::fprintf(out_, "%s\n", formatCandump(f).c_str());
        }
        std::fflush(out_);
        return true;
    }

  private:
    const Options& o_;
    FILE* out_;
    bool anchored_ = false;
    int64_t anchorWallUs_ = 0;
    uint32_t anchorTimestamp_ = 0;
};

// Dumps until the time is up or `count` frames were written.
void dumpFor(Session& s, const Options& o, FrameWriter& writer) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(o.seconds);
    uint32_t written = 0;
    while (std::chrono::steady_clock::now() < end && (o.count == 0 || written < o.count) && !s.failed_) {
        for (const PASSTHRU_MSG& m : s.receive(16, 50))
            if (writer.write(m) && ++written == o.count) break;
    }
}

void dumpFor(Session& s, double seconds, uint32_t count) {
    Options o;
    o.seconds = seconds;
    o.count = count;
    FrameWriter writer(o, stdout);
    dumpFor(s, o, writer);
}

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

// --output FILE, when given; false (and said) when it cannot be written.
bool openOutput(const Options& o, std::unique_ptr<FILE, FileCloser>& file) {
    if (o.output.empty()) return true;
    file.reset(std::fopen(o.output.c_str(), "w"));
    if (!file) std::fprintf(stderr, "j2534: cannot write %s: %s\n", o.output.c_str(), std::strerror(errno));
    return file != nullptr;
}

int commandDump(const Options& o) {
    if (o.args.size() != 1) return usageError("dump takes no arguments (\"" + o.args[1] + "\")");
    if (o.candump && isIsoTpProtocol(o.protocol))
        return usageError(std::string("--format candump writes CAN frames; ") + protocolName(o.protocol) +
                          " delivers ISO 15765 messages: use --protocol CAN or CAN_FD_PS");
    std::unique_ptr<FILE, FileCloser> file;
    if (!openOutput(o, file)) return 1;
    J2534Library lib;
    if (!loadProvider(o, lib)) return 1;
    Session s(lib);
    if (!openSession(s, o) || !s.connect(o.protocol, flagsFor(o), o.baud) || !s.preparePins() || !s.passAll())
        return 1;
    std::fprintf(stderr, "j2534: dumping %s at %u bit/s for %.1f s%s\n", protocolName(o.protocol), o.baud, o.seconds,
                 o.output.empty() ? "" : (" to " + o.output).c_str());
    FrameWriter writer(o, file ? file.get() : stdout);
    dumpFor(s, o, writer);
    return s.result();
}

int commandReplay(const Options& o) {
    if (o.args.size() != 2) return usageError("replay takes one candump log file");
    std::ifstream in(o.args[1]);
    if (!in) {
        std::fprintf(stderr, "j2534: cannot read %s: %s\n", o.args[1].c_str(), std::strerror(errno));
        return 1;
    }
    std::vector<CandumpFrame> frames;
    bool anyFd = false;
    size_t lineNumber = 0;
    for (std::string line; std::getline(in, line);) {
        ++lineNumber;
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        std::string why;
        auto f = parseCandump(line, why);
        if (!f) return usageError(o.args[1] + ":" + std::to_string(lineNumber) + ": not a candump log line: " + why);
        anyFd = anyFd || f->fd;
        frames.push_back(std::move(*f));
    }
    if (frames.empty()) return usageError(o.args[1] + " holds no frames");
    Options options = o;
    if (anyFd && !o.protocolGiven) options.protocol = CAN_FD_PS;
    if (anyFd && !isFdProtocol(options.protocol))
        return usageError(o.args[1] + " holds CAN FD frames, which " + protocolName(options.protocol) +
                          " does not carry: use --protocol CAN_FD_PS (or GM_CAN_FD)");
    if (isIsoTpProtocol(options.protocol))
        return usageError("replay sends CAN frames: use --protocol CAN or CAN_FD_PS");

    J2534Library lib;
    if (!loadProvider(options, lib)) return 1;
    Session s(lib);
    if (!openSession(s, options) || !s.connect(options.protocol, flagsFor(options), options.baud) ||
        !s.preparePins())
        return 1;
    // --listen: a second port records what reaches it, as dump does.
    std::unique_ptr<FILE, FileCloser> file;
    if (!openOutput(o, file)) return 1;
    Session listener(lib);
    Options listenOptions = options;
    listenOptions.device = o.listen;
    listenOptions.deviceGiven = true;
    if (!o.listen.empty() &&
        (!openSession(listener, listenOptions) ||
         !listener.connect(options.protocol, flagsFor(options), options.baud) || !listener.preparePins() ||
         !listener.passAll()))
        return 1;
    FrameWriter writer(o, file ? file.get() : stdout);
    // Waits until `due`, recording meanwhile when there is a listener.
    const auto waitUntil = [&](std::chrono::steady_clock::time_point due) {
        if (o.listen.empty()) return std::this_thread::sleep_until(due);
        for (auto now = std::chrono::steady_clock::now(); now < due && !listener.failed_;
             now = std::chrono::steady_clock::now()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count();
            for (const PASSTHRU_MSG& m : listener.receive(16, static_cast<uint32_t>(std::min<long long>(left, 20))))
                writer.write(m);
        }
    };

    const bool gm = options.protocol == GM_CAN_FD;
    const auto start = std::chrono::steady_clock::now();
    for (const CandumpFrame& f : frames) {
        waitUntil(start + std::chrono::microseconds(f.timeUs - frames.front().timeUs));
        PASSTHRU_MSG m{};
        m.ProtocolID = options.protocol;
        m.TxFlags = (f.extended ? CAN_29BIT_ID : 0) | (f.fd ? (gm ? GM_FD_FRAME : FD_FRAME) : 0) |
                    (f.fd && (f.flags & kCandumpBrs) ? (gm ? GM_FD_BRS : FD_BRS) : 0);
        setMessageId(m, f.id);
        std::memcpy(m.Data + 4, f.data.data(), f.data.size());
        m.DataSize = static_cast<uint32_t>(4 + f.data.size());
        if (!s.send(m, options.timeout)) return 1;
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    waitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));  // the last frames' arrival
    if (listener.failed_) return 1;
    std::printf("replayed %zu frames in %.3f s (the log spans %.3f s)\n", frames.size(), elapsed,
                (frames.back().timeUs - frames.front().timeUs) / 1e6);
    return 0;
}

int commandMonitor(const Options& o) {
    J2534Library lib;
    if (!loadProvider(o, lib)) return 1;
    Session s(lib);
    if (!openSession(s, o) || !s.connect(o.protocol, flagsFor(o), o.baud) || !s.preparePins() || !s.passAll())
        return 1;
    const auto start = std::chrono::steady_clock::now();
    uint64_t frames = 0, bytes = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(o.seconds) && !s.failed_) {
        for (const PASSTHRU_MSG& m : s.receive(64, 100)) {
            ++frames;
            bytes += m.DataSize - 4;
        }
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%llu frames, %llu payload bytes in %.1f s: %.0f frames/s\n", static_cast<unsigned long long>(frames),
                static_cast<unsigned long long>(bytes), elapsed, frames / elapsed);
    return s.result();
}

// A number in C notation (decimal, 0x hex, 0 octal) that fits 32 bits.
std::optional<uint32_t> number(const std::string& text) {
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || end == nullptr || *end != '\0' || v > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<uint32_t>(v);
}

int commandConfig(const Options& o) {
    if (o.args.size() < 2 || (o.args[1] != "get" && o.args[1] != "set"))
        return usageError("config needs \"get NAME...\" or \"set NAME=VALUE...\"");
    const bool set = o.args[1] == "set";
    if (o.args.size() < 3) return usageError(std::string("config ") + o.args[1] + " needs at least one parameter");
    std::vector<SCONFIG> params;
    for (size_t i = 2; i < o.args.size(); ++i) {
        const std::string& a = o.args[i];
        const size_t eq = a.find('=');
        if (set && eq == std::string::npos)
            return usageError("config set " + a + ": expected NAME=VALUE, e.g. " + a + "=1");
        if (!set && eq != std::string::npos)
            return usageError("config get " + a + ": expected a parameter name without a value");
        const std::string name = set ? a.substr(0, eq) : a;
        const auto id = parameterId(name);
        if (!id) return usageError("unknown parameter \"" + name + "\"; expected one of: " + parameterNames() +
                                   " (or a number)");
        std::optional<uint32_t> value = set ? number(a.substr(eq + 1)) : std::optional<uint32_t>(0);
        if (!value)
            return usageError("config set " + a + ": the value of " + name +
                              " must be a whole number (decimal or 0x hex) up to 0xFFFFFFFF");
        params.push_back({*id, *value});
    }
    J2534Library lib;
    if (!loadProvider(o, lib)) return 1;
    Session s(lib);
    if (!openSession(s, o) || !s.connect(o.protocol, flagsFor(o), o.baud)) return 1;
    // One parameter per call, so a refusal names the parameter.
    for (SCONFIG& p : params) {
        SCONFIG_LIST list{1, &p};
        const std::string call = std::string("PassThruIoctl(") + (set ? "SET_CONFIG " : "GET_CONFIG ") +
                                 parameterName(p.Parameter) + ")";
        if (!s.check(call.c_str(), lib.PassThruIoctl(s.channel_, set ? SET_CONFIG : GET_CONFIG, &list, nullptr)))
            return 1;
        std::printf("%-26s %u (0x%X)\n", parameterName(p.Parameter), p.Value, p.Value);
    }
    return 0;
}

int commandPeriodic(const Options& o) {
    if (o.args.size() != 2) return usageError("periodic takes one frame, ID#DATA");
    const auto frame = parseFrame(o.args[1]);
    if (!frame) return usageError("cannot read the frame \"" + o.args[1] + "\": expected ID#DATA, e.g. 321#11223344");
    if (const int bad = checkFdOptions(o)) return bad;
    J2534Library lib;
    if (!loadProvider(o, lib)) return 1;
    Session s(lib);
    if (!openSession(s, o) || !s.connect(o.protocol, flagsFor(o), o.baud) || !s.preparePins() || !s.passAll())
        return 1;
    const PASSTHRU_MSG m = s.message(*frame, o);
    uint32_t id = 0;
    if (!s.check("PassThruStartPeriodicMsg", lib.PassThruStartPeriodicMsg(s.channel_, &m, &id, o.every))) return 1;
    std::printf("periodic message %u every %u ms\n", id, o.every);
    FrameWriter writer(o, stdout);
    dumpFor(s, o, writer);
    return s.result();
}

bool demoRawChannels(J2534Library& lib, const Options& o, const Options& first, const Options& second);

int commandDemo(const Options& o) {
    std::printf("== The simulated adapter's ports (QVAPI, beside the provider)\n");
    std::vector<ChannelInfo> ports;
    if (!listPorts(o, ports) || ports.size() < 2) {
        std::fprintf(stderr, "j2534: the demo needs an adapter with two ports\n");
        return 1;
    }
    printPorts(ports, stdout);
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
    return !tester.failed_ && !listener.failed_;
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
    if (o.args.size() < 2 || (o.args.size() > 2 && o.args[1].substr(0, 1) == "@"))
        return usageError("uds takes one request: hex bytes (22 F1 90) or @FILE holding them");
    std::string text = o.args[1];
    for (size_t i = 2; i < o.args.size(); ++i) text += " " + o.args[i];
    std::string source = "the request";
    if (!text.empty() && text[0] == '@') {
        source = text.substr(1);
        std::ifstream in(source, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "j2534: cannot read %s: %s\n", source.c_str(), std::strerror(errno));
            return 1;
        }
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        for (char& c : text)
            if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    }
    const auto request = parseHexBytes(text);
    if (!request || request->empty())
        return usageError("cannot read " + (source == "the request" ? "the request \"" + text + "\"" : source) +
                          ": expected whole hex bytes, e.g. 22 F1 90");
    if (o.fd && o.protocolGiven && !isFdProtocol(o.protocol))
        return usageError("--fd asks for ISO15765_FD_PS; drop --protocol " + std::string(protocolName(o.protocol)));
    J2534Library lib;
    if (!loadProvider(o, lib)) return 1;
    const int result = runUds(lib, diagnosticOptions(o), *request, o.timeout);
    if (result == 1) explainOpenFailure(o, lib);
    return result;
}

int commandIsoTpBench(const Options& o) {
    if (o.args.size() > 2) return usageError("isotp-bench takes at most one size");
    std::optional<uint32_t> size = 4095;
    if (o.args.size() == 2 && !(size = number(o.args[1])))
        return usageError("isotp-bench: the size \"" + o.args[1] + "\" is not a number");
    J2534Library lib;
    if (!loadProvider(o, lib)) return 1;
    const int result = runIsoTpBench(lib, diagnosticOptions(o), o.count == 0 ? 5 : o.count, *size, o.wire);
    if (result == 1) explainOpenFailure(o, lib);
    return result;
}

int commandLog(const Options& o) {
    if (o.args.size() < 2) return usageError("log needs at least one log file");
    return summariseLogs(std::vector<std::string>(o.args.begin() + 1, o.args.end()), o.follow);
}

// The commands, in the order help lists them. A new command is one more entry.
struct Command {
    const char* name;
    const char* synopsis;
    const char* summary;
    const char* details;  // more for "help COMMAND"
    int (*run)(const Options&);
};

const Command kCommands[] = {
    {"providers", "providers", "the J2534 providers registered on this machine",
     "Lists name, vendor, bitness and library of every provider registered under\n"
     "PassThruSupport.04.04, in both registry views. Linux has no such registry.\n",
     [](const Options&) { return commandProviders(); }},
    {"ports", "ports", "list the adapter ports QVAPI reports (index, channel UID)",
     "Reads the ports through QVAPI beside the provider (--provider), without opening one.\n"
     "The index and the channel UID both work with --device.\n",
     commandPorts},
    {"version", "version", "open the device and print its versions", "", [](const Options& o) {
         return commandVersion(o, false);
     }},
    {"info", "info", "versions, device and protocol capabilities",
     "Opens the device, connects --protocol at --baud and reads GET_DEVICE_INFO and GET_PROTOCOL_INFO.\n",
     [](const Options& o) { return commandVersion(o, true); }},
    {"send", "send ID#DATA", "write one frame",
     "ID is hex (3 digits: 11-bit, more or above 7FF: 29-bit); DATA is hex bytes, '.' or ' '\n"
     "between them allowed. --fd and --brs need a CAN FD protocol (--protocol CAN_FD_PS).\n",
     commandSend},
    {"dump", "dump [--format candump] [--filter ID[/MASK]]... [--output FILE]", "print received frames",
     "Listens with a pass-all filter for --seconds (default 2) or until --count frames.\n"
     "--format candump  can-utils log lines: (epoch.usec) IFACE ID#DATA, ID##<flags>DATA for\n"
     "                  CAN FD (flags 1 bit rate switch, 2 error state); --interface NAME (default can0)\n"
     "--filter ID[/MASK]  keep frames whose identifier & MASK equals ID & MASK (hex; repeatable)\n"
     "--output FILE     write the lines to FILE instead of standard output\n",
     commandDump},
    {"replay", "replay FILE [--listen DEVICE]", "send the frames of a candump log with their original spacing",
     "The first frame goes at once, each later one at its offset from the first. A log with\n"
     "CAN FD frames is sent on CAN_FD_PS unless --protocol names another FD protocol.\n"
     "--listen DEVICE  meanwhile record what arrives on another port (index or channel UID),\n"
     "                 with dump's --format, --filter and --output\n",
     commandReplay},
    {"monitor", "monitor", "frames per second on the bus", "", commandMonitor},
    {"config", "config get NAME... | config set NAME=VALUE...", "read or change configuration parameters",
     "NAME is a parameter name (see below) or its number; VALUE is decimal or 0x hex.\n", commandConfig},
    {"periodic", "periodic ID#DATA", "send a frame every --every ms while dumping", "", commandPeriodic},
    {"uds", "uds HEX | uds @FILE", "one UDS request to the ECU (0x7E0, --29: 0x18DA10F1)",
     "The request is hex bytes (22 F1 90), or @FILE: a file holding them (blanks and line breaks\n"
     "allowed). Long answers are wrapped, 32 bytes a line. On a terminal a transfer shows its progress.\n"
     "--fd uses ISO15765_FD_PS. Exit status 3 when the ECU answers negatively.\n",
     commandUds},
    {"isotp-bench", "isotp-bench [SIZE]", "transfers to and from the ECU, with throughput",
     "--count rounds (default 5) of SIZE bytes (default 4095); --wire times the simulated bus.\n",
     commandIsoTpBench},
    {"log", "log FILE... [--follow]", "summarise the provider's diagnostic log files",
     "Exit status 1 when a file cannot be read or has no session header (a rotated part or\n"
     "not a provider log).\n",
     commandLog},
    {"demo", "demo", "the guided tour against the simulated adapter", "", commandDemo},
};

const Command* findCommand(const std::string& name) {
    for (const Command& c : kCommands)
        if (name == c.name) return &c;
    return nullptr;
}

void printHelp() {
    std::printf("usage: j2534 [OPTIONS] COMMAND [ARGUMENTS]\n"
                "       j2534 help COMMAND   (or j2534 COMMAND --help)\n\ncommands:\n");
    for (const Command& c : kCommands) std::printf("  %-14s %s\n", c.name, c.summary);
    std::printf(
        "\noptions:\n"
        "  --provider PATH|NAME  the J2534 library to load, or a registered provider's name; default %s\n"
        "  --device NAME     the port to open: an index that \"j2534 ports\" prints, or a channel\n"
        "                    UID (24 upper-case hex digits, ':', the port number, e.g.\n"
        "                    51560A1C000123456789ABCD:1), \"J2534-2:\" before it allowed.\n"
        "                    Without it the saved selection is opened (QVJ2534Config --select).\n"
        "  --protocol NAME   default CAN; one of %s\n"
        "  --baud BPS        nominal bit rate (default 500000)\n"
        "  --fd --brs        CAN FD frames, with bit rate switch (CAN FD protocols only)\n"
        "  --29              29-bit identifiers\n"
        "  --timeout MS  --every MS  --seconds S  --count N\n"
        "  --bs N --stmin N --txdl N   ISO 15765 block size, STmin, CAN FD frame length\n"
        "  --wire            simulated bus on wire time (isotp-bench)\n"
        "  --format text|candump  --filter ID[/MASK]  --output FILE  --interface NAME   (dump)\n"
        "  --listen DEVICE   replay: record what another port receives\n"
        "  --follow          keep reading the last log file (log)\n"
        "\nparameters (config): %s\n"
        "\nexit status: 0 done; 1 a J2534 call, the provider or a file failed; 2 wrong usage;\n"
        "3 the ECU answered negatively (uds)\n",
        shownPath(defaultProviderPath()).c_str(), protocolNames().c_str(), parameterNames().c_str());
}

void printCommandHelp(const Command& c) {
    std::printf("usage: j2534 [OPTIONS] %s\n%s.\n%s", c.synopsis, c.summary, c.details);
    std::printf("Options and parameter names: j2534 --help\n");
}

// Parses the command line; a non-negative result is the exit code.
int parseArguments(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        std::string value;
        const auto needValue = [&]() {
            if (i + 1 >= argc) return false;
            value = argv[++i];
            return true;
        };
        const auto numberOption = [&](uint32_t& out) -> int {
            if (!needValue()) return usageError(a + " needs a number");
            const auto v = number(value);
            if (!v) return usageError(a + " takes a whole number, not \"" + value + "\"");
            out = *v;
            return -1;
        };
        int bad = -1;
        uint32_t scratch = 0;
        if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--provider" || a == "--device" || a == "--protocol" || a == "--seconds" ||
                   a == "--format" || a == "--filter" || a == "--output" || a == "--interface" ||
                   a == "--listen") {
            if (!needValue()) return usageError(a + " needs a value");
            if (a == "--provider") {
                o.provider = providerFromOption(value);
            } else if (a == "--device") {
                o.device = value;
                o.deviceGiven = true;
            } else if (a == "--protocol") {
                const auto p = protocolId(value);
                if (!p) return usageError("unknown protocol \"" + value + "\"; expected one of: " + protocolNames());
                o.protocol = *p;
                o.protocolGiven = true;
            } else if (a == "--seconds") {
                char* end = nullptr;
                o.seconds = std::strtod(value.c_str(), &end);
                if (value.empty() || *end != '\0' || !(o.seconds >= 0))
                    return usageError("--seconds takes a number of seconds, not \"" + value + "\"");
            } else if (a == "--format") {
                if (value != "text" && value != "candump")
                    return usageError("--format takes \"text\" or \"candump\", not \"" + value + "\"");
                o.candump = value == "candump";
            } else if (a == "--filter") {
                const auto f = parseIdFilter(value);
                if (!f) return usageError("--filter takes ID or ID/MASK in hex (e.g. 7E8 or 700/F00), not \"" + value + "\"");
                o.filters.push_back(*f);
            } else if (a == "--output") {
                o.output = value;
            } else if (a == "--listen") {
                o.listen = value;
            } else {
                o.interface = value;
            }
        } else if (a == "--baud") {
            bad = numberOption(o.baud);
        } else if (a == "--timeout") {
            bad = numberOption(o.timeout);
        } else if (a == "--every") {
            bad = numberOption(o.every);
        } else if (a == "--count") {
            bad = numberOption(o.count);
        } else if (a == "--bs" || a == "--stmin" || a == "--txdl") {
            bad = numberOption(scratch);
            (a == "--bs" ? o.blockSize : a == "--stmin" ? o.stMin : o.txDataLength) = scratch;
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
        } else if (a.size() > 1 && a[0] == '-' && a != "-") {
            return usageError("unknown option " + a);
        } else {
            o.args.push_back(a);
        }
        if (bad >= 0) return bad;
    }
    return -1;
}

}  // namespace

int run(int argc, char** argv) {
    Options o;
    if (const int exit = parseArguments(argc, argv, o); exit >= 0) return exit;
    if (o.args.empty()) {
        if (o.help) {
            printHelp();
            return 0;
        }
        return usageError("no command given");
    }
    if (o.args.front() == "help") {
        if (o.args.size() == 1) {
            printHelp();
            return 0;
        }
        const Command* c = findCommand(o.args[1]);
        if (c == nullptr) return usageError("unknown command \"" + o.args[1] + "\"");
        printCommandHelp(*c);
        return 0;
    }
    const Command* command = findCommand(o.args.front());
    if (command == nullptr) return usageError("unknown command \"" + o.args.front() + "\"");
    if (o.help) {
        printCommandHelp(*command);
        return 0;
    }
    if (o.deviceGiven)
        if (const int exit = resolveDeviceIndex(o, "--device", o.device); exit != 0) return exit;
    if (const int exit = resolveDeviceIndex(o, "--listen", o.listen); exit != 0) return exit;
    return command->run(o);
}

int main(int argc, char** argv) {
    // The provider's log writer finishes a session after the last close; give
    // it a moment so a short run still leaves its whole log behind.
    const long baseline = platform::threadCount();
    const int result = run(argc, argv);
    platform::waitForBackgroundThreads(baseline, std::chrono::seconds(2));
    return result;
}
