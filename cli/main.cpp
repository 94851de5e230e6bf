// j2534: a small J2534 client that loads any provider by path.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "channel_info.h"
#include "j2534_library.h"

using namespace qvj;
using namespace qvj::client;

namespace {

struct Options {
    platform::NativeString provider = defaultProviderPath();
    std::string device;  // empty: the saved selection
    bool deviceGiven = false;
    std::vector<std::string> args;
};

int usage() {
    std::fprintf(stderr,
                 "usage: j2534 [--provider PATH] [--device NAME] COMMAND\n"
                 "  ports     list the adapter ports QVAPI reports (channel UIDs)\n"
                 "  version   open the device and print its versions\n"
                 "  demo      open the first port of the adapter and print what it reports\n");
    return 2;
}

bool loadProvider(const Options& o, J2534Library& lib) {
    std::string error;
    if (!lib.load(o.provider, error)) {
        std::fprintf(stderr, "j2534: %s\n", error.c_str());
        return false;
    }
    return true;
}

int report(const J2534Library& lib, const char* call, uint32_t status) {
    std::fprintf(stderr, "%s: %s (0x%02X) %s\n", call, statusName(status), status, lib.lastError().c_str());
    return 1;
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

int commandVersion(const Options& o) {
    J2534Library lib;
    if (!loadProvider(o, lib)) return 1;
    uint32_t deviceId = 0;
    const std::string name = o.device;
    uint32_t s = lib.PassThruOpen(o.deviceGiven ? name.c_str() : nullptr, &deviceId);
    if (s != j2534::STATUS_NOERROR) return report(lib, "PassThruOpen", s);
    char firmware[80] = {}, library[80] = {}, api[80] = {};
    s = lib.PassThruReadVersion(deviceId, firmware, library, api);
    if (s != j2534::STATUS_NOERROR) {
        report(lib, "PassThruReadVersion", s);
        (void)lib.PassThruClose(deviceId);
        return 1;
    }
    std::printf("device %u opened\n  firmware %s\n  library  %s\n  API      %s\n", deviceId, firmware, library, api);
    s = lib.PassThruClose(deviceId);
    if (s != j2534::STATUS_NOERROR) return report(lib, "PassThruClose", s);
    std::printf("device %u closed\n", deviceId);
    return 0;
}

int commandDemo(Options o) {
    std::printf("== ports of the adapter\n");
    std::vector<ChannelInfo> ports;
    if (!listPorts(ports) || ports.empty()) return 1;
    commandPorts();
    if (!o.deviceGiven) {
        o.device = "J2534-2:" + channelUidText(ports.front());
        o.deviceGiven = true;
    }
    std::printf("\n== PassThruOpen(\"%s\") and PassThruReadVersion\n", o.device.c_str());
    return commandVersion(o);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--provider" && i + 1 < argc) {
            o.provider = platform::toNative(argv[++i]);
        } else if (a == "--device" && i + 1 < argc) {
            o.device = argv[++i];
            o.deviceGiven = true;
        } else {
            o.args.push_back(a);
        }
    }
    if (o.args.empty()) return usage();
    const std::string& command = o.args.front();
    if (command == "ports") return commandPorts();
    if (command == "version") return commandVersion(o);
    if (command == "demo") return commandDemo(o);
    return usage();
}
