// PassThruConnect, PassThruDisconnect and stopping a channel's worker.
#include <cstdio>
#include <string>

#include "can_configuration.h"
#include "channel.h"
#include "channel_calls.h"
#include "device.h"
#include "failure.h"
#include "protocol.h"
#include "provider.h"
#include "sink.h"
#include "trace.h"
#include "worker.h"

namespace qvj {

using namespace j2534;

namespace {

// One pin per byte: 0x06 is 6 and 0x0E is 14.
constexpr uint32_t kFixedPins = 0x060E;  // pins 6 and 14

// Whole kbit/s from 1 to 65535: 500000 passes, 83333 does not. The upper bound also keeps the
// tenfold GM data rate within 32 bits.
bool validBaudRate(uint32_t rate) { return rate >= 1000 && rate % 1000 == 0 && rate / 1000 <= 65535; }

// Switches the controller off again after a connect that went wrong.
class RollbackConnect {
public:
    explicit RollbackConnect(Device& device) : device_(device) {}
    ~RollbackConnect() {
        // If the controller cannot be switched off either, its state is unknown, so the device
        // counts as lost and later calls ask for a reopen.
        if (armed_ && provider().native.QV_SetCanMode(device_.handle, 1) != kQvOk) device_.connectionLost.exchange(true);
    }
    RollbackConnect(const RollbackConnect&) = delete;
    RollbackConnect& operator=(const RollbackConnect&) = delete;
    void disarm() { armed_ = false; }

private:
    Device& device_;
    bool armed_ = true;
};

}  // namespace

uint32_t PassThruConnect(uint32_t deviceId, uint32_t protocolId, uint32_t flags, uint32_t baudRate,
                         uint32_t* pChannelID) {
    const uint32_t zero = 0;
    if (!anyDeviceOpen()) {
        if (pChannelID != nullptr) (void)platform::guardedWrite(pChannelID, &zero, sizeof zero);
        return failCall(ERR_INVALID_DEVICE_ID, "Call PassThruOpen first");
    }
    traceEvent("CONNECT", protocolId, flags, baudRate);
    // Writing the 0 first proves the pointer is writable before any hardware is touched, and
    // leaves 0 in the caller's variable if a later step fails.
    if (pChannelID == nullptr || !platform::guardedWrite(pChannelID, &zero, sizeof zero))
        return failCall(ERR_NULL_PARAMETER, "Missing channel ID output");
    const std::shared_ptr<Device> device = findDevice(deviceId);
    if (!device) return failCall(ERR_INVALID_DEVICE_ID, "Unknown device");

    // Held to the end, so two connects, or a connect and a disconnect, on one device cannot
    // overlap.
    std::lock_guard deviceLock(device->lock);
    if (device->connectionLost) return failCall(ERR_DEVICE_NOT_CONNECTED, "Device connection was lost");
    if (device->closing) return failCall(ERR_INVALID_DEVICE_ID, "Device is closing");
    if (!isKnownProtocol(protocolId)) return failCall(ERR_INVALID_PROTOCOL_ID, "Protocol is not implemented");
    if (isFdProtocol(protocolId) && (device->info.capabilities & kCapCanFd) == 0)
        return failCall(ERR_INVALID_PROTOCOL_ID, "The selected physical port does not support CAN FD");
    if ((flags & ~(CAN_29BIT_ID | CAN_ID_BOTH)) != 0) return failCall(ERR_INVALID_FLAGS, "Invalid connect flags");
    if (!validBaudRate(baudRate)) return failCall(ERR_INVALID_BAUDRATE, "Invalid nominal bit rate");
    // A device carries one channel at a time; PassThruDisconnect frees the place again.
    if (device->channel) return failCall(ERR_CHANNEL_IN_USE, "The selected physical port already has a channel");

    auto channel = std::make_shared<Channel>(protocolId, flags);
    if (protocolId == ISO15765_FD_PS || protocolId == GM_ISO15765_FD) channel->mainEngine.params.txDl = 64;
    if (protocolId == GM_ISO15765_FD) {
        channel->mainEngine.params.nCr = 150000;
        channel->mainEngine.params.padValue = 0xCC;
    }
    channel->nominalBitRate = baudRate;
    // GM FD runs its data phase at ten times the nominal rate, 500000 giving 5000000. The _PS FD
    // protocols start at 0, meaning not configured yet, and classic ones use the nominal rate.
    const uint32_t dataRate = isGmFdProtocol(protocolId) ? baudRate * 10
                              : (protocolId == CAN_FD_PS || protocolId == ISO15765_FD_PS) ? 0
                                                                                          : baudRate;
    channel->dataBitRate = dataRate;
    // Only the protocols without _PS have their pins at connect; the others start with none
    // selected.
    channel->j1962Pins = (protocolId == CAN || protocolId == ISO15765) ? kFixedPins : 0;
    channel->device = device;
    const bool classicProtocol =
        protocolId == CAN || protocolId == ISO15765 || protocolId == CAN_PS || protocolId == ISO15765_PS;
    if (classicProtocol && device->samplePointsSet) channel->nominalSamplePoint = device->nominalSamplePoint;

    {
        std::lock_guard channelLock(channel->lock);
        // The controller needs a real data rate, so the nominal one stands in for 0. The channel
        // still records 0 below, so the rate keeps counting as not configured.
        const uint32_t s =
            applyCanConfiguration(*channel, *device, channel->nominalBitRate, dataRate != 0 ? dataRate : baudRate,
                                  device->termination, channel->j1962Pins != 0, channel->nominalSamplePoint);
        if (s != STATUS_NOERROR) return s;
        channel->dataBitRate = dataRate;
    }

    // Declared after the device lock and so destroyed before it: every early return or exception
    // from here on switches the controller off while the device is still locked.
    RollbackConnect rollback(*device);
    uint32_t clock = 0;
    // Only the status counts; the clock value is not used further.
    if (const QvStatus s = provider().native.QV_GetTimestamp(device->handle, &clock); s != kQvOk)
        return failNative(s, "Read initial timestamp");
    {
        Provider& p = provider();
        // The channel lock was released above, and device lock before provider lock keeps the
        // order set in channel.h.
        std::lock_guard providerLock(p.lock);
        const uint32_t id = allocateId(p);
        if (id == 0) return failCall(ERR_EXCEEDED_LIMIT, "Channel ID space exhausted");
        channel->id = id;
        p.channels.emplace(id, channel);
    }
    try {
        // The worker gets its own share of the channel, so the object outlives the provider's
        // entry for as long as the worker runs. std::thread throws if the system cannot start one.
        channel->worker = std::thread(runWorker, channel);
    } catch (...) {
        Provider& p = provider();
        std::lock_guard providerLock(p.lock);
        // Takes the ID back out, so no lookup can find a channel without a worker.
        p.channels.erase(channel->id);
        (void)p.native.QV_SetCanMode(device->handle, 1);
        throw;
    }
    // Set only once the worker runs, so a failed connect leaves the port free for another try.
    device->channel = channel;
    (void)platform::guardedWrite(pChannelID, &channel->id, sizeof channel->id);
    traceEvent("CONNECT_OK", channel->id, 0, 0);
    rollback.disarm();
    return STATUS_NOERROR;
}

void stopChannel(Channel& channel) {
    {
        std::lock_guard channelLock(channel.lock);
        // Set under the lock, so a worker that has just checked the flag and is about to wait
        // cannot miss the notification.
        channel.stopRequested = true;
        channel.signal.notify_all();
    }
    // The channel lock is free by now; the worker needs it to finish, so joining while holding it
    // would deadlock.
    if (channel.worker.joinable() && channel.worker.get_id() != std::this_thread::get_id()) channel.worker.join();

    ChannelCounters counters;
    uint32_t lastStatus = 0;
    {
        // Copied under the lock, so the text is formatted and recorded without holding it.
        std::lock_guard channelLock(channel.lock);
        counters = channel.counters;
        lastStatus = channel.lastNativeStatus;
    }
    char text[192];
    std::snprintf(text, sizeof text,
                  "native_rx_records=%llu native_tx_submissions=%llu completed_jobs=%llu failed_jobs=%llu",
                  static_cast<unsigned long long>(counters.nativeRxRecords),
                  static_cast<unsigned long long>(counters.nativeTxSubmissions),
                  static_cast<unsigned long long>(counters.completedJobs),
                  static_cast<unsigned long long>(counters.failedJobs));
    if (const auto device = channel.device.lock())
        diagnostic::recordEvent(device->sink, "CHANNEL_STOPPED", channel.id, channel.protocolId, lastStatus, text);
}

uint32_t PassThruDisconnect(uint32_t channelId) {
    const std::shared_ptr<Channel> channel = findChannel(channelId);
    if (!channel) return failCall(ERR_INVALID_CHANNEL_ID, "Unknown channel");
    const std::shared_ptr<Device> device = channel->device.lock();
    // The device object goes only after its close.
    if (!device) return failCall(ERR_INVALID_CHANNEL_ID, "Channel is no longer active");

    std::lock_guard deviceLock(device->lock);
    // Of two disconnects racing on one channel, the second finds device->channel already changed
    // and fails here instead of clearing a newer channel's buffers.
    if (device->closing || device->channel != channel)
        return failCall(ERR_INVALID_CHANNEL_ID, "Channel is no longer active");
    // The worker must end before the buffers are cleared, or it could submit another frame
    // afterwards. Waiting with the device lock held is fine because the worker never takes that
    // lock.
    stopChannel(*channel);

    const NativeApi& api = provider().native;
    // All three calls run even if one fails, so the controller is told to switch off in any case.
    const QvStatus e = api.QV_ClearBufferEx(device->handle, kQvClearTransmit);
    const QvStatus f = api.QV_ClearBuffer(device->handle);
    const QvStatus g = api.QV_SetCanMode(device->handle, 1);
    // The first failure wins, and a missing transmit clear is no failure: with e not supported, f
    // ok and g failing, r becomes g.
    QvStatus r = e == kQvNotSupported ? kQvOk : e;
    if (r == kQvOk) r = f;
    if (r == kQvOk) r = g;
    diagnostic::recordEvent(device->sink, "DISCONNECT_CLEAR_RESULT", e, f, g, nullptr);
    if (r != kQvOk) device->connectionLost.exchange(true);
    {
        Provider& p = provider();
        std::lock_guard providerLock(p.lock);
        // Done even after a native failure: the worker is gone, so the ID must not be found again.
        p.channels.erase(channelId);
    }
    device->channel.reset();
    if (r != kQvOk) return failNative(r, "Disconnect");
    return STATUS_NOERROR;
}

}  // namespace qvj
