// Reception: incoming frames to their session's link, reassembled messages and
// indications for the application, the timers that abandon a reception.
#include <cstring>

#include "engine_core.h"

namespace qvj::isotp {

using j2534::PASSTHRU_MSG;

// Brings incoming frames to the session whose pattern they match, feeds its link, and turns the
// outcome into messages and indications for the application. Gaps between frames are judged by
// adapter timestamps in receiveFrame, while engineTick checks deadlines on the host clock for
// frames that do not come. Starting or aborting a reception raises the session's generation, which
// lets the frame queue tell old flow controls from current ones. When the received ring is full,
// the new entry is lost and the overflow flag is set.
bool EngineCore::patternMatches(const IsoSession& s, const PASSTHRU_MSG& r) const {
    if ((s.pattern.txFlags & j2534::CAN_29BIT_ID) != (r.RxStatus & j2534::CAN_29BIT_ID))
        return false;
    const uint32_t length = s.patternLength();
    if (r.DataSize < length) return false;
    for (uint32_t i = 0; i < length; ++i) {
        // 0xE3 ignores bits 2 to 4 of the first byte, the priority of a 29-bit identifier: 0x18
        // and 0x0C differ by 0x14, which the mask clears, so they match.
        const uint8_t mask = i == 0 && s.priorityMasked ? 0xE3 : 0xFF;
        if ((r.Data[i] ^ s.pattern.data[i]) & mask) return false;
    }
    return true;
}

// Offers the frame to the sessions in filter ID order. A continue lets the next session try; a
// return means the frame is used up or discarded for all of them.
void EngineCore::receiveFrame(const PASSTHRU_MSG& r, uint32_t t, uint32_t nowUs) {
    if (r.DataSize > kMessageBytes) return;
    const FdFlags fd = fdFlags(protocol);
    for (auto& entry : sessions) {
        IsoSession& s = *entry.second;
        if (!patternMatches(s, r)) continue;
        const uint32_t patternLength = s.patternLength();
        // A frame with nothing after the address has no protocol byte to read.
        if (r.DataSize <= patternLength) continue;
        const uint8_t* npdu = r.Data + patternLength;
        const uint32_t length = r.DataSize - patternLength;
        if (npdu[0] >= 0x40) continue;
        const uint8_t type = npdu[0] >> 4;
        const bool single = type == 0, first = type == 1, consecutive = type == 2,
                   flowControl = type == 3;
        // A flow control needs its status, block size and STmin bytes.
        if (flowControl && length < 3) return;
        // When pattern and flow control share one address, the session takes single frames only.
        if (s.sameIdentifier && !single) continue;
        IsoTpLink& link = s.link;
        if (!flowControl && !link.linkCheckFrame(npdu, length)) return;

        // Both states are read before linkReceive, which can change them; the checks after it need
        // to know what was running before this frame.
        const bool receiving = link.receiving();
        const bool sending = link.sending();
        const bool frameFd = (r.RxStatus & fd.frame) != 0;
        // A consecutive frame in another format than the reception's first frame is ignored
        // without ending the reception.
        if (consecutive && receiving && frameFd != ((s.header.rxStatus & fd.frame) != 0)) return;
        if (flowControl && sending && frameFd != ((link.dataFormat & kFormatFd) != 0)) return;
        // Catches a late frame even if no tick has run since. With the last frame at 1000 and N_Cr
        // 1000000, a frame at 1001000 is in time and one at 1001001 gives -1 and ends the
        // reception. The signed difference survives a wrap of the clock.
        if (consecutive && receiving && s.nCrArmed &&
            static_cast<int32_t>(s.lastReceiveTime + static_cast<uint32_t>(link.nCr) - t) < 0) {
            abandon(s, kGmEventReceptionAbandoned, t);
            return;
        }
        // The same test for N_Bs: a flow control stamped too late fails the transmission instead
        // of resuming it.
        if (flowControl && sending && link.blockRemaining == 0 && s.fcWaitArmed &&
            static_cast<int32_t>(s.fcWaitTime + static_cast<uint32_t>(link.nBs) - t) < 0) {
            link.txResult = kResultNbsTimeout;
            link.txState = TransmitState::failed;
            if (current.get() == &s && !resultReady) setResult(j2534::ERR_TIMEOUT, 0);
            return;
        }
        // A new message replaces an unfinished one. The old reception is abandoned first, so its
        // event comes ahead of anything the new message queues.
        if ((single || first) && receiving) {
            abandon(s, kGmEventReceptionAbandoned, t);
            link.rxState = ReceiveState::idle;
        }
        if (!flowControl) {
            // Flow control answers in the format the sender used.
            reloadReceiveParameters(s);
            link.flowControlFormat = static_cast<uint8_t>((frameFd ? kFormatFd : 0) |
                                                          ((r.RxStatus & fd.brs) ? kFormatBrs : 0));
        }
        // Raised before linkReceive, so that a flow control queued from here on carries the new
        // message's generation.
        if (single || first) {
            ++s.generation;
            link.nCrDeadline = 0;
            s.nCrArmed = false;
        }

        link.linkReceive(npdu, length, nowUs);

        // A completed reception counts as active too, otherwise recordFrame would not get to
        // deliver it.
        const bool active = link.rxState != ReceiveState::idle;
        if (!flowControl && active) {
            s.lastReceiveTime = t;
            // The link's deadline is 0 while a flow control is still to go out; frameConfirmed
            // then arms the timer.
            s.nCrArmed = link.nCrDeadline != 0;
        }
        if (flowControl && link.sending() && link.txResult == kResultNone) {
            s.fcWaitTime = t;
            s.fcWaitArmed = true;
        }
        if (first && link.receiving()) queueFirstFrameIndication(s, r, t);
        if (!flowControl && active) recordFrame(s, r, t, nowUs, single || first);

        if (link.rxResult == kResultOverflow) {
            overflow = true;
            if (isGmFd(protocol)) queueEvent(kGmEventMessageLost, t);
            // A stray consecutive frame with no reception running does not cause an event.
            link.rxResult = kResultNone;
        } else if (link.rxResult != kResultNone && !flowControl && (receiving || first)) {
            abandon(s, kGmEventReceptionAbandoned, t);
            link.rxResult = kResultNone;
        }
        return;
    }
}

// Tells the application that a segmented message has begun. The entry carries the address bytes
// only, and on GM protocols also the expected length.
void EngineCore::queueFirstFrameIndication(const IsoSession& s, const PASSTHRU_MSG& r, uint32_t t) {
    PASSTHRU_MSG* m = receivedSlot();
    if (!m) return;
    const uint32_t length = s.patternLength();
    m->ProtocolID = r.ProtocolID;
    m->RxStatus =
        r.RxStatus | (s.pattern.txFlags & j2534::ISO15765_ADDR_TYPE) | j2534::ISO15765_FIRST_FRAME;
    m->TxFlags = r.TxFlags;
    m->Timestamp = t;
    m->ExtraDataIndex = 0;
    std::memcpy(m->Data, r.Data, length);
    m->DataSize = length;
    if (isGmFd(protocol)) {
        // The length includes the address and is stored high byte first: 4 address bytes and 20 of
        // payload give 24, stored as 00 00 00 18.
        const uint32_t total = length + s.link.rxSize;
        m->Data[length] = static_cast<uint8_t>(total >> 24);
        m->Data[length + 1] = static_cast<uint8_t>(total >> 16);
        m->Data[length + 2] = static_cast<uint8_t>(total >> 8);
        m->Data[length + 3] = static_cast<uint8_t>(total);
        m->DataSize = length + 4;
    }
}

// The first frame supplies the address and flags of the message, each later one moves the
// timestamp and adds its status bits. A padding error sticks until the next message starts; 12
// stands for 4 identifier bytes plus 8 data bytes.
void EngineCore::recordFrame(IsoSession& s, const PASSTHRU_MSG& r, uint32_t t, uint32_t nowUs,
                             bool start) {
    const uint32_t length = s.patternLength();
    if (start) {
        s.header.protocolId = r.ProtocolID;
        s.header.rxStatus = r.RxStatus | (s.pattern.txFlags & j2534::ISO15765_ADDR_TYPE);
        s.header.txFlags = r.TxFlags;
        std::memcpy(s.header.data.data(), r.Data, length);
        s.paddingError = false;
    }
    s.header.timestamp = t;
    // Stored together with the adapter timestamp, as estimatedAdapterTime needs both readings of
    // the same frame.
    s.lastFrameHostTime = nowUs;
    s.header.rxStatus |= r.RxStatus;
    // A classic frame of less than 8 data bytes was not padded.
    if (!(r.RxStatus & fdFlags(protocol).frame) && r.DataSize != 12) s.paddingError = true;
    if (s.link.rxState == ReceiveState::complete) deliver(s);
}

void EngineCore::deliver(IsoSession& s) {
    uint32_t n = 0;
    PASSTHRU_MSG* m = receivedSlot();
    if (!m) {
        (void)s.link.linkFetch(nullptr, 0, n);
        return;
    }
    const uint32_t length = s.patternLength();
    m->ProtocolID = s.header.protocolId;
    m->RxStatus = s.header.rxStatus;
    m->TxFlags = s.header.txFlags;
    m->Timestamp = s.header.timestamp;
    std::memcpy(m->Data, s.header.data.data(), length);
    // The payload goes behind the address, so the room shrinks by 4 or 5 bytes. If the fetch
    // fails, a message with the address alone is delivered.
    if (s.link.linkFetch(m->Data + length, kMessageBytes - length, n) != 0) n = 0;
    m->DataSize = length + n;
    m->ExtraDataIndex = length + n;
    if (s.paddingError && !isGmFd(protocol)) m->RxStatus |= j2534::ISO15765_PADDING_ERROR;
}

// The slot already counts as part of the ring when it is returned, so the caller must fill it in.
PASSTHRU_MSG* EngineCore::receivedSlot() {
    PASSTHRU_MSG* m = received.appendSlot();
    if (!m) overflow = true;
    return m;
}

void EngineCore::queueEvent(uint32_t code, uint32_t timestamp) {
    PASSTHRU_MSG* m = receivedSlot();
    if (!m) return;
    m->ProtocolID = protocol;
    m->RxStatus = kGmEventRxStatus;
    m->TxFlags = 0;
    m->Timestamp = timestamp;
    m->DataSize = 4;
    m->ExtraDataIndex = 0;
    m->Data[0] = static_cast<uint8_t>(code >> 24);
    m->Data[1] = static_cast<uint8_t>(code >> 16);
    m->Data[2] = static_cast<uint8_t>(code >> 8);
    m->Data[3] = static_cast<uint8_t>(code);
}

// Carries the last frame's adapter time forward by the host time since: stamped 5000 at host time
// 90000, it gives 1005000 at host time 1090000.
uint32_t EngineCore::estimatedAdapterTime(const IsoSession& s, uint32_t nowUs) {
    return s.header.timestamp + (nowUs - s.lastFrameHostTime);
}

// Flow controls already with the adapter stay queued, since their confirmations are still to come;
// the raised generation makes those confirmations count for nothing here.
void EngineCore::abortReception(IsoSession& s) {
    ++s.generation;
    s.link.rxState = ReceiveState::idle;
    s.link.nCrDeadline = 0;
    s.link.flowControlRetry = false;
    s.fcDeadlineArmed = false;
    s.nCrArmed = false;
    removeFrames([&](const IsoTpFrame& f, size_t) {
        return f.session.get() == &s && f.flowControl && !f.submitted;
    });
}

void EngineCore::abandon(IsoSession& s, uint32_t code, uint32_t timestamp) {
    abortReception(s);
    if (isGmFd(protocol)) queueEvent(code, timestamp);
}

void EngineCore::engineTick(uint32_t nowUs) {
    for (auto& entry : sessions) {
        IsoSession& s = *entry.second;
        if (s.link.receiving() && s.fcDeadlineArmed && isPast(s.fcDeadline, nowUs))
            abandon(s, kGmEventReceptionAbandoned, estimatedAdapterTime(s, nowUs));
        s.link.linkPoll(nowUs);
        if (s.link.rxResult == kResultNcrTimeout) {
            abandon(s, kGmEventReceptionAbandoned, estimatedAdapterTime(s, nowUs));
            s.link.rxResult = kResultNone;
        }
    }
    // A temporary session is not in the table, so the loop above has not polled it.
    if (current && !inTable(*current)) current->link.linkPoll(nowUs);
    // Turns a failure the link found by itself into the result, unless one is already waiting to
    // be taken.
    if (current && current->link.txState == TransmitState::failed && !resultReady)
        setResult(
            current->link.txResult == kResultNbsTimeout ? j2534::ERR_TIMEOUT : j2534::ERR_FAILED,
            0);
}

// Leaves transmissions and their data frames untouched. Submitted flow controls may go only when
// the adapter no longer holds them, or a later confirmation would take the wrong head frame.
void EngineCore::resetReception(bool keepSubmitted) {
    received.clear();
    overflow = false;
    for (auto& entry : sessions) {
        IsoSession& s = *entry.second;
        ++s.generation;
        s.link.nCrDeadline = 0;
        s.link.rxState = ReceiveState::idle;
        s.link.rxResult = kResultNone;
        s.link.flowControlRetry = false;
        s.fcDeadlineArmed = false;
        s.nCrArmed = false;
    }
    removeFrames([&](const IsoTpFrame& f, size_t) {
        return f.flowControl && !(keepSubmitted && f.submitted);
    });
}

bool EngineCore::framesBeforeReceptionTurn(uint32_t& frames) const {
    bool found = false;
    for (const auto& entry : sessions) {
        const uint32_t n = entry.second->link.framesBeforeTurn();
        // Zero means the session has no turn coming up. Counts of 5, 0 and 2 give 2.
        if (n == 0 || (found && n >= frames)) continue;
        frames = n;
        found = true;
    }
    return found;
}

}  // namespace qvj::isotp
