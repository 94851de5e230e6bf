// PassThruIoctl: the dispatcher. Configuration lists and capability queries
// arrive with the configuration work; until then they are unsupported.
#include "caller_packing.h"
#include "channel.h"
#include "channel_calls.h"
#include "device.h"
#include "failure.h"
#include "provider.h"
#include "trace.h"

namespace qvj {

using namespace j2534;

uint32_t PassThruIoctl(uint32_t channelId, uint32_t ioctlId, const void*, void*, const void* callerAddress) {
    traceEvent("IOCTL", channelId, ioctlId, 0);
    if (!callerPackingMatches(callerAddress, "IOCTL_CALL")) return failCall(ERR_NOT_SUPPORTED, kTextPackingDiffers);
    const std::shared_ptr<Channel> channel = findChannel(channelId);
    if (!channel) return failCall(ERR_INVALID_CHANNEL_ID, "Unknown channel");
    const std::shared_ptr<Device> device = channel->device.lock();
    std::lock_guard held(channel->lock);
    if (const uint32_t s = checkChannelUsable(*channel, device.get()); s != STATUS_NOERROR) return s;
    return failCall(ERR_INVALID_IOCTL_ID, "Unsupported IOCTL");
}

}  // namespace qvj
