// The calls that carry messages: reads and writes (arrays whole, one
// exchange a call unless a write holds more than a slot), periodic messages
// and filters.
#include <algorithm>

#include "caller_memory.h"
#include "client.h"
#include "data_area.h"
#include "last_error.h"

namespace qvj::bridge {

using namespace j2534;
using namespace wire;

uint32_t Client::readMsgs(uint32_t channelId, PASSTHRU_MSG* pMsg, uint32_t* pNumMsgs, uint32_t timeout) {
    Call call(*this, wire::kReadMsgs);
    wire::Request& r = call.request();
    uint32_t wanted = 0;
    const uint32_t zero = 0;
    const bool countUsable = pNumMsgs != nullptr && platform::guardedRead(&wanted, pNumMsgs, sizeof wanted) &&
                             platform::guardedWrite(pNumMsgs, &zero, sizeof zero);
    // What the host reads is taken from the provider's queue: a buffer that
    // cannot hold it is found out first, where the provider would refuse it.
    // The provider then checks the rest on a read of nothing.
    const char* refused = nullptr;
    if (pMsg != nullptr && wanted != 0) {
        auto* bytes = reinterpret_cast<unsigned char*>(pMsg);
        if (extentOverflows(pMsg, wanted))
            refused = kTextReadExtent;
        else if (!writableByte(bytes) || !writableByte(bytes + size_t{wanted} * sizeof(PASSTHRU_MSG) - 1))
            refused = kTextReadBuffer;
    }
    // The slot holds what the host read until it is copied here: a read asks
    // for no more than fits it.
    wanted = refused != nullptr ? 0 : std::min(wanted, wire::kMaxMessages);
    if (pMsg != nullptr) r.given |= kPointer0;
    if (countUsable) r.given |= kPointer1;
    r.arg[0] = channelId;
    r.arg[1] = wanted;
    r.arg[2] = timeout;
    if (!call.exchange()) return failGone();
    const uint32_t status = call.finish();
    if (refused != nullptr && status == STATUS_NOERROR) return failArgument(ERR_NULL_PARAMETER, refused);
    const wire::Reply& a = call.reply();
    const uint32_t count = std::min(a.value[0], wanted);
    DataReader reader(call.data(), std::min<size_t>(a.dataBytes, wire::kSlotDataBytes));
    uint32_t delivered = 0;
    for (; delivered < count; ++delivered) {
        const wire::MessageHead* head = nullptr;
        const std::byte* bytes = nullptr;
        uint32_t carried = 0;
        if (!reader.nextMessage(head, bytes, carried)) break;
        // Byte addressing: the caller's array may sit at any address. The
        // carried bytes follow the head in the slot as in the record.
        auto* target = reinterpret_cast<unsigned char*>(pMsg) + size_t{delivered} * sizeof(PASSTHRU_MSG);
        (void)bytes;
        if (!platform::guardedWrite(target, head, sizeof *head + carried)) {
            if (countUsable) (void)platform::guardedWrite(pNumMsgs, &delivered, sizeof delivered);
            return failArgument(ERR_NULL_PARAMETER, kTextReadBuffer);
        }
    }
    if (countUsable) (void)platform::guardedWrite(pNumMsgs, &delivered, sizeof delivered);
    return status;
}

// One exchange with as many of `count` messages as the slot holds; `more`
// when some were left for another.
uint32_t Client::writeChunk(uint32_t channelId, const unsigned char* messages, uint32_t count, uint32_t timeout,
                            uint32_t& accepted, bool& unreadable, bool& more) {
    Call call(*this, wire::kWriteMsgs);
    wire::Request& r = call.request();
    DataWriter writer(call.data(), wire::kSlotDataBytes);
    uint32_t packed = 0;
    more = false;
    for (; packed < count; ++packed) {
        if (packed == wire::kMaxMessages) {
            more = true;
            break;
        }
        const DataWriter::Copy copy = writer.putCallerMessage(messages + size_t{packed} * sizeof(PASSTHRU_MSG));
        if (copy == DataWriter::Copy::Done) continue;
        (copy == DataWriter::Copy::NoRoom ? more : unreadable) = true;
        break;
    }
    r.given = kPointer0 | kPointer1;
    r.arg[0] = channelId;
    r.arg[1] = packed;
    r.arg[2] = timeout;
    r.dataBytes = uint32_t(writer.used());
    if (!call.exchange()) return failGone();
    accepted = std::min(call.reply().value[0], packed);
    if (accepted < packed) more = false;
    return call.finish();
}

uint32_t Client::writeMsgs(uint32_t channelId, const PASSTHRU_MSG* pMsg, uint32_t* pNumMsgs, uint32_t timeout) {
    uint32_t count = 0;
    const uint32_t zero = 0;
    const bool countUsable = pNumMsgs != nullptr && platform::guardedRead(&count, pNumMsgs, sizeof count) &&
                             platform::guardedWrite(pNumMsgs, &zero, sizeof zero);
    if (!countUsable || pMsg == nullptr || extentOverflows(pMsg, count)) {
        // The provider answers what is missing in its own words; an extent
        // past the address space it checks on a write of nothing first.
        const bool extent = countUsable && pMsg != nullptr;
        Call call(*this, wire::kWriteMsgs);
        wire::Request& r = call.request();
        r.given = (countUsable ? kPointer1 : 0) | (extent ? kPointer0 : 0);
        r.arg[0] = channelId;
        r.arg[1] = extent ? 0 : count;
        r.arg[2] = timeout;
        if (!call.exchange()) return failGone();
        const uint32_t status = call.finish();
        return extent && status == STATUS_NOERROR
                   ? failArgument(ERR_NULL_PARAMETER, kTextWriteExtent)
                   : status;
    }
    // More than a slot holds goes in several exchanges, each with what is left of the time-out.
    const uint64_t deadline = platform::monotonicNs() + uint64_t(timeout) * 1000000;
    const auto* messages = reinterpret_cast<const unsigned char*>(pMsg);
    uint32_t total = 0;
    bool unreadable = false;
    for (;;) {
        uint32_t left = timeout;
        if (timeout != 0 && total != 0) {
            const uint64_t now = platform::monotonicNs();
            left = now >= deadline ? 1 : uint32_t(std::max<uint64_t>(1, (deadline - now) / 1000000));
        }
        uint32_t accepted = 0;
        bool more = false;
        const uint32_t status = writeChunk(channelId, messages + size_t{total} * sizeof(PASSTHRU_MSG), count - total,
                                           left, accepted, unreadable, more);
        total += accepted;
        (void)platform::guardedWrite(pNumMsgs, &total, sizeof total);
        if (status != STATUS_NOERROR) return status;
        if (unreadable) return failArgument(ERR_NULL_PARAMETER, kTextWriteBuffer);
        if (!more || total >= count) return STATUS_NOERROR;
    }
}

uint32_t Client::startPeriodicMsg(uint32_t channelId, const PASSTHRU_MSG* pMsg, uint32_t* pMsgID,
                                  uint32_t timeInterval) {
    Call call(*this, wire::kStartPeriodicMsg);
    wire::Request& r = call.request();
    DataWriter writer(call.data(), wire::kSlotDataBytes);
    if (pMsg != nullptr && writer.putCallerMessage(pMsg) == DataWriter::Copy::Done) r.given |= kPointer0;
    if (writableOutput(pMsgID)) r.given |= kPointer1;
    r.arg[0] = channelId;
    r.arg[1] = timeInterval;
    r.dataBytes = uint32_t(writer.used());
    if (!call.exchange()) return failGone();
    const uint32_t status = call.finish();
    if (status == STATUS_NOERROR) (void)platform::guardedWrite(pMsgID, &call.reply().value[0], sizeof(uint32_t));
    return status;
}

uint32_t Client::stopPeriodicMsg(uint32_t channelId, uint32_t msgId) {
    Call call(*this, wire::kStopPeriodicMsg);
    call.request().arg[0] = channelId;
    call.request().arg[1] = msgId;
    return call.exchange() ? call.finish() : failGone();
}

uint32_t Client::startMsgFilter(uint32_t channelId, uint32_t filterType, const PASSTHRU_MSG* pMaskMsg,
                                const PASSTHRU_MSG* pPatternMsg, const PASSTHRU_MSG* pFlowControlMsg,
                                uint32_t* pFilterID) {
    Call call(*this, wire::kStartMsgFilter);
    wire::Request& r = call.request();
    DataWriter writer(call.data(), wire::kSlotDataBytes);
    const PASSTHRU_MSG* const messages[3] = {pMaskMsg, pPatternMsg, pFlowControlMsg};
    for (uint32_t i = 0; i < 3; ++i)
        if (messages[i] != nullptr && writer.putCallerMessage(messages[i]) == DataWriter::Copy::Done) r.given |= 1u << i;
    if (writableOutput(pFilterID)) r.given |= kPointer3;
    r.arg[0] = channelId;
    r.arg[1] = filterType;
    r.dataBytes = uint32_t(writer.used());
    if (!call.exchange()) return failGone();
    const uint32_t status = call.finish();
    if (status == STATUS_NOERROR) (void)platform::guardedWrite(pFilterID, &call.reply().value[0], sizeof(uint32_t));
    return status;
}

uint32_t Client::stopMsgFilter(uint32_t channelId, uint32_t filterId) {
    Call call(*this, wire::kStopMsgFilter);
    call.request().arg[0] = channelId;
    call.request().arg[1] = filterId;
    return call.exchange() ? call.finish() : failGone();
}

}  // namespace qvj::bridge
