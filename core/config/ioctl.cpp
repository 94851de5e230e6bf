// PassThruIoctl: validates the target, takes the locks and hands each IOCTL to
// its handler; answers the two capability queries itself.
#include "caller_packing.h"
#include "channel.h"
#include "channel_calls.h"
#include "configuration.h"
#include "device.h"
#include "failure.h"
#include "list_header.h"
#include "periodic.h"
#include "platform.h"
#include "protocol.h"
#include "provider.h"
#include "trace.h"
#include "worker.h"

namespace qvj {

using namespace j2534;

namespace {

constexpr uint32_t GET_DEVICE_INFO = 0x800C;
constexpr uint32_t GET_PROTOCOL_INFO = 0x800D;
constexpr uint32_t kCapabilityListLimit = 128;

// GET_DEVICE_INFO parameters.
constexpr uint32_t SERIAL_NUMBER = 1;
constexpr uint32_t CAN_SUPPORTED = 6;
constexpr uint32_t ISO15765_SUPPORTED = 7;

// GET_PROTOCOL_INFO parameters.
constexpr uint32_t MAX_RX_BUFFER_SIZE = 1;
constexpr uint32_t MAX_PASS_FILTER = 2;
constexpr uint32_t MAX_BLOCK_FILTER = 3;
constexpr uint32_t MAX_FILTER_MSG_LENGTH = 4;
constexpr uint32_t MAX_PERIODIC_MSGS = 5;
constexpr uint32_t MAX_PERIODIC_MSG_LENGTH = 6;
constexpr uint32_t MAX_FLOW_CONTROL_FILTER = 0x12;
constexpr uint32_t MAX_ISO15765_WFT_MAX = 0x13;

// Shared by the channel path and the device path, so both kinds of ID get the same answer.
uint32_t voltageUnavailable() { return failCall(ERR_NOT_SUPPORTED, "Voltage measurement is unavailable"); }

// Runs `fill` on each SPARAM of the caller's list, reading and writing it guarded.
template <typename Fill>
uint32_t fillCapabilityList(const void* list, Fill fill) {
    ListHeader header;
    // A count of 0 is a valid empty list whatever the element pointer holds; the loop then does
    // nothing and the call succeeds.
    if (!readListHeader(list, header) || (header.count != 0 && header.elements == 0))
        return failCall(ERR_NULL_PARAMETER, "Missing SPARAM_LIST");
    if (header.count > kCapabilityListLimit) return failCall(ERR_EXCEEDED_LIMIT, "Too many capability parameters");
    // The caller's array may sit at any address: bytes only, never a typed access.
    auto* elements = reinterpret_cast<unsigned char*>(header.elements);
    // Each element is read, answered and written back before the next is touched. If the third one
    // is unreadable, the call fails but the first two already hold their answers.
    for (uint32_t i = 0; i < header.count; ++i) {
        unsigned char* at = elements + size_t{i} * sizeof(SPARAM);
        SPARAM element{};
        if (!platform::guardedRead(&element, at, sizeof element))
            return failCall(ERR_NULL_PARAMETER, "Missing SPARAM_LIST");
        // The callback gets a local copy that still holds the caller's Value, so a parameter it
        // does not support goes back with that Value unchanged.
        fill(element);
        if (!platform::guardedWrite(at, &element, sizeof element))
            return failCall(ERR_NULL_PARAMETER, "Missing SPARAM_LIST");
    }
    return STATUS_NOERROR;
}

uint32_t getDeviceInfo(uint32_t deviceId, const void* list) {
    // The shared pointer keeps the device alive while the list is filled, even if a close on
    // another thread removes it from the tables. No device lock is taken; the two state flags read
    // below are atomic.
    const std::shared_ptr<Device> device = findDevice(deviceId);
    if (!device) return failCall(ERR_INVALID_DEVICE_ID, "Unknown device");
    if (device->connectionLost || device->closing) return failCall(ERR_DEVICE_NOT_CONNECTED, "Device is disconnected");
    const ChannelInfo& info = device->info;
    return fillCapabilityList(list, [&](SPARAM& p) {
        // Unknown parameters are not an error: they keep Supported at 0 and the call still
        // succeeds.
        p.Supported = 0;
        switch (p.Parameter) {
            case SERIAL_NUMBER:
                p.Supported = 1;
                // Bytes 8 to 11 of the UID form the number, highest byte first: 01 02 03 04 gives
                // 0x01020304. The casts come before the shifts so that a large first byte is not
                // shifted into the sign of an int.
                p.Value = uint32_t(info.deviceUid[8]) << 24 | uint32_t(info.deviceUid[9]) << 16 |
                          uint32_t(info.deviceUid[10]) << 8 | info.deviceUid[11];
                break;
            case CAN_SUPPORTED:
            case ISO15765_SUPPORTED:
                p.Supported = 1;
                p.Value = 1;
                break;
            case 0x4C:
            case 0x4D:
                p.Supported = 1;
                // The parameter itself is reported as supported either way; only the value tells
                // whether the port has CAN FD.
                p.Value = (info.capabilities & kCapCanFd) ? 1 : 0;
                break;
            default: break;
        }
    });
}

uint32_t getProtocolInfo(const Channel& channel, const void* list) {
    // The answers follow from the protocol ID alone; the adapter is not asked.
    const uint32_t p = channel.protocolId;
    const bool iso = isIsoTpProtocol(p);
    const bool fd = isFdProtocol(p);
    return fillCapabilityList(list, [&](SPARAM& s) {
        // Here support is assumed and the default branch withdraws it, the reverse of
        // getDeviceInfo. A new case must clear the flag itself if it does not apply to a protocol.
        s.Supported = 1;
        switch (s.Parameter) {
            // The ISO-TP test comes first, so an FD ISO-TP channel gets 256 * 4128 = 1056768.
            // Other FD channels get 256 * 68 = 17408 and classic CAN 256 * 12 = 3072.
            case MAX_RX_BUFFER_SIZE: s.Value = 256 * (iso ? 4128 : fd ? 68 : 12); break;
            case MAX_PASS_FILTER:
            // ISO-TP channels offer no pass or block filters but 10 flow control filters; the
            // other channels have it the other way round.
            case MAX_BLOCK_FILTER: s.Value = iso ? 0 : 10; break;
            case MAX_FILTER_MSG_LENGTH: s.Value = iso ? 5 : fd ? 68 : 12; break;
            case MAX_PERIODIC_MSGS: s.Value = 10; break;
            case MAX_PERIODIC_MSG_LENGTH: s.Value = iso ? (fd ? 66 : 11) : fd ? 68 : 12; break;
            case 0x10: s.Value = 1; break;
            case 0x11: s.Value = 0; break;
            case MAX_FLOW_CONTROL_FILTER: s.Value = iso ? 10 : 0; break;
            case MAX_ISO15765_WFT_MAX: s.Value = iso ? 255 : 0; break;
            case 0x1B: s.Value = 1; break;
            case 0x6C:
                s.Value = 1;
                s.Supported = fd ? 1 : 0;
                break;
            default: s.Supported = 0; break;
        }
    });
}

uint32_t clearBuffer(const Device& device, uint32_t selector, const char* operation) {
    const QvStatus s = provider().native.QV_ClearBufferEx(device.handle, selector);
    // An adapter that cannot clear its buffer counts as success, so the caller goes on to clear
    // what this provider holds itself.
    return (s == kQvOk || s == kQvNotSupported) ? STATUS_NOERROR : failNative(s, operation);
}

// Runs with the channel lock held and after checkChannelUsable has passed, both seen to by
// PassThruIoctl.
uint32_t channelIoctl(Channel& channel, Device& device, uint32_t ioctlId, const void* input) {
    switch (ioctlId) {
        case GET_CONFIG: return configureChannel(channel, device, input, false);
        case SET_CONFIG: return configureChannel(channel, device, input, true);
        case READ_VBATT:
        case READ_PROG_VOLTAGE: return voltageUnavailable();
        case GET_PROTOCOL_INFO: return getProtocolInfo(channel, input);
        case CLEAR_TX_BUFFER:
            // The adapter is cleared first. If that fails, the jobs stay as they were and the
            // caller gets the native error.
            if (const uint32_t s = clearBuffer(device, kQvClearTransmit, "Clear buffer"); s != STATUS_NOERROR) return s;
            failAllJobs(channel, ERR_TIMEOUT);
            channel.signal.notify_all();
            return STATUS_NOERROR;
        case CLEAR_RX_BUFFER:
            if (const uint32_t s = clearBuffer(device, kQvClearReceive, "Clear buffer"); s != STATUS_NOERROR) return s;
            // The queue, its overflow flag and the lost-event mask are reset together, so no mark
            // of an earlier loss outlives the messages it belonged to. The ISO-TP engine keeps
            // reception state of its own and is reset separately.
            channel.receiveQueue.clear();
            channel.receiveOverflow = false;
            channel.lostEventMask = 0;
            channel.mainEngine.resetReception(true);
            channel.signal.notify_all();
            return STATUS_NOERROR;
        case CLEAR_PERIODIC_MSGS:
            // The table is emptied only after the cancel has succeeded, so a failure leaves the
            // entries in place.
            if (const uint32_t s = cancelPeriodic(channel, device, 0); s != STATUS_NOERROR) return s;
            channel.periodic.clear();
            channel.signal.notify_all();
            return STATUS_NOERROR;
        case CLEAR_MSG_FILTERS:
        {
            // As for stopping one filter: the sessions' frames with the adapter
            // are cleared there only when nothing else is with them.
            const size_t held = channel.isIsoTp() ? channel.mainEngine.submittedFramesOf(IsoTpEngine::kAnyFilter) : 0;
            // With 3 session frames in a window of 3 the adapter's buffer is cleared. With 3 in a
            // window of 5 it is not, since the clear would also drop the other two.
            const bool clear = held != 0 && held == channel.window.size();
            if (clear) {
                // Unlike clearBuffer, this treats kQvNotSupported as a failure: the window may be
                // abandoned below only if the adapter really gave up its frames. The return comes
                // before any filter or session is removed, so they all stay.
                const QvStatus s = provider().native.QV_ClearBufferEx(device.handle, kQvClearTransmit);
                if (s != kQvOk) return failNative(s, "Clear flow control filters");
            }
            channel.filters.clear();
            channel.mainEngine.removeAllSessions(microsecondClock());
            if (clear) abandonWindow(channel, ERR_TIMEOUT);
            return STATUS_NOERROR;
        }
        default: return failCall(ERR_INVALID_IOCTL_ID, "Unsupported IOCTL");
    }
}

}  // namespace

uint32_t PassThruIoctl(uint32_t channelId, uint32_t ioctlId, const void* pInput, void*, const void* callerAddress) {
    traceEvent("IOCTL", channelId, ioctlId, 0);
    if (!callerPackingMatches(callerAddress, "IOCTL_CALL")) return failCall(ERR_NOT_SUPPORTED, kTextPackingDiffers);
    // For this IOCTL the first argument is a device ID, so it must be handled before the channel
    // lookup.
    if (ioctlId == GET_DEVICE_INFO) return getDeviceInfo(channelId, pInput);

    const std::shared_ptr<Channel> channel = findChannel(channelId);
    if (!channel) {
        // The voltage queries also accept a device ID, which is tried only when no channel has
        // that ID. An ID that is neither is reported as an unknown channel.
        if (ioctlId == READ_VBATT || ioctlId == READ_PROG_VOLTAGE) {
            const std::shared_ptr<Device> device = findDevice(channelId);
            if (!device) return failCall(ERR_INVALID_CHANNEL_ID, "Unknown channel");
            if (device->connectionLost || device->closing)
                return failCall(ERR_DEVICE_NOT_CONNECTED, "Device is disconnected");
            return voltageUnavailable();
        }
        return failCall(ERR_INVALID_CHANNEL_ID, "Unknown channel");
    }
    // The device pointer is null once the device is gone, which is why the check below takes a
    // pointer; the dereference after it relies on that check. Holding both shared pointers keeps
    // the two objects alive until the lock guard has let go of the channel lock.
    const std::shared_ptr<Device> device = channel->device.lock();
    std::lock_guard held(channel->lock);
    if (const uint32_t s = checkChannelUsable(*channel, device.get()); s != STATUS_NOERROR) return s;
    return channelIoctl(*channel, *device, ioctlId, pInput);
}

}  // namespace qvj
