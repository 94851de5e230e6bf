// PassThruWriteMsgs and the message check shared with periodic messages.
#include <cstdint>

#include "api_scope.h"
#include "channel.h"
#include "channel_calls.h"
#include "device.h"
#include "failure.h"
#include "native_record.h"
#include "platform.h"
#include "protocol.h"
#include "provider.h"
#include "trace.h"
#include "write.h"

namespace qvj {

using namespace j2534;

namespace {

constexpr const char* kExport = "PassThruWriteMsgs";

// Sizes count the four identifier bytes, so 68 is 4 + 64. For raw CAN frames this is only the
// outer limit; validateTransmitMessage later narrows the payload to 8 bytes or to a CAN FD length.
uint32_t largestDataSize(uint32_t protocol, uint32_t txFlags) {
    switch (protocol) {
        case ISO15765:
        case ISO15765_PS: return (txFlags & ISO15765_ADDR_TYPE) ? 4100 : 4099;
        case ISO15765_FD_PS:
        case GM_ISO15765_FD: return 4128;
        default: return 68;
    }
}

// The result is a whitelist: one bit outside it rejects the message. The FD bits depend on the
// protocol, so they come from fdBits and enter only the masks of FD protocols.
uint32_t acceptedTxFlags(uint32_t protocol) {
    const uint32_t isoBits = ISO15765_FRAME_PAD | ISO15765_ADDR_TYPE | CAN_29BIT_ID;
    const FdBits fd = fdBits(protocol);
    switch (protocol) {
        case CAN:
        case CAN_PS: return CAN_29BIT_ID;
        case ISO15765:
        case ISO15765_PS: return isoBits;
        case CAN_FD_PS:
        case GM_CAN_FD: return CAN_29BIT_ID | fd.frame | fd.brs;
        default: return isoBits | fd.frame | fd.brs;
    }
}

// Compares the size with the space left above the base instead of adding the two, so the check
// itself cannot wrap. The product is formed in 64 bits because a 32-bit one could wrap for a large
// count and look small.
bool extentOverflows(const void* base, uint32_t count) {
    const auto start = reinterpret_cast<uintptr_t>(base);
    const uint64_t bytes = uint64_t(count) * sizeof(PASSTHRU_MSG);
    return bytes > UINTPTR_MAX - start;
}

}  // namespace

uint32_t validateTransmitMessage(Channel& channel, const PASSTHRU_MSG& m) {
    if (m.ProtocolID != channel.protocolId)
        return failCall(ERR_MSG_PROTOCOL_ID, "Message protocol differs from the channel");
    // Must come before the identifier is read and before 4 is subtracted from DataSize: it
    // guarantees four bytes of data, so the subtraction cannot wrap.
    if (m.DataSize < 4 || m.DataSize > largestDataSize(channel.protocolId, m.TxFlags))
        return failCall(ERR_INVALID_MSG, "Invalid CAN message size");
    if ((m.TxFlags & ~acceptedTxFlags(channel.protocolId)) != 0)
        return failCall(ERR_INVALID_MSG, "Unsupported CAN transmit flags");
    const bool extended = m.TxFlags & CAN_29BIT_ID;
    // A channel connected with CAN_ID_BOTH takes either format; otherwise the message must match
    // the connect flag. receiveRecord applies the same rule to incoming frames.
    if (!(channel.connectFlags & CAN_ID_BOTH) && extended != bool(channel.connectFlags & CAN_29BIT_ID))
        return failCall(ERR_INVALID_MSG, "Message identifier format differs from the channel");
    const uint32_t identifier = readBigEndian32(m.Data);
    if (identifier > (extended ? 0x1FFFFFFFu : 0x7FFu)) return failCall(ERR_INVALID_MSG, "CAN identifier out of range");
    if (channel.isIsoTp()) {
        // An address byte follows the identifier when ISO15765_ADDR_TYPE is set, so a DataSize of
        // 5 then holds no payload and 6 is the smallest accepted; without the flag it is 5.
        if (m.DataSize <= ((m.TxFlags & ISO15765_ADDR_TYPE) ? 5u : 4u))
            return failCall(ERR_INVALID_MSG, "Missing ISO-TP payload");
        const uint32_t s = channel.mainEngine.checkDestination(m);
        if (s == ERR_NO_FLOW_CONTROL) return failCall(s, "No flow control filter addresses this destination");
        if (s != STATUS_NOERROR) return failCall(s, "ISO-TP transport is not available");
        return STATUS_NOERROR;
    }
    const uint32_t payload = m.DataSize - 4;
    // An FD channel may also send classic frames, and the frame flag decides which rule holds. A
    // DataSize of 16 is 12 payload bytes: valid with the flag, too long without it. 9 bytes fail
    // both ways, as no DLC stands for 9.
    const bool fdFrame = channel.isFd() && (m.TxFlags & fdBits(channel.protocolId).frame);
    if (fdFrame ? !isDlcLength(payload) : payload > 8) return failCall(ERR_INVALID_MSG, "Invalid frame payload length");
    return STATUS_NOERROR;
}

uint32_t PassThruWriteMsgs(uint32_t channelId, const PASSTHRU_MSG* pMsg, uint32_t* pNumMsgs, uint32_t timeout) {
    auto fail = [channelId](uint32_t status, const char* text) { return failScoped(kExport, channelId, status, text); };
    const uint32_t zero = 0;
    uint32_t count = 0;
    // The count is zeroed as soon as it is read, so a later failure reports no messages unless
    // some were accepted. This also shows early that the count can be written.
    const bool countReadable = pNumMsgs != nullptr && platform::guardedRead(&count, pNumMsgs, sizeof count) &&
                               platform::guardedWrite(pNumMsgs, &zero, sizeof zero);
    // With no device open, a null count still gets ERR_INVALID_DEVICE_ID; only a non-null pointer
    // that cannot be accessed is reported as a bad parameter.
    if (!anyDeviceOpen()) {
        if (pNumMsgs != nullptr && !countReadable) return fail(ERR_NULL_PARAMETER, "Inaccessible write count");
        return fail(ERR_INVALID_DEVICE_ID, "Call PassThruOpen first");
    }
    if (!countReadable) return fail(ERR_NULL_PARAMETER, "Inaccessible write count");
    if (pMsg == nullptr) return fail(ERR_NULL_PARAMETER, "Missing write buffer");
    if (extentOverflows(pMsg, count)) return fail(ERR_NULL_PARAMETER, "Write message extent overflows address space");

    const std::shared_ptr<Channel> channel = findChannel(channelId);
    if (!channel) return fail(ERR_INVALID_CHANNEL_ID, "Unknown channel");
    const std::shared_ptr<Device> device = channel->device.lock();
    std::unique_lock held(channel->lock);
    // Failures below record their event under this export's scope.
    ApiScope scope(kExport, channelId);
    if (const uint32_t s = checkChannelUsable(*channel, device.get()); s != STATUS_NOERROR) return s;
    if (!channel->busEnabled)
        return failCall(ERR_CHANNEL_IN_USE, "Configure the channel pins and bit rates before transmission");
    if (channel->busOffPersistent)
        return failCall(ERR_TIMEOUT, "Bus-off recovery failed; reinitialize or reconnect the channel");
    // One deadline covers the whole call: three messages with a timeout of 100 share 100 ms. The
    // cast comes before the multiplication because 5000 ms is already 5000000000 ns, beyond 32
    // bits.
    const int64_t deadline = channelNowNs() + int64_t(timeout) * 1000000;

    for (uint32_t i = 0; i < count; ++i) {
        // The message is copied into the job before it is checked, so what was validated is what
        // gets queued, even if the caller changes its array meanwhile.
        auto job = std::make_shared<Job>();
        // Byte addressing: the caller's array may sit at any address.
        const auto* source = reinterpret_cast<const unsigned char*>(pMsg) + size_t{i} * sizeof(PASSTHRU_MSG);
        if (!platform::guardedRead(&job->message, source, sizeof(PASSTHRU_MSG)))
            return failCall(ERR_NULL_PARAMETER, "Inaccessible write message buffer");
        if (const uint32_t s = validateTransmitMessage(*channel, job->message); s != STATUS_NOERROR) return s;
        traceWriteMetadata(job->message.ProtocolID, job->message.TxFlags, job->message.DataSize);

        // The queue must have room before the push below, whose result is ignored. Usability and
        // deadline are tested again after each wait, since the channel may have changed by then.
        while (channel->pendingJobs() >= kTransmitQueueCapacity) {
            if (timeout == 0) return failCall(ERR_BUFFER_FULL, "Transmit queue is full");
            if (const uint32_t s = checkChannelUsable(*channel, device.get()); s != STATUS_NOERROR) return s;
            if (channelNowNs() >= deadline) return failCall(ERR_TIMEOUT, "Transmit queue did not accept all messages");
            waitUntil(*channel, held, deadline);
        }
        (void)channel->transmitQueue.push(job);
        // The worker may be asleep on this signal between passes; without the wake-up the job
        // would wait until that sleep ends.
        channel->signal.notify_all();

        // With a timeout, messages go one at a time: the next is queued only after this one is
        // done. With a timeout of zero the call goes on at once, and success means queued, not
        // sent.
        if (timeout != 0) {
            while (!job->done) {
                if (const uint32_t s = checkChannelUsable(*channel, device.get()); s != STATUS_NOERROR) return s;
                if (channelNowNs() >= deadline)
                    return failCall(ERR_TIMEOUT, "Message has not completed on the bus; it remains queued");
                waitUntil(*channel, held, deadline);
            }
            if (job->status != STATUS_NOERROR)
                return failCall(job->status, "Message transmission failed or was cancelled");
        }
        // Written after each message, so if the third of five fails the caller reads 2. A message
        // that timed out is not counted, although its job stays in the queue.
        const uint32_t accepted = i + 1;
        (void)platform::guardedWrite(pNumMsgs, &accepted, sizeof accepted);
    }
    return STATUS_NOERROR;
}

}  // namespace qvj
