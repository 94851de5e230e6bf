// The calls on devices and on channels as a whole: open, close, connect,
// disconnect, the version and the programming voltage.
#include <cstring>

#include "caller_memory.h"
#include "client.h"
#include "last_error.h"

namespace qvj::bridge {

using namespace j2534;
using namespace wire;

// A name that cannot be read ends the call before anything is posted. The new ID goes to `remote`,
// not to pDeviceID: the forwarder stores the ID it hands out there itself.
uint32_t Client::open(const void* pName, uint32_t* pDeviceID, uint32_t& remote) {
    Call call(*this, wire::kOpen);
    wire::Request& r = call.request();
    if (pName != nullptr) {
        std::string name;
        if (!platform::guardedReadText(static_cast<const char*>(pName), wire::kNameBytes - 1, name))
            return failArgument(ERR_NULL_PARAMETER, kTextName);
        // The read limit of kNameBytes - 1 leaves a byte for the terminator, which is sent too: a
        // name of 4 characters gives dataBytes 5.
        std::memcpy(call.data(), name.c_str(), name.size() + 1);
        r.dataBytes = uint32_t(name.size() + 1);
        // Lets the host tell a null name from an empty one, since the pointer itself does not
        // cross.
        r.given |= kPointer0;
    }
    if (writableOutput(pDeviceID)) r.given |= kPointer1;
    if (!call.exchange()) return failGone();
    // Taken whatever the status is; it means something only when finish() returns STATUS_NOERROR.
    remote = call.reply().value[0];
    return call.finish();
}

uint32_t Client::close(uint32_t deviceId) {
    Call call(*this, wire::kClose);
    call.request().arg[0] = deviceId;
    return call.exchange() ? call.finish() : failGone();
}

uint32_t Client::setProgrammingVoltage(uint32_t deviceId, uint32_t pinNumber, uint32_t voltage) {
    Call call(*this, wire::kSetProgrammingVoltage);
    call.request().arg[0] = deviceId;
    call.request().arg[1] = pinNumber;
    call.request().arg[2] = voltage;
    return call.exchange() ? call.finish() : failGone();
}

uint32_t Client::readVersion(uint32_t deviceId, char* pFirmwareVersion, char* pDllVersion, char* pApiVersion) {
    Call call(*this, wire::kReadVersion);
    wire::Request& r = call.request();
    r.arg[0] = deviceId;
    char* const buffers[3] = {pFirmwareVersion, pDllVersion, pApiVersion};
    // Buffer i sets bit i, so firmware and API buffers without a DLL buffer give 1 + 4 = 5.
    for (uint32_t i = 0; i < 3; ++i)
        if (writableText(buffers[i])) r.given |= 1u << i;
    if (!call.exchange()) return failGone();
    const uint32_t status = call.finish();
    if (status != STATUS_NOERROR) return status;
    const wire::Reply& a = call.reply();
    for (uint32_t i = 0; i < 3; ++i) {
        // The texts lie at fixed steps of kVersionBytes, so the third needs 3 * kVersionBytes
        // bytes. The check runs per text: buffers before a missing one are already filled.
        if (a.dataBytes < (i + 1) * kVersionBytes) return failBridge(ERR_FAILED, "the host's answer is short");
        const char* text = reinterpret_cast<const char*>(call.data()) + i * kVersionBytes;
        // Copies the text with its terminator and no padding, at most kVersionBytes bytes, so a
        // caller's buffer is not written past the text's own length.
        if (!platform::guardedWrite(buffers[i], text, strnlen(text, kVersionBytes - 1) + 1))
            return failArgument(ERR_NULL_PARAMETER, kTextVersionBuffer);
    }
    return status;
}

uint32_t Client::connect(uint32_t deviceId, uint32_t protocolId, uint32_t flags, uint32_t baudRate,
                         uint32_t* pChannelID, uint32_t& remote) {
    Call call(*this, wire::kConnect);
    wire::Request& r = call.request();
    r.arg[0] = deviceId;
    r.arg[1] = protocolId;
    r.arg[2] = flags;
    r.arg[3] = baudRate;
    // Only whether the pointer is writable is sent, and the host judges the call by that.
    if (writableOutput(pChannelID)) r.given |= kPointer0;
    if (!call.exchange()) return failGone();
    remote = call.reply().value[0];
    return call.finish();
}

uint32_t Client::disconnect(uint32_t channelId) {
    Call call(*this, wire::kDisconnect);
    call.request().arg[0] = channelId;
    return call.exchange() ? call.finish() : failGone();
}

}  // namespace qvj::bridge
