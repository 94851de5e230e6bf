// The sessions flow-control filters make, checked against each other, and
// the link parameters each takes from the channel's configuration.
#include <algorithm>
#include <new>

#include "engine_core.h"

namespace qvj::isotp {

using j2534::PASSTHRU_MSG;

namespace {

// Turns flow-control filters into sessions and takes them down again. A filter is checked for
// form, then against the addresses of the existing sessions, and only then does newSession build a
// session and connect its link to the frame queue. Receive parameters are reloaded as frames
// arrive, whereas configureSession also sets those for sending. The table shares ownership of a
// session with its queued frames and the current transmission, so removing a filter does not free
// a session still in use.
bool addressMatches(const AddressMessage& a, const AddressMessage& b, bool priorityMasked) {
    if ((a.txFlags & kAddressBits) != (b.txFlags & kAddressBits) || a.dataSize < b.dataSize)
        return false;
    for (uint32_t i = 0; i < b.dataSize; ++i) {
        const uint8_t mask = i == 0 && priorityMasked ? 0xE3 : 0xFF;
        if ((a.data[i] ^ b.data[i]) & mask) return false;
    }
    return true;
}

// Reads the identifier high byte first: 00 00 07 E8 gives 0x7E8.
uint32_t readIdentifier(const PASSTHRU_MSG& msg) {
    return (uint32_t{msg.Data[0]} << 24) | (uint32_t{msg.Data[1]} << 16) |
           (uint32_t{msg.Data[2]} << 8) | uint32_t{msg.Data[3]};
}

}  // namespace

// The checks change nothing, so a refused filter leaves the sessions as they were.
uint32_t EngineCore::addFlowControlFilter(uint32_t filterId, const PASSTHRU_MSG& mask,
                                          const PASSTHRU_MSG& pattern,
                                          const PASSTHRU_MSG* flowControl) {
    using namespace j2534;
    const bool hasFc = flowControl != nullptr;
    // Only GM sessions may listen without answering.
    if (!hasFc && !isGmFd(protocol)) return ERR_INVALID_MSG;
    // For a listening session the pattern stands in for the flow control, so the checks below need
    // no second path; hasFc keeps it out of the comparisons between sessions.
    const PASSTHRU_MSG& fc = hasFc ? *flowControl : pattern;

    // Four identifier bytes, plus one address byte with extended addressing.
    const uint32_t length = (pattern.TxFlags & ISO15765_ADDR_TYPE) ? 5 : 4;
    if (mask.DataSize != length || pattern.DataSize != length || fc.DataSize != length)
        return ERR_INVALID_MSG;
    if (mask.TxFlags != pattern.TxFlags) return ERR_INVALID_MSG;
    if ((fc.TxFlags & kAddressBits) != (pattern.TxFlags & kAddressBits)) return ERR_INVALID_MSG;
    constexpr uint32_t kPatternFlags = ISO15765_FRAME_PAD | ISO15765_ADDR_TYPE | CAN_29BIT_ID;
    if (pattern.TxFlags & ~kPatternFlags) return ERR_INVALID_MSG;
    // On FD protocols the flow-control message may add the FD and bit rate switch flags, which
    // configureSession turns into the format for sending. Elsewhere its flags must equal the
    // pattern's.
    if (isFdIsoTp(protocol)) {
        const FdFlags fd = fdFlags(protocol);
        if (fc.TxFlags & ~(kPatternFlags | fd.frame | fd.brs)) return ERR_INVALID_MSG;
    } else if (fc.TxFlags != pattern.TxFlags) {
        return ERR_INVALID_MSG;
    }
    const bool extended = (pattern.TxFlags & CAN_29BIT_ID) != 0;
    // The first mask byte may be 0xE3 instead of 0xFF, for 29-bit identifiers only. It makes the
    // session accept a sender with any priority.
    const bool priorityMasked = extended && mask.Data[0] == 0xE3;
    for (uint32_t i = 0; i < length; ++i)
        if (mask.Data[i] != 0xFF && !(i == 0 && priorityMasked)) return ERR_INVALID_MSG;
    const uint32_t limit = extended ? 0x1FFFFFFF : 0x7FF;
    if (readIdentifier(pattern) > limit || readIdentifier(fc) > limit) return ERR_INVALID_MSG;
    if (filterId == 0) return ERR_INVALID_MSG;  // 0 marks temporary sessions
    if (sessions.count(filterId)) return ERR_NOT_UNIQUE;

    const AddressMessage p = AddressMessage::from(pattern);
    const AddressMessage f = AddressMessage::from(fc);
    // Neither address of the new filter may match an address of an existing session, otherwise one
    // frame or message could belong to two sessions.
    for (const auto& entry : sessions) {
        const IsoSession& s = *entry.second;
        // A mask on either side is enough for an overlap: with first bytes 0x18 and 0x14 the
        // difference 0x0C is masked out, and both filters would accept the same frames.
        if (addressMatches(p, s.pattern, priorityMasked || s.priorityMasked)) return ERR_NOT_UNIQUE;
        if (s.hasFlowControl && addressMatches(p, s.flowControl, priorityMasked))
            return ERR_NOT_UNIQUE;
        if (hasFc && addressMatches(f, s.pattern, s.priorityMasked)) return ERR_NOT_UNIQUE;
        if (hasFc && s.hasFlowControl && addressMatches(f, s.flowControl, false))
            return ERR_NOT_UNIQUE;
    }
    // Checked after the comparisons, so a duplicate is reported as one even when the table is
    // full.
    if (sessions.size() >= kMaxSessions) return ERR_EXCEEDED_LIMIT;

    // Without hasFc this would come out true for a listening session, whose f is a copy of its
    // pattern, and receiveFrame would then refuse it segmented messages.
    const bool sameIdentifier = hasFc && addressMatches(p, f, false);
    // Running out of memory becomes an error code here, so the exception does not reach the
    // caller.
    try {
        createSession(filterId, p, f, hasFc, priorityMasked, sameIdentifier);
    } catch (const std::bad_alloc&) {
        return ERR_EXCEEDED_LIMIT;
    }
    return STATUS_NOERROR;
}

void EngineCore::createSession(uint32_t filterId, const AddressMessage& pattern,
                               const AddressMessage& flowControl, bool hasFc, bool priorityMasked,
                               bool sameIdentifier) {
    sessions.emplace(filterId, newSession(filterId, pattern, flowControl, hasFc, priorityMasked,
                                          sameIdentifier));
}

std::shared_ptr<IsoSession> EngineCore::newSession(uint32_t filterId, const AddressMessage& pattern,
                                                   const AddressMessage& flowControl, bool hasFc,
                                                   bool priorityMasked, bool sameIdentifier) {
    auto s = std::make_shared<IsoSession>();
    s->engine = this;
    s->pattern = pattern;
    s->flowControl = flowControl;
    s->filterId = filterId;
    s->hasFlowControl = hasFc;
    s->priorityMasked = priorityMasked;
    s->sameIdentifier = sameIdentifier;
    // On FD protocols the payload must fit a PASSTHRU_MSG next to its 4 or 5 address bytes; a
    // classic first frame has a 12-bit length, hence 4095.
    const uint32_t size =
        isFdIsoTp(protocol) ? kMessageBytes - flowControl.dataSize : kClassicBufferBytes;
    s->link.sendFrame = &queueFrameHook;
    // A plain pointer is enough, because the link lives inside the session it points to; a shared
    // one would keep the session alive forever.
    s->link.owner = s.get();
    s->link.linkInit(flowControl.identifier(), s->txBuffer.data(), size, s->rxBuffer.data(), size);
    s->link.prefixLength = (flowControl.txFlags & j2534::ISO15765_ADDR_TYPE) ? 1 : 0;
    configureSession(*s, flowControl.txFlags);
    return s;
}

// Called for incoming data frames as well, so a changed setting reaches a session without making
// it anew. Values are capped before they are narrowed: a block size of 300 becomes 255, not 44.
// N_Cr stays within 31 bits, which the signed time comparisons rely on.
void EngineCore::reloadReceiveParameters(IsoSession& s) const {
    IsoTpLink& link = s.link;
    link.bs = static_cast<uint8_t>(std::min<uint32_t>(params.bs, 0xFF));
    link.stminGranted = stminToMicroseconds(params.stmin);
    link.nCr = static_cast<int32_t>(std::min<uint32_t>(params.nCr, 0x7FFFFFFF));
    link.padByte = static_cast<uint8_t>(params.padValue);
}

void EngineCore::configureSession(IsoSession& s, uint32_t txFlags) const {
    IsoTpLink& link = s.link;
    reloadReceiveParameters(s);
    link.wftMax = static_cast<uint8_t>(std::min<uint32_t>(params.wftMax, 0xFF));
    // 0xFFFF reads as -1: take what the receiver grants.
    link.bsTxOverride = static_cast<int16_t>(static_cast<uint16_t>(params.bsTx));
    link.stminTxOverride = static_cast<int16_t>(static_cast<uint16_t>(params.stminTx));
    link.padding = (txFlags & j2534::ISO15765_FRAME_PAD) != 0;
    uint8_t format = 0;
    if (isFdIsoTp(protocol)) {
        const FdFlags fd = fdFlags(protocol);
        // Bit rate switching counts only together with the FD flag; alone it leaves the format
        // classic.
        if (txFlags & fd.frame) format = kFormatFd | ((txFlags & fd.brs) ? kFormatBrs : 0);
    }
    link.dataFormat = format;
    // The configured frame length applies to FD sending only; classic frames stay at 8 bytes.
    link.txDl = format ? static_cast<uint8_t>(params.txDl) : 8;
}

void EngineCore::removeSession(uint32_t filterId) {
    const auto it = sessions.find(filterId);
    if (it == sessions.end()) return;
    // This copy keeps the session alive through the removal of its frames and the erase below.
    const std::shared_ptr<IsoSession> s = it->second;
    if (current == s) {
        // A result that is already waiting stands, since the transmission had ended before the
        // filter went.
        if (!resultReady) setResult(j2534::ERR_NO_FLOW_CONTROL, 0);
        // No more frames for a transmission that has already ended.
        s->link.txState = TransmitState::failed;
    }
    // Frames already with the adapter stay queued for their confirmations.
    removeFrames([&](IsoTpFrame& f, size_t) {
        if (f.session != s) return false;
        if (f.submitted) {
            // Marked detached, the frame's confirmation or drop then only settles the session's
            // counts and reports nothing.
            f.detached = true;
            return false;
        }
        return true;
    });
    sessions.erase(it);
}

}  // namespace qvj::isotp
