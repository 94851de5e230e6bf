// A protocol channel connected on a device.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace qvj {

struct Device;

class Channel {
public:
    uint32_t id = 0;
    std::weak_ptr<Device> device;
    std::atomic<bool> stopRequested{false};
};

// Stops the channel's worker and waits for it to end. No lock may be held.
void stopChannel(Channel& channel);

// The common state check of every export that works on a channel.
uint32_t checkChannelUsable(const Channel& channel, const Device* device);

}  // namespace qvj
