// Channel exports until channels are connected for real: every lookup fails as
// it will then, and a known device is told channels are not available yet.
#include "channel_calls.h"

#include "caller_packing.h"
#include "channel.h"
#include "device.h"
#include "failure.h"
#include "provider.h"
#include "trace.h"

namespace qvj {

using namespace j2534;

namespace {

constexpr const char* kTextUnknownChannel = "Unknown channel";

// Both ways return the same status and text. Unscoped calls go through failScoped, which is also
// given the export's name and the channel ID.
uint32_t unknownChannel(const char* exportName, uint32_t channelId, bool scoped) {
    return scoped ? failCall(ERR_INVALID_CHANNEL_ID, kTextUnknownChannel)
                  : failScoped(exportName, channelId, ERR_INVALID_CHANNEL_ID, kTextUnknownChannel);
}

// The lookup's result is dropped on purpose: whatever it finds, the answer is that the channel is
// unknown.
uint32_t channelNotFound(uint32_t channelId, const char* exportName, bool scoped) {
    (void)findChannel(channelId);
    return unknownChannel(exportName, channelId, scoped);
}

}  // namespace

// Only the device ID matters here. An unknown device gets ERR_INVALID_DEVICE_ID, a known one
// ERR_NOT_SUPPORTED, and the remaining arguments are not looked at.
uint32_t PassThruConnect(uint32_t deviceId, uint32_t, uint32_t, uint32_t, uint32_t*) {
    const auto device = findDevice(deviceId);
    if (!device) return failCall(ERR_INVALID_DEVICE_ID, "Unknown device");
    return failCall(ERR_NOT_SUPPORTED, "Channels are not available in this version");
}

uint32_t PassThruDisconnect(uint32_t channelId) { return channelNotFound(channelId, "PassThruDisconnect", true); }

uint32_t PassThruReadMsgs(uint32_t channelId, PASSTHRU_MSG*, uint32_t*, uint32_t) {
    // Reading and writing pass false, so their failure is reported through failScoped; the other
    // channel exports pass true and use failCall.
    return channelNotFound(channelId, "PassThruReadMsgs", false);
}

uint32_t PassThruWriteMsgs(uint32_t channelId, const PASSTHRU_MSG*, uint32_t*, uint32_t) {
    return channelNotFound(channelId, "PassThruWriteMsgs", false);
}

uint32_t PassThruStartPeriodicMsg(uint32_t channelId, const PASSTHRU_MSG*, uint32_t*, uint32_t) {
    return channelNotFound(channelId, "PassThruStartPeriodicMsg", true);
}

uint32_t PassThruStopPeriodicMsg(uint32_t channelId, uint32_t) {
    return channelNotFound(channelId, "PassThruStopPeriodicMsg", true);
}

uint32_t PassThruStartMsgFilter(uint32_t channelId, uint32_t, const PASSTHRU_MSG*, const PASSTHRU_MSG*,
                                const PASSTHRU_MSG*, uint32_t*) {
    return channelNotFound(channelId, "PassThruStartMsgFilter", true);
}

uint32_t PassThruStopMsgFilter(uint32_t channelId, uint32_t) {
    return channelNotFound(channelId, "PassThruStopMsgFilter", true);
}

uint32_t PassThruIoctl(uint32_t channelId, uint32_t ioctlId, const void*, void*, const void* callerAddress) {
    traceEvent("IOCTL", channelId, ioctlId, 0);
    // Comes before the lookup, so a caller with a different structure packing gets
    // ERR_NOT_SUPPORTED rather than an error about its channel ID. The trace above records the
    // call in either case.
    if (!callerPackingMatches(callerAddress, "IOCTL_CALL")) return failCall(ERR_NOT_SUPPORTED, kTextPackingDiffers);
    return channelNotFound(channelId, "PassThruIoctl", true);
}

}  // namespace qvj
