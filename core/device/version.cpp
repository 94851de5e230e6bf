// PassThruReadVersion and PassThruSetProgrammingVoltage: device-level queries
// that never call the adapter.
#include <cstdio>
#include <cstring>

#include "device.h"
#include "device_calls.h"
#include "failure.h"
#include "j2534/j2534.h"
#include "platform.h"
#include "provider.h"
#include "version.h"

namespace qvj {

using namespace j2534;

namespace {

// Answers two device queries from what the core already holds: version texts, and a programming
// voltage request that ends in an error on each path. Both find the device by id, then refuse one
// that is lost or closing. Failures go through failCall, so the thread's detail text matches the
// returned status.
constexpr size_t kVersionBytes = 80;

bool writeText(char* destination, const char* text) {
    return platform::guardedWrite(destination, text, std::strlen(text) + 1);
}

}  // namespace

uint32_t PassThruReadVersion(uint32_t deviceId, char* firmware, char* library, char* api) {
    if (firmware == nullptr || library == nullptr || api == nullptr)
        return failCall(ERR_NULL_PARAMETER, "Missing version buffers");
    char firmwareText[kVersionBytes];
    {
        Provider& p = provider();
        // The lock covers lookup and formatting only. The text goes to a local buffer, so the
        // caller's memory is written after the lock is released.
        std::lock_guard guard(p.lock);
        const auto it = p.devices.find(deviceId);
        if (it == p.devices.end()) return failCall(ERR_INVALID_DEVICE_ID, "Unknown device");
        const Device& d = *it->second;
        if (d.connectionLost || d.closing) return failCall(ERR_DEVICE_NOT_CONNECTED, "Device is disconnected");
        // Four 32-bit numbers need at most 4 * 10 digits, 3 dots and a zero, 44 bytes, so the
        // 80-byte buffer does not cut them.
        std::snprintf(firmwareText, sizeof firmwareText, "%u.%u.%u.%u", d.info.firmware[0], d.info.firmware[1],
                      d.info.firmware[2], d.info.firmware[3]);
    }
    // Buffers the caller cannot give us count as missing rather than crash the caller.
    if (!writeText(firmware, firmwareText) || !writeText(library, kLibraryVersion) || !writeText(api, kApiVersion))
        return failCall(ERR_NULL_PARAMETER, "Missing version buffers");
    return STATUS_NOERROR;
}

uint32_t PassThruSetProgrammingVoltage(uint32_t deviceId, uint32_t, uint32_t) {
    // The shared pointer keeps the device alive for the rest of the call, even if another thread
    // closes it meanwhile.
    const std::shared_ptr<Device> device = findDevice(deviceId);
    if (!device) return failCall(ERR_INVALID_DEVICE_ID, "Unknown device");
    if (device->connectionLost || device->closing) return failCall(ERR_DEVICE_NOT_CONNECTED, "Device is disconnected");
    return failCall(ERR_NOT_SUPPORTED, "Programming voltage is not available");
}

}  // namespace qvj
