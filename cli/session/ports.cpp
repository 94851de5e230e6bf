/*
 * Lists the adapter ports and turns what the user typed for a port into the channel UID that an
 * open takes. Both listing paths load the native API from the folder adapterLibraryFolder gives,
 * or by the default search when that is empty, enumerate, and unload it again. resolveDevices
 * should run before portOpenedBy, which returns a given device as it stands and would hand back a
 * bare index unchanged.
 */
#include "ports.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "native_api.h"
#include "selection_store.h"
#include "adapter_library.h"
#include "j2534_library.h"
#include "simulated_adapter.h"

namespace qvj::client {

namespace {

constexpr std::string_view kOpenPrefix = "J2534-2:";

std::string withoutOpenPrefix(const std::string& name) {
    return name.compare(0, kOpenPrefix.size(), kOpenPrefix) == 0 ? name.substr(kOpenPrefix.size()) : name;
}

}  // namespace

std::string portOpenedBy(const Options& o) {
    const std::string name = withoutOpenPrefix(o.device);
    // A bare "J2534-2:" is empty once the prefix is gone, so it falls through to the saved
    // selection like no device at all.
    if (o.deviceGiven && !name.empty()) return name;
    DeviceSelection saved;
    if (readSelection(saved) != SelectionRead::Valid) return {};
    // A manual selection already holds its UID, so the adapter library isn't loaded for it.
    if (saved.mode == DeviceSelection::Manual) return saved.channelUid;
    std::vector<ChannelInfo> ports;
    NativeApi api;
    std::string failure;
    const platform::NativeString folder = adapterLibraryFolder(o);
    if (!(folder.empty() ? loadNativeApi(api, failure) : loadNativeApiFrom(folder, api, failure))) return {};
    const bool listed = enumerateChannels(api, ports) == kQvOk;
    unloadNativeApi(api);
    // Automatic selection is predictable only with exactly one port; with none or several the
    // answer is empty.
    return listed && ports.size() == 1 ? channelUidText(ports.front()) : std::string();
}

bool listPorts(const Options& o, std::vector<ChannelInfo>& ports) {
    NativeApi api;
    std::string failure;
    const platform::NativeString folder = adapterLibraryFolder(o);
    const bool loaded = folder.empty() ? loadNativeApi(api, failure) : loadNativeApiFrom(folder, api, failure);
    if (!loaded) {
        // The simulator's reason is added only when the failure text mentions QV_Init; other load
        // failures are printed without it.
        const std::string reason = failure.find("QV_Init") != std::string::npos ? simulatorReason(o) : "";
        std::fprintf(stderr, "j2534: cannot list the ports: %s (%s%s)%s%s\n", failure.c_str(),
                     shownPath(folder).c_str(), kQvapiFileName, reason.empty() ? "" : ": ", reason.c_str());
        return false;
    }
    const QvStatus status = enumerateChannels(api, ports);
    // Unloaded before the status is looked at, so the failure path releases the API as well.
    unloadNativeApi(api);
    if (status != kQvOk) {
        std::fprintf(stderr, "j2534: cannot list the ports: enumeration failed, QVAPI status 0x%lX\n",
                     static_cast<unsigned long>(status));
        return false;
    }
    return true;
}

void printPort(size_t index, const ChannelInfo& p, FILE* out) {
    std::fprintf(out, "%2zu  %s  %-24s sn %-12s port %u%s\n", index, channelUidText(p).c_str(),
                 printable(p.modelName, sizeof p.modelName).c_str(),
                 printable(p.serialNumber, sizeof p.serialNumber).c_str(), p.port,
                 (p.capabilities & kCapCanFd) ? "  CAN FD" : "");
}

void printPorts(const std::vector<ChannelInfo>& ports, FILE* out) {
    for (size_t i = 0; i < ports.size(); ++i) printPort(i, ports[i], out);
}

namespace {

// One --device or --listen value; exit code, 0 to go on.
int resolveDevice(const Options& o, const char* option, std::string& device, std::vector<ChannelInfo>& ports,
                  bool& listed) {
    // An empty value means the option was not given, or was given as nothing, and needs no port
    // list.
    if (device.empty()) return 0;
    if (!isPortIndex(device)) {
        device = deviceNameForOpen(device).value_or(device);
        return 0;
    }
    // `listed` and `ports` are shared by both options, so --device 0 --listen 1 enumerates once
    // and both indexes refer to the same list.
    if (!listed && !listPorts(o, ports)) return 1;
    listed = true;
    const size_t index = std::strtoul(device.c_str(), nullptr, 10);
    // With two ports, index 2 is refused as "numbered 0 to 1". The empty list is handled apart
    // because size() - 1 would wrap around.
    if (index >= ports.size())
        return usageError(std::string(option) + " " + device + ": " +
                          (ports.empty() ? std::string("no port is connected")
                                         : "the ports are numbered 0 to " + std::to_string(ports.size() - 1)) +
                          " (j2534 ports lists them)");
    device = channelUidText(ports[index]);
    return 0;
}

}  // namespace

int resolveDevices(Options& o) {
    std::vector<ChannelInfo> ports;
    bool listed = false;
    // --listen is resolved only once --device succeeded, so at most one error is printed.
    if (const int exit = resolveDevice(o, "--device", o.device, ports, listed); exit != 0) return exit;
    return resolveDevice(o, "--listen", o.listen, ports, listed);
}

}  // namespace qvj::client
