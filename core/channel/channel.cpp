#include "channel.h"

#include "device.h"
#include "failure.h"
#include "j2534/j2534.h"

namespace qvj {

void stopChannel(Channel& channel) { channel.stopRequested = true; }

uint32_t checkChannelUsable(const Channel& channel, const Device* device) {
    if (device == nullptr || device->connectionLost)
        return failCall(j2534::ERR_DEVICE_NOT_CONNECTED, "Device connection was lost; close and reopen");
    if (channel.stopRequested || device->closing)
        return failCall(j2534::ERR_INVALID_CHANNEL_ID, "Channel is disconnected");
    return j2534::STATUS_NOERROR;
}

}  // namespace qvj
