// PassThruReadMsgs: hands the application what the worker queued.
#include <cstdint>

#include "channel.h"
#include "api_scope.h"
#include "channel_calls.h"
#include "device.h"
#include "failure.h"
#include "platform.h"
#include "provider.h"
#include "trace.h"

namespace qvj {

using namespace j2534;

namespace {

constexpr const char* kExport = "PassThruReadMsgs";

bool extentOverflows(const void* base, uint32_t count) {
    // Comparing with the space left above the start avoids a sum that could wrap; the 64-bit
    // product of a 32-bit count and the message size cannot overflow.
    const auto start = reinterpret_cast<uintptr_t>(base);
    const uint64_t bytes = uint64_t(count) * sizeof(PASSTHRU_MSG);
    return bytes > UINTPTR_MAX - start;
}

}  // namespace

uint32_t PassThruReadMsgs(uint32_t channelId, PASSTHRU_MSG* pMsg, uint32_t* pNumMsgs, uint32_t timeout) {
    auto fail = [channelId](uint32_t status, const char* text) { return failScoped(kExport, channelId, status, text); };
    const uint32_t zero = 0;
    uint32_t wanted = 0;
    // The count is zeroed as soon as it is read, so later failures report no messages unless some
    // were delivered.
    const bool countReadable = pNumMsgs != nullptr && platform::guardedRead(&wanted, pNumMsgs, sizeof wanted) &&
                               platform::guardedWrite(pNumMsgs, &zero, sizeof zero);
    // With no device open, a null count pointer still yields ERR_INVALID_DEVICE_ID; only a
    // non-null, inaccessible one is reported first.
    if (!anyDeviceOpen()) {
        if (pNumMsgs != nullptr && !countReadable) return fail(ERR_NULL_PARAMETER, "Inaccessible read count");
        return fail(ERR_INVALID_DEVICE_ID, "Call PassThruOpen first");
    }
    if (!countReadable) return fail(ERR_NULL_PARAMETER, "Inaccessible read count");
    if (pMsg == nullptr) return fail(ERR_NULL_PARAMETER, "Missing read buffer");
    if (extentOverflows(pMsg, wanted)) return fail(ERR_NULL_PARAMETER, "Read message extent overflows address space");
    traceReadRequest(channelId, wanted, timeout);

    const std::shared_ptr<Channel> channel = findChannel(channelId);
    if (!channel) return fail(ERR_INVALID_CHANNEL_ID, "Unknown channel");
    const std::shared_ptr<Device> device = channel->device.lock();
    std::unique_lock held(channel->lock);
    // Milliseconds to nanoseconds, widened first: the largest timeout gives about 4.3e15, well
    // within 64 bits.
    const int64_t deadline = channelNowNs() + int64_t(timeout) * 1000000;

    // The check's own text stands; the event is recorded under this export's scope.
    auto usable = [&] {
        ApiScope scope(kExport, channelId);
        return checkChannelUsable(*channel, device.get());
    };
    uint32_t delivered = 0;
    // Checked again after every wait, so a channel that became unusable meanwhile ends the read
    // with that status.
    for (uint32_t s = usable();; s = usable()) {
        if (s != STATUS_NOERROR) return s;
        while (delivered < wanted && !channel->receiveQueue.empty()) {
            // Byte addressing: the caller's array may sit at any address.
            auto* target = reinterpret_cast<unsigned char*>(pMsg) + size_t{delivered} * sizeof(PASSTHRU_MSG);
            // The message is popped only after the copy succeeds, so a failed write leaves it at
            // the front for a later read.
            if (!platform::guardedWrite(target, &channel->receiveQueue.front(), sizeof(PASSTHRU_MSG)))
                return fail(ERR_NULL_PARAMETER, "Inaccessible read message buffer");
            // The caller's count is updated per message, so it stays right if a later step fails.
            ++delivered;
            (void)platform::guardedWrite(pNumMsgs, &delivered, sizeof delivered);
            channel->receiveQueue.pop();
        }
        // Delivery may have made room for events still marked as lost. A mask of 0x14 queues codes
        // 2 and 4; those that find the queue full keep their bit.
        for (uint32_t code = 1; code <= 4 && !channel->receiveQueue.full(); ++code) {
            if (channel->lostEventMask & (1u << code)) {
                channel->lostEventMask &= ~(1u << code);
                queueGmEvent(*channel, code, channel->lostEventTimestamp);
            }
        }
        // Reported once, after the queued messages were handed over, so the caller can get this
        // error together with a nonzero count.
        if (channel->receiveOverflow) {
            channel->receiveOverflow = false;
            return fail(ERR_BUFFER_OVERFLOW, "Receive queue overflowed");
        }
        // Tested before the deadline, so a full read succeeds even when time has run out, and a
        // request for 0 messages never waits.
        if (delivered == wanted) return STATUS_NOERROR;
        if (timeout != 0 && channelNowNs() < deadline) {
            ++channel->readersWaiting;
            waitUntil(*channel, held, deadline);
            --channel->readersWaiting;
            continue;
        }
        // With 10 wanted and 3 queued, timeout 0 returns success with 3; a timeout that runs out
        // returns ERR_TIMEOUT with 3. With none, both give ERR_BUFFER_EMPTY.
        if (timeout == 0 && delivered > 0) return STATUS_NOERROR;
        // An empty or short read is an answer, not an error worth an event.
        setLastErrorText("Requested receive count was not available");
        return delivered > 0 ? ERR_TIMEOUT : ERR_BUFFER_EMPTY;
    }
}

}  // namespace qvj
