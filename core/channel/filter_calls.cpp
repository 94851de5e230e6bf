// PassThruStartMsgFilter and PassThruStopMsgFilter.
#include "channel.h"
#include "channel_calls.h"
#include "device.h"
#include "failure.h"
#include "native_record.h"
#include "platform.h"
#include "provider.h"
#include "worker.h"
#include "trace.h"

namespace qvj {

using namespace j2534;

namespace {

// Copies the caller's structure into `out`, so the checks and the stored filter see the same bytes
// even if the caller changes its own copy meanwhile. False means the copy failed.
bool readMessage(const PASSTHRU_MSG* source, PASSTHRU_MSG& out) {
    return platform::guardedRead(&out, source, sizeof out);
}

// Takes the provider lock while the caller already holds the channel lock. Code that takes both
// must keep that order, channel first, or two threads can deadlock. A result of 0 means no ID was
// left.
uint32_t allocateFilterId() {
    Provider& p = provider();
    std::lock_guard providerLock(p.lock);
    return allocateId(p);
}

// Compares only the 29-bit flag of the pattern with that of the connection: a pattern without
// CAN_29BIT_ID differs on a channel connected with it. A channel connected with CAN_ID_BOTH takes
// either format, so nothing differs there.
bool formatDiffers(const Channel& channel, const PASSTHRU_MSG& pattern) {
    return !(channel.connectFlags & CAN_ID_BOTH) &&
           (pattern.TxFlags & CAN_29BIT_ID) != (channel.connectFlags & CAN_29BIT_ID);
}

// The ID allocated here also names the engine's session, which is how PassThruStopMsgFilter finds
// it again. `filterId` is written only once the engine has accepted the filter.
uint32_t startFlowControlFilter(Channel& channel, uint32_t filterType, const PASSTHRU_MSG& mask,
                                const PASSTHRU_MSG& pattern, const PASSTHRU_MSG* flowControl, uint32_t& filterId) {
    if (filterType != FLOW_CONTROL_FILTER)
        return failCall(ERR_INVALID_FILTER_ID, "ISO-TP requires a flow control filter");
    // Only GM_ISO15765_FD may leave out the flow control message, so the code below must still
    // expect a null pointer.
    if (flowControl == nullptr && channel.protocolId != GM_ISO15765_FD)
        return failCall(ERR_NULL_PARAMETER, "Missing flow control message");
    if (mask.ProtocolID != channel.protocolId || pattern.ProtocolID != channel.protocolId ||
        (flowControl != nullptr && flowControl->ProtocolID != channel.protocolId))
        return failCall(ERR_MSG_PROTOCOL_ID, "Filter protocol mismatch");
    if (formatDiffers(channel, pattern))
        return failCall(ERR_INVALID_MSG, "Filter identifier format differs from the channel");
    const uint32_t id = allocateFilterId();
    if (id == 0) return failCall(ERR_EXCEEDED_LIMIT, "Filter ID space exhausted");
    const uint32_t r = channel.mainEngine.addFlowControlFilter(id, mask, pattern, flowControl, microsecondClock());
    if (r != STATUS_NOERROR) return failCall(r, "Invalid, conflicting or excessive flow control filter");
    filterId = id;
    return STATUS_NOERROR;
}

// Keeps the filter in `channel.filters` under its new ID. Every check comes before the insertion,
// so a refused call leaves the map as it was.
uint32_t startRawFilter(Channel& channel, uint32_t filterType, const PASSTHRU_MSG& mask, const PASSTHRU_MSG& pattern,
                        bool flowControlGiven, uint32_t& filterId) {
    if (filterType != PASS_FILTER && filterType != BLOCK_FILTER)
        return failCall(ERR_INVALID_FILTER_ID, "Filter type is unsupported for raw CAN");
    if (flowControlGiven) return failCall(ERR_INVALID_MSG, "Raw CAN filters must not specify flow control");
    if (mask.ProtocolID != channel.protocolId || pattern.ProtocolID != channel.protocolId)
        return failCall(ERR_MSG_PROTOCOL_ID, "Filter protocol mismatch");
    // Four identifier bytes plus the largest payload: 4 + 64 = 68 for the FD protocols, 4 + 8 = 12
    // for classic CAN.
    const uint32_t limit = (channel.protocolId == CAN_FD_PS || channel.protocolId == GM_CAN_FD) ? 68 : 12;
    // Pattern size and flags must equal those of the mask, so testing the mask's range and flags
    // covers both. Sizes 5 and 5 pass, 5 and 6 do not. CAN_29BIT_ID is the only flag allowed.
    if (mask.DataSize < 4 || mask.DataSize > limit || pattern.DataSize != mask.DataSize ||
        pattern.TxFlags != mask.TxFlags || (mask.TxFlags & ~CAN_29BIT_ID) != 0)
        return failCall(ERR_INVALID_MSG, "Invalid filter size or flags");
    if (formatDiffers(channel, pattern))
        return failCall(ERR_INVALID_MSG, "Filter identifier format differs from the channel");
    // Two limits apply, one to all filters of the channel and one to those of the same type. Both
    // are tested before the insertion, so a count can reach its limit but not pass it.
    if (channel.filters.size() >= kRawFilterLimit) return failCall(ERR_EXCEEDED_LIMIT, "Filter limit reached");
    if (countFilters(channel.filters, filterType) >= kRawFilterTypeLimit)
        return failCall(ERR_EXCEEDED_LIMIT, "Filter type limit reached");
    const uint32_t id = allocateFilterId();
    if (id == 0) return failCall(ERR_EXCEEDED_LIMIT, "Filter ID space exhausted");
    channel.filters.emplace(id, RawFilter{filterType, mask, pattern});
    filterId = id;
    return STATUS_NOERROR;
}

}  // namespace

uint32_t PassThruStartMsgFilter(uint32_t channelId, uint32_t filterType, const PASSTHRU_MSG* pMaskMsg,
                                const PASSTHRU_MSG* pPatternMsg, const PASSTHRU_MSG* pFlowControlMsg,
                                uint32_t* pFilterID) {
    const uint32_t zero = 0;
    // With no device open this error wins over a missing parameter, so `pFilterID` may still be
    // null here and is tested before it is zeroed.
    if (!anyDeviceOpen()) {
        if (pFilterID != nullptr) (void)platform::guardedWrite(pFilterID, &zero, sizeof zero);
        return failCall(ERR_INVALID_DEVICE_ID, "Call PassThruOpen first");
    }
    traceEvent("FILTER", channelId, filterType, 0);
    // Evaluation stops at the first null pointer, so the write runs only with a non-null
    // `pFilterID`. It also proves the output writable before any filter exists, and leaves 0 there
    // if a later check fails.
    if (pMaskMsg == nullptr || pPatternMsg == nullptr || pFilterID == nullptr ||
        !platform::guardedWrite(pFilterID, &zero, sizeof zero))
        return failCall(ERR_NULL_PARAMETER, "Missing filter parameters");
    PASSTHRU_MSG mask;
    PASSTHRU_MSG pattern;
    PASSTHRU_MSG flowControl;
    // The caller's memory is read before the channel lock is taken. `flowControl` is filled only
    // when the caller gave one; otherwise it must not be read, and the calls below get a null
    // pointer or false instead.
    if (!readMessage(pMaskMsg, mask) || !readMessage(pPatternMsg, pattern) ||
        (pFlowControlMsg != nullptr && !readMessage(pFlowControlMsg, flowControl)))
        return failCall(ERR_NULL_PARAMETER, "Missing filter parameters");

    const std::shared_ptr<Channel> channel = findChannel(channelId);
    if (!channel) return failCall(ERR_INVALID_CHANNEL_ID, "Unknown channel");
    // The channel holds its device weakly, so `device` is null once the device is gone. The shared
    // pointer keeps it alive for the rest of the call.
    const std::shared_ptr<Device> device = channel->device.lock();
    std::lock_guard held(channel->lock);
    if (const uint32_t s = checkChannelUsable(*channel, device.get()); s != STATUS_NOERROR) return s;

    uint32_t filterId = 0;
    const uint32_t s = channel->isIsoTp()
                           ? startFlowControlFilter(*channel, filterType, mask, pattern,
                                                    pFlowControlMsg ? &flowControl : nullptr, filterId)
                           : startRawFilter(*channel, filterType, mask, pattern, pFlowControlMsg != nullptr, filterId);
    if (s == STATUS_NOERROR) (void)platform::guardedWrite(pFilterID, &filterId, sizeof filterId);
    return s;
}

// A raw filter is just erased from the map. An ISO-TP filter is a session that may have frames
// with the adapter, so those are dealt with before the session goes.
uint32_t PassThruStopMsgFilter(uint32_t channelId, uint32_t filterId) {
    const std::shared_ptr<Channel> channel = findChannel(channelId);
    if (!channel) return failCall(ERR_INVALID_CHANNEL_ID, "Unknown channel");
    const std::shared_ptr<Device> device = channel->device.lock();
    std::lock_guard held(channel->lock);
    if (const uint32_t s = checkChannelUsable(*channel, device.get()); s != STATUS_NOERROR) return s;

    if (!channel->isIsoTp()) {
        if (channel->filters.erase(filterId) == 0) return failCall(ERR_INVALID_FILTER_ID, "Unknown filter");
        return STATUS_NOERROR;
    }
    if (!channel->mainEngine.hasSession(filterId)) return failCall(ERR_INVALID_FILTER_ID, "Unknown filter");
    // The session's frames with the adapter are cleared there when nothing else
    // is with them; otherwise they go out, as clearing would take the other
    // frames too.
    const size_t frames = channel->mainEngine.submittedFramesOf(filterId);
    // Two session frames in a window of two are cleared; two in a window of three are left to go
    // out. Without the test for 0, an empty window would match as well and clear the adapter for
    // nothing.
    const bool clear = frames != 0 && frames == channel->window.size();
    if (clear) {
        const QvStatus c = provider().native.QV_ClearBufferEx(device->handle, kQvClearTransmit);
        // The frame may have left already and its confirmation not be read yet:
        // nothing to clear is no reason to keep a filter the caller stopped.
        if (c != kQvOk && c != kQvNotSupported) return failNative(c, "Stop active flow control filter");
    }
    channel->mainEngine.removeSession(filterId, microsecondClock());
    // No confirmation is awaited for cleared frames, so their window entries are dropped. Frames
    // left to go out keep theirs, for the confirmations to be matched with.
    if (clear) abandonWindow(*channel, ERR_TIMEOUT);
    return STATUS_NOERROR;
}

}  // namespace qvj
