// PassThruOpen: from the caller's name and the saved selection to one claimed,
// opened adapter port.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "caller_packing.h"
#include "channel_info.h"
#include "device.h"
#include "device_calls.h"
#include "failure.h"
#include "j2534/j2534.h"
#include "lock_files.h"
#include "provider.h"
#include "selection_store.h"
#include "sink.h"
#include "trace.h"

namespace qvj {
namespace {

using namespace j2534;

constexpr const char* kNamePrefix = "J2534-2:";
// Must equal the number of characters in kNamePrefix, as it is used both to compare the prefix and
// to cut it off.
constexpr size_t kNamePrefixLength = 8;
// No selector is longer than a channel UID; a longer name can only be refused.
constexpr size_t kNameReadLimit = 256;

// The selector text is compared with channelUidText of each port, whether it came from the caller,
// the saved selection or the automatic choice. explicitName records that the caller gave it, which
// changes how the saved selection is used.
struct Selector {
    bool explicitName = false;
    std::string text;
};

// Unloads QVAPI on the way out when no device is open (provider lock held).
class UnloadUnlessOpen {
public:
    explicit UnloadUnlessOpen(Provider& p) : p_(p) {}
    ~UnloadUnlessOpen() {
        // Runs on each way out, success included; by then a successful open has put its device in
        // the table, so the API stays loaded.
        if (p_.devices.empty()) unloadNativeApi(p_.native);
    }
    UnloadUnlessOpen(const UnloadUnlessOpen&) = delete;
    UnloadUnlessOpen& operator=(const UnloadUnlessOpen&) = delete;

private:
    Provider& p_;
};

bool isDeviceKey(const std::string& selector) {
    // The size test comes first, so the separator can be indexed without running past the end.
    if (selector.size() <= kDeviceKeyLength || selector[kDeviceKeyLength] != ':') return false;
    // Only upper-case hex digits count. strchr also finds the terminating null of its search
    // string, so a null character in the selector has to be refused separately.
    for (size_t i = 0; i < kDeviceKeyLength; ++i)
        if (std::strchr("0123456789ABCDEF", selector[i]) == nullptr || selector[i] == '\0') return false;
    return true;
}

// The port of an automatic selection: the only CAN port present.
uint32_t chooseOnlyPort(const DeviceSelection& saved, Selector& selector, bool& termination) {
    Provider& p = provider();
    // The lock is held only for this search and released on return, because PassThruOpen prepares
    // the lock file without it. The port found here may be gone by then, so PassThruOpen
    // enumerates again.
    std::lock_guard guard(p.lock);
    UnloadUnlessOpen unload(p);
    std::string failure;
    if (!loadNativeApi(p.native, failure)) return failCall(ERR_DEVICE_NOT_CONNECTED, failure.c_str());
    std::vector<ChannelInfo> ports;
    if (const QvStatus s = enumerateChannels(p.native, ports); s != kQvOk) return failNative(s, "Enumerate first selection");
    if (ports.empty()) return failCall(ERR_DEVICE_NOT_CONNECTED, "No local CAN/CAN FD channel is connected");
    // With two or more ports there is no automatic choice: the call fails instead of taking the
    // first.
    if (ports.size() > 1) return failCall(ERR_FAILED, "Select a device and channel in QUARVIS J2534 Configuration");
    selector.text = channelUidText(ports.front());
    termination = saved.termination;
    return STATUS_NOERROR;
}

// Takes the prepared claim on the adapter (provider lock held; never waits).
// `refusal`: why the lock file could not be opened, when another user's.
uint32_t claimAdapter(platform::SystemClaim::Result preparation, platform::SystemClaim& prepared,
                      const std::string& refusal) {
    using Result = platform::SystemClaim::Result;
    // The claim is taken only if its preparation succeeded; otherwise the preparation's own result
    // is reported, so NotAFile from the preparation reaches the switch unchanged.
    const Result r = preparation == Result::Claimed ? prepared.take() : preparation;
    switch (r) {
        case Result::Claimed: return STATUS_NOERROR;
        case Result::AlreadyHeld:
            return failCall(ERR_DEVICE_IN_USE, "The selected physical device is open in another J2534 process");
        case Result::NotAFile: return failCall(ERR_FAILED, kTextLockNotAFile);
        case Result::UnsafeFolder: return failCall(ERR_FAILED, kTextLockFolderUnsafe);
        case Result::Failed: break;
    }
    if (!refusal.empty()) return failCall(ERR_FAILED, refusal.c_str());
    return failCall(ERR_FAILED, "Cannot coordinate access to the selected device");
}

int boundedLength(const char* text, size_t capacity) {
    // A text that fills its field has no terminator, and the result is then the capacity. The int
    // type is what the %.*s precision in recordIdentity expects.
    return static_cast<int>(std::find(text, text + capacity, '\0') - text);
}

void recordIdentity(const Device& d) {
    char text[256] = {};
    std::snprintf(text, sizeof text, "model=%.*s sn=%.*s firmware=%u.%u.%u.%u",
                  boundedLength(d.info.modelName, sizeof d.info.modelName), d.info.modelName,
                  boundedLength(d.info.serialNumber, sizeof d.info.serialNumber), d.info.serialNumber,
                  d.info.firmware[0], d.info.firmware[1], d.info.firmware[2], d.info.firmware[3]);
    diagnostic::recordEvent(d.sink, "DEVICE_IDENTITY", d.id, d.info.port, d.info.capabilities, text);
}

}  // namespace

uint32_t PassThruOpen(const void* pName, uint32_t* pDeviceID, const void* callerAddress) {
    // Comes before the provider is used, so that the fork handlers are in place by the time a
    // device exists.
    watchForFork();
    const std::shared_ptr<diagnostic::Sink> sink = diagnostic::acquireSink();
    diagnostic::recordEvent(sink, "OPEN_BEGIN", 0, 0, 0, nullptr);
    readTraceSwitch();

    // The ID is zeroed before anything else can fail, so a later failure leaves 0 and not an old
    // ID, and an unwritable pointer is found before an adapter is opened.
    const uint32_t zero = 0;
    if (pDeviceID == nullptr || !platform::guardedWrite(pDeviceID, &zero, sizeof zero))
        return failCall(ERR_NULL_PARAMETER, "Missing device ID output");
    if (!callerPackingMatches(callerAddress, "OPEN_CALL")) return failCall(ERR_NOT_SUPPORTED, kTextPackingDiffers);

    Selector selector;
    if (pName != nullptr) {
        std::string name;
        if (!platform::guardedReadText(static_cast<const char*>(pName), kNameReadLimit, name))
            return failCall(ERR_NULL_PARAMETER, "Device name is not readable");
        // The bare prefix means the same as no name. "J2534-2:ABC" and "ABC" both select ABC,
        // while an empty string is an explicit name and is refused below.
        if (name != kNamePrefix) {
            selector.explicitName = true;
            selector.text = name.compare(0, kNamePrefixLength, kNamePrefix) == 0 ? name.substr(kNamePrefixLength) : name;
        }
    }

    DeviceSelection saved;
    const SelectionRead read = readSelection(saved);
    bool termination = false;
    // An invalid saved selection is tolerated when the caller names the port, an unreadable one is
    // not.
    if (read == SelectionRead::Unreadable || (read == SelectionRead::Invalid && !selector.explicitName))
        return failCall(ERR_FAILED, "The saved selection is invalid or unreadable; use QUARVIS J2534 Configuration");
    if (!selector.explicitName) {
        // Only a valid manual selection names a port; in the other cases that get this far the
        // single connected port is looked for.
        if (read == SelectionRead::Valid && saved.mode == DeviceSelection::Manual) {
            selector.text = saved.channelUid;
            termination = saved.termination;
        } else if (const uint32_t s = chooseOnlyPort(saved, selector, termination); s != STATUS_NOERROR) {
            return s;
        }
    }

    if (selector.text.empty()) return failCall(ERR_FAILED, "An empty explicit device selector is invalid");
    diagnostic::recordEvent(sink, "DEVICE_SELECTION", 0, 0, 0, selector.text.c_str());
    // The two paths without an explicit name have already set the termination, so it is looked up
    // here only for a port the caller named.
    if (selector.explicitName && !terminationFor(selector.text, termination, &saved))
        return failCall(ERR_FAILED, "Cannot read this device/port's saved termination preference");

    // The lock file is opened before the provider lock: file work may wait on
    // the system, and every other call of the process waits for that lock.
    const bool claims = isDeviceKey(selector.text);
    // A view into selector.text, which must not change while the key is in use. It is empty when
    // the selector does not have the form of a device key.
    const std::string_view key(selector.text.data(), claims ? kDeviceKeyLength : 0);
    platform::SystemClaim prepared;
    // The name holds the adapter's key without the port part, so all ports of one adapter compete
    // for the same claim.
    const std::string claimName = std::string(kDeviceMutexPrefix) + std::string(key);
    const platform::SystemClaim::Result preparation =
        claims ? platform::SystemClaim::prepare(claimName, prepared) : platform::SystemClaim::Result::Claimed;
    // Another user's lock file this user may not read: which one, and why.
    const std::string refusal =
        preparation == platform::SystemClaim::Result::Failed ? platform::lockFileRefusal(claimName) : std::string();

    Provider& p = provider();
    std::lock_guard guard(p.lock);
    // Declared after the guard so that it is destroyed first and unloads the API while the
    // provider lock is still held.
    UnloadUnlessOpen unload(p);

    std::shared_ptr<Device::Lease> lease;
    if (claims) {
        // If this process already has a port of the same adapter open, its lease is shared and no
        // second claim is taken. If the open fails later, the local pointer gives up this share on
        // return.
        for (const auto& [id, open] : p.devices) {
            if (channelUidText(open->info).compare(0, kDeviceKeyLength, key) == 0) {
                lease = open->lease;
                break;
            }
        }
        if (!lease) {
            if (const uint32_t s = claimAdapter(preparation, prepared, refusal); s != STATUS_NOERROR) return s;
            lease = std::make_shared<Device::Lease>();
            lease->claim = std::move(prepared);
        }
    }

    std::string failure;
    if (!loadNativeApi(p.native, failure)) return failCall(ERR_DEVICE_NOT_CONNECTED, failure.c_str());
    diagnostic::recordEvent(sink, "QVAPI_RUNTIME_VERSION", p.native.QV_GetVersion(), 0, 0, "");

    std::vector<ChannelInfo> ports;
    if (const QvStatus s = enumerateChannels(p.native, ports); s != kQvOk) return failNative(s, "Enumerate");
    // Points into the vector above, which must stay unchanged until the entry is copied into the
    // device.
    const ChannelInfo* port = nullptr;
    for (const ChannelInfo& info : ports) {
        if (channelUidText(info) == selector.text) {
            port = &info;
            break;
        }
    }
    if (port == nullptr)
        return failCall(ERR_DEVICE_NOT_CONNECTED, "The selected device/port is absent or cannot be accessed");
    // Sharing a lease lets different ports of an adapter be open together; the same port twice is
    // refused here.
    for (const auto& [id, open] : p.devices)
        if (channelUidText(open->info) == selector.text) return failCall(ERR_DEVICE_IN_USE, "Device/port is already open");

    auto device = std::make_shared<Device>();
    device->info = *port;
    device->id = allocateId(p);
    device->lease = lease;
    device->sink = sink;
    recordIdentity(*device);
    device->termination = termination;
    // The saved sample points count only when the manual selection names this very port. An
    // explicit name for that port gets them too; another port of the same adapter does not.
    device->samplePointsSet = read == SelectionRead::Valid && saved.mode == DeviceSelection::Manual &&
                              saved.channelUid == selector.text && saved.samplePointsSet;
    device->canFd = device->samplePointsSet && saved.canFd;
    device->nominalSamplePoint = saved.nominalSamplePoint;
    device->dataSamplePoint = saved.dataSamplePoint;
    // 0 marks an exhausted ID space and is also what the caller's variable holds after a failure,
    // so it cannot serve as a device ID. No native handle is open yet, so nothing has to be
    // closed.
    if (device->id == 0) return failCall(ERR_EXCEEDED_LIMIT, "Device ID space exhausted");

    // The port is opened with these fixed values whatever was saved; the saved sample points are
    // only kept on the device at this stage.
    const NativeBitTiming timing{500, 500, 75, 80, {}};
    if (const QvStatus s = p.native.QV_OpenEx(&device->handle, &device->info, 1, 0xFFFF, &timing, nullptr, 0);
        s != kQvOk)
        return failNative(s, "Open");
    // Device has no destructor that closes the native handle, so from here until the table owns
    // the device each failure path must call QV_Close itself.
    if (!platform::Module::pinContaining(reinterpret_cast<const void*>(&PassThruOpen), device->modulePin)) {
        (void)p.native.QV_Close(device->handle);
        return failCall(ERR_FAILED, "Cannot retain the active provider module");
    }
    // Inserting may run out of memory. The handle is closed before the exception goes on, because
    // UnloadUnlessOpen may unload the API during the unwinding.
    try {
        p.devices.emplace(device->id, device);
    } catch (...) {
        (void)p.native.QV_Close(device->handle);
        device->modulePin.release();
        throw;
    }
    // The caller receives the ID only now, when the device is already in the table and can be
    // found by it.
    const uint32_t id = device->id;
    (void)platform::guardedWrite(pDeviceID, &id, sizeof id);
    traceEvent("OPEN_OK", id, 0, 0);
    return STATUS_NOERROR;
}

}  // namespace qvj
