// PassThruClose: stop the channel, close the native handle, leave the tables.
#include "channel.h"
#include "device.h"
#include "device_calls.h"
#include "failure.h"
#include "j2534/j2534.h"
#include "provider.h"
#include "sink.h"
#include "trace.h"

namespace qvj {

using namespace j2534;

uint32_t PassThruClose(uint32_t deviceId) {
    traceEvent("CLOSE", deviceId, 0, 0);
    const std::shared_ptr<Device> device = findDevice(deviceId);
    if (!device) return failCall(ERR_INVALID_DEVICE_ID, "Unknown device");

    std::shared_ptr<Channel> channel;
    {
        std::lock_guard deviceLock(device->lock);
        if (device->closing.exchange(true)) return failCall(ERR_INVALID_DEVICE_ID, "Device is closing");
        channel = device->channel;
    }
    if (channel) stopChannel(*channel);  // joins the worker: no lock held

    QvStatus closeStatus = kQvOk;
    {
        Provider& p = provider();
        std::lock_guard guard(p.lock);
        if (channel) p.channels.erase(channel->id);
        closeStatus = p.native.QV_Close(device->handle);
        diagnostic::recordEvent(device->sink, "NATIVE_CLOSE_RESULT", deviceId, closeStatus, 0, nullptr);
        p.devices.erase(deviceId);
        // The claim ends with the close, not with the last call still holding
        // the device: a reopen right after must not find it taken.
        device->lease.reset();
        if (p.devices.empty()) unloadNativeApi(p.native);
        device->modulePin.release();
        if (closeStatus != kQvOk) return failNative(closeStatus, "Close");
    }
    return STATUS_NOERROR;
}

}  // namespace qvj
