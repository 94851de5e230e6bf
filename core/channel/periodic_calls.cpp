// Periodic messages: until the scheduler lands, known channels refuse them.
#include "channel.h"
#include "channel_calls.h"
#include "device.h"
#include "failure.h"
#include "provider.h"

namespace qvj {

using namespace j2534;

namespace {

// The channel is looked up and checked before the refusal, so an unknown ID or an unusable channel
// reports its own status and only a usable one gets ERR_NOT_SUPPORTED.
uint32_t refusePeriodic(uint32_t channelId) {
    const std::shared_ptr<Channel> channel = findChannel(channelId);
    if (!channel) return failCall(ERR_INVALID_CHANNEL_ID, "Unknown channel");
    const std::shared_ptr<Device> device = channel->device.lock();
    std::lock_guard held(channel->lock);
    if (const uint32_t s = checkChannelUsable(*channel, device.get()); s != STATUS_NOERROR) return s;
    return failCall(ERR_NOT_SUPPORTED, "Periodic messages are not available in this version");
}

}  // namespace

// The message and ID pointers are unnamed and untouched: a null one goes unreported, and no ID is
// written back.
uint32_t PassThruStartPeriodicMsg(uint32_t channelId, const PASSTHRU_MSG*, uint32_t*, uint32_t) {
    return refusePeriodic(channelId);
}

uint32_t PassThruStopPeriodicMsg(uint32_t channelId, uint32_t) { return refusePeriodic(channelId); }

}  // namespace qvj
