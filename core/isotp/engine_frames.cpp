// The frame transmit queue: what the sessions' links make, in the order the
// worker hands it to the adapter, and what each confirmation or drop means
// for the session it belongs to.
#include <cstring>

#include "engine_core.h"

namespace qvj::isotp {

using j2534::PASSTHRU_MSG;

// Holds the frames that the sessions' links make until the adapter is done with them. A link
// reaches queueFrame through the hook, frameSubmitted marks a frame as handed over, and a
// confirmation or a drop takes it out and moves the session's timers, reception or transmission
// result on. Submitted frames form the front of the queue and the waiting ones follow. Each
// session counts its own queued frames, so a frame leaving the queue must pass through
// releaseFrame exactly once.
int32_t queueFrameHook(void* owner, uint32_t identifier, const uint8_t* npdu, uint32_t length,
                       uint8_t format, uint32_t nowUs) {
    auto* s = static_cast<IsoSession*>(owner);
    return s->engine->queueFrame(*s, identifier, npdu, length, format, nowUs);
}

// Takes back what queueFrame counted for the frame. The unsubmitted count drops here only for a
// frame never handed over, because frameSubmitted has already lowered it for the others.
void EngineCore::releaseFrame(const IsoTpFrame& f) {
    if (!f.session) return;
    IsoSession& s = *f.session;
    if (s.pendingFrames) --s.pendingFrames;
    if (!f.flowControl && s.pendingDataFrames) --s.pendingDataFrames;
    if (!f.submitted && s.unsubmittedFrames) --s.unsubmittedFrames;
    s.link.frameGateClosed = s.unsubmittedFrames != 0;
    // A detached frame belongs to a transmission that has ended, so it must not lift a wait that a
    // later transmission of the session may have set.
    if (f.endAwaited && !f.detached) s.link.separationAwaitsConfirmation = false;
}

int32_t EngineCore::queueFrame(IsoSession& s, uint32_t identifier, const uint8_t* npdu,
                               uint32_t length, uint8_t format, uint32_t nowUs) {
    const uint32_t prefix = s.link.prefixLength;
    // The address byte shares the 64-byte buffer: with a prefix of 1, at most 63 bytes of the
    // link's frame fit.
    if (length == 0 || prefix + length > sizeof(IsoTpFrame::data)) return kHookFailed;
    const bool flowControl = (npdu[0] & 0xF0) == 0x30;
    if (flowControl && !s.hasFlowControl) return 0;  // a listening session never answers
    const bool clearToSend = npdu[0] == 0x30;
    if (clearToSend && s.link.receiving()) {
        // A retry keeps the deadline and offset of the first attempt, so repeated tries cannot
        // stretch the time allowed for answering.
        if (!s.link.flowControlRetry) {
            s.fcDeadline = nowUs + kFlowControlDeadlineUs;
            s.fcReceiveOffset = s.link.rxOffset;
            s.fcDeadlineArmed = true;
        }
        // N_Cr restarts once the flow control has actually gone out.
        s.link.nCrDeadline = 0;
    }
    // The deadline above is armed before a slot is sought. With a full queue the reception
    // therefore still runs out in engineTick if no retry succeeds.
    IsoTpFrame* f = frames.appendSlot();
    if (!f) return kQueueFull;
    *f = IsoTpFrame{};
    const FdFlags fd = fdFlags(protocol);
    f->identifier = identifier;
    f->filterId = s.filterId;
    f->txFlags = (s.flowControl.txFlags & kAddressBits) | ((format & kFormatFd) ? fd.frame : 0) |
                 ((format & kFormatBrs) ? fd.brs : 0);
    f->length = static_cast<uint8_t>(prefix + length);
    if (prefix) f->data[0] = s.flowControl.data[4];
    std::memcpy(f->data + prefix, npdu, length);
    f->generation = s.generation;
    f->receiveOffset = s.link.rxOffset;
    f->flowControl = flowControl;
    // A clear to send shares the reception's deadline; other flow controls count from now, so one
    // made at 1000000 expires at 1899000.
    if (flowControl)
        f->deadline =
            clearToSend && s.fcDeadlineArmed ? s.fcDeadline : nowUs + kFlowControlDeadlineUs;
    // Shared ownership keeps the session alive while the frame is queued, even after its filter
    // has been removed.
    f->session = s.shared_from_this();
    ++s.pendingFrames;
    if (!flowControl) ++s.pendingDataFrames;
    ++s.unsubmittedFrames;
    s.link.frameGateClosed = true;
    return 0;
}

void EngineCore::frameSubmitted(uint32_t endUs, bool endKnown) {
    IsoTpFrame* f = nextFrame();
    if (!f) return;
    f->submitted = true;
    if (!f->session) return;
    IsoSession& s = *f->session;
    if (s.unsubmittedFrames) --s.unsubmittedFrames;
    s.link.frameGateClosed = s.unsubmittedFrames != 0;
    // Only data frames of the current transmission set the pace; a flow control leaves the
    // separation time alone.
    if (f->flowControl || f->detached || current.get() != &s) return;
    separateFrom(s.link, endUs);
    if (!endKnown && s.link.sending() && s.link.txStmin != 0) {
        f->endAwaited = true;
        s.link.separationAwaitsConfirmation = true;
    }
}

void EngineCore::holdSeparation(uint32_t endUs) {
    if (current && current->link.sending()) separateFrom(current->link, endUs);
}

size_t EngineCore::submittedFramesOf(uint32_t filterId) const {
    size_t n = 0;
    for (size_t i = 0; i < frames.size() && frames[i].submitted; ++i) {
        // Temporary sessions carry filter ID 0, so kAnyFilter leaves their frames out.
        const uint32_t id = frames[i].filterId;
        if (filterId == IsoTpEngine::kAnyFilter ? id != 0 : id == filterId) ++n;
    }
    return n;
}

void EngineCore::frameConfirmed(uint32_t adapterTs, uint32_t nowUs) {
    if (frames.empty()) return;
    // Works on a copy, since the slot is gone and abandon below may remove more frames. The copy
    // also holds the session.
    const IsoTpFrame f = frames.takeFront();
    releaseFrame(f);
    // A frame handed over through frameSubmitted set its separation there,
    // from its end on the wire; the moment its confirmation came says less.
    const bool separated = f.submitted;
    if (!f.session || f.detached) return;
    IsoSession& s = *f.session;
    IsoTpLink& link = s.link;
    if (f.flowControl) {
        const bool clearToSend = f.data[link.prefixLength] == 0x30;
        // Generation and offset must both fit, or the confirmation of an older flow control would
        // start N_Cr for a reception that did not ask for it.
        if (clearToSend && inTable(s) && f.generation == s.generation &&
            f.receiveOffset == s.fcReceiveOffset && link.receiving() && s.fcDeadlineArmed) {
            if (isPast(s.fcDeadline, nowUs)) {
                abandon(s, kGmEventReceptionAbandoned, estimatedAdapterTime(s, nowUs));
            } else {
                s.fcDeadlineArmed = false;
                if (link.nCrDeadline == 0) {
                    const uint32_t deadline = nowUs + static_cast<uint32_t>(link.nCr);
                    // Zero means not armed, so a sum that wraps to 0 is stored as 1, as with
                    // 0xFFF0BDC0 + 1000000.
                    link.nCrDeadline = deadline ? deadline : 1;
                    s.lastReceiveTime = adapterTs;
                    s.nCrArmed = true;
                }
            }
        }
        return;
    }
    s.fcWaitTime = adapterTs;
    s.fcWaitArmed = true;
    if (!separated) link.nextFrameTime = nowUs + link.txStmin;
    // It has left the wire by now, however late it started.
    if (f.endAwaited) separateFrom(link, nowUs);
    link.nBsDeadline = nowUs + static_cast<uint32_t>(link.nBs);
    // The transmission succeeds only when its link has nothing more to send and no data frame is
    // left in the queue; releaseFrame has already discounted this one.
    if (current.get() == &s && s.pendingDataFrames == 0 && link.txState == TransmitState::idle &&
        !resultReady)
        setResult(j2534::STATUS_NOERROR, adapterTs);
}

void EngineCore::dropHeadFrame(uint32_t status, uint32_t nowUs) {
    if (frames.empty()) return;
    dropFrame(frames.takeFront(), status, nowUs);
}

void EngineCore::dropNextFrame(uint32_t status, uint32_t nowUs) {
    const size_t n = submittedCount();
    if (n >= frames.size()) return;
    // Copied and removed first, because dropFrame may filter the queue again through
    // abortReception.
    IsoTpFrame f = frames[n];
    frames.removeIf([n](IsoTpFrame&, size_t index) { return index == n; });
    dropFrame(std::move(f), status, nowUs);
}

void EngineCore::dropFrame(const IsoTpFrame& f, uint32_t status, uint32_t) {
    releaseFrame(f);
    if (!f.session || f.detached) return;
    IsoSession& s = *f.session;
    if (f.flowControl) {
        // Without its flow control the sender would not go on, so the reception ends. A newer
        // generation means another reception has begun, which is left alone.
        if (f.generation == s.generation && s.link.receiving()) {
            abortReception(s);
            s.link.rxResult = kResultHandOver;
        }
        return;
    }
    if (current.get() == &s) {
        s.link.txState = TransmitState::failed;
        // A drop is never a success, whatever status it came with.
        if (!resultReady)
            setResult(status != j2534::STATUS_NOERROR ? status : j2534::ERR_FAILED, 0);
    }
}

}  // namespace qvj::isotp
