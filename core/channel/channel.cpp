/*
 * Holds the channel's state checks, its receive queue and its clocks. Received frames and GM
 * events both go through enqueueReceived, which either stores them or records the loss, and then
 * wakes whoever waits on the channel's signal. waitUntil is the other half of that signal: it
 * sleeps until a notification or a deadline. Queue, loss flags and job counts are shared between
 * threads, so the channel lock must be held around them; checkChannelUsable can run without it
 * because stopRequested is atomic.
 */
#include "channel.h"

#include <chrono>

#include "device.h"
#include "failure.h"
#include "platform.h"
#include "protocol.h"

namespace qvj {

using namespace j2534;

Channel::Channel(uint32_t protocol, uint32_t flags)
    : protocolId(protocol), connectFlags(flags), mainEngine(protocol), periodicEngine(protocol) {}

Channel::~Channel() {
    // Normally joined by stopChannel; a worker holding the last share ends on its own.
    if (worker.joinable()) {
        // A thread cannot join itself, and destroying a std::thread that is still joinable
        // terminates the process.
        if (worker.get_id() == std::this_thread::get_id()) worker.detach();
        else worker.join();
    }
}

bool Channel::isIsoTp() const { return isIsoTpProtocol(protocolId); }
bool Channel::isFd() const { return isFdProtocol(protocolId); }
bool Channel::isGmFd() const { return isGmFdProtocol(protocolId); }

size_t Channel::pendingJobs() const {
    // Skips empty slots, finished jobs and periodic messages, so these take nothing from the
    // application's share of the queue.
    const auto application = [](const std::shared_ptr<Job>& job) { return job && !job->done && job->periodicId == 0; };
    size_t n = application(activeJob) ? 1 : 0;
    for (size_t i = 0; i < transmitQueue.size(); ++i) n += application(transmitQueue.at(i)) ? 1 : 0;
    // With an active application job, three queued jobs of which one is periodic, and two
    // unfinished ones in the window, the result is 1 + 2 + 2 = 5.
    for (size_t i = 0; i < window.size(); ++i) n += application(window.at(i).job) ? 1 : 0;
    return n;
}

uint32_t checkChannelUsable(const Channel& channel, const Device* device) {
    // A device object goes only after its close: a caller that outlived it
    // raced a close, not a lost connection.
    if (device == nullptr) return failCall(ERR_INVALID_CHANNEL_ID, "Channel is disconnected");
    // Tested before closing, so a lost connection is reported as such even when a close is already
    // under way.
    if (device->connectionLost)
        return failCall(ERR_DEVICE_NOT_CONNECTED, "Device connection was lost; close and reopen");
    if (channel.stopRequested || device->closing)
        return failCall(ERR_INVALID_CHANNEL_ID, "Channel is disconnected");
    return STATUS_NOERROR;
}

void enqueueReceived(Channel& channel, const PASSTHRU_MSG& message) {
    // When full, the new message is dropped and the older ones keep their place and order.
    if (channel.receiveQueue.full()) {
        channel.receiveOverflow = true;
        if (channel.isGmFd()) {
            const bool event = message.RxStatus == kGmEventRxStatus && message.DataSize == 4;
            const uint32_t code = message.Data[3];
            if (!event) {
                // Bit 1 stands for a lost ordinary message; a lost event sets the bit of its own
                // code, so code 3 sets 0x8.
                channel.lostEventMask |= 1u << 1;
                channel.lostEventTimestamp = message.Timestamp;
            } else if (message.Data[0] == 0 && message.Data[1] == 0 && message.Data[2] == 0 && code >= 1 &&
                       code <= 4) {
                channel.lostEventMask |= 1u << code;
                channel.lostEventTimestamp = message.Timestamp;
            }
        }
    } else {
        channel.receiveQueue.push(message);
    }
    // Also after a loss, so that a waiting reader wakes up and can see the overflow flag.
    channel.signal.notify_all();
}

void queueGmEvent(Channel& channel, uint32_t code, uint32_t timestamp) {
    if (!channel.isGmFd()) return;
    PASSTHRU_MSG event{};
    event.ProtocolID = channel.protocolId;
    event.RxStatus = kGmEventRxStatus;
    event.Timestamp = timestamp;
    event.DataSize = 4;
    // Most significant byte first, the layout enqueueReceived decodes when the queue is full: code
    // 2 becomes 00 00 00 02.
    event.Data[0] = uint8_t(code >> 24);
    event.Data[1] = uint8_t(code >> 16);
    event.Data[2] = uint8_t(code >> 8);
    event.Data[3] = uint8_t(code);
    enqueueReceived(channel, event);
}

int64_t channelNowNs() { return static_cast<int64_t>(platform::monotonicNs()); }

// Wraps after 2^32 microseconds, about 71.6 minutes, so compare two readings by unsigned
// subtraction, not by size.
uint32_t microsecondClock() { return static_cast<uint32_t>(platform::monotonicNs() / 1000u); }

void waitUntil(Channel& channel, std::unique_lock<std::mutex>& held, int64_t deadlineNs) {
    const int64_t remaining = deadlineNs - channelNowNs();
    if (remaining <= 0) return;
    // The lock is released while waiting and held again on return. There is no predicate, so it
    // may return early, and callers must test their condition again.
    channel.signal.wait_for(held, std::chrono::nanoseconds(remaining));
}

}  // namespace qvj
