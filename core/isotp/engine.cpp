#include "engine.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <new>

#include "isotp_flags.h"
#include "isotp_link.h"
#include "isotp_ring.h"
#include "isotp_session.h"

namespace qvj::isotp {

using j2534::PASSTHRU_MSG;

namespace {

constexpr uint32_t kFlowControlDeadlineUs = 899000;
constexpr size_t kMaxSessions = 10;
constexpr size_t kReceivedCapacity = 256;
constexpr size_t kFrameCapacity = 48;  // a full transmit window, a flow control per session and more
constexpr uint32_t kClassicBufferBytes = 4095;
constexpr uint32_t kMessageBytes = sizeof(PASSTHRU_MSG::Data);

bool addressMatches(const AddressMessage& a, const AddressMessage& b, bool priorityMasked) {
    if ((a.txFlags & kAddressBits) != (b.txFlags & kAddressBits) || a.dataSize < b.dataSize) return false;
    for (uint32_t i = 0; i < b.dataSize; ++i) {
        const uint8_t mask = i == 0 && priorityMasked ? 0xE3 : 0xFF;
        if ((a.data[i] ^ b.data[i]) & mask) return false;
    }
    return true;
}

uint32_t readIdentifier(const PASSTHRU_MSG& msg) {
    return (uint32_t{msg.Data[0]} << 24) | (uint32_t{msg.Data[1]} << 16) | (uint32_t{msg.Data[2]} << 8) |
           uint32_t{msg.Data[3]};
}

int32_t queueFrameHook(void* owner, uint32_t identifier, const uint8_t* npdu, uint32_t length, uint8_t format,
                       uint32_t nowUs);

}  // namespace

class EngineCore {
public:
    EngineCore(uint32_t protocolId, IsoTpParameters& parameters) : protocol(protocolId), params(parameters) {}

    uint32_t protocol;
    IsoTpParameters& params;
    MessageRing<kReceivedCapacity> received;
    bool overflow = false;
    std::map<uint32_t, std::shared_ptr<IsoSession>> sessions;
    FixedRing<IsoTpFrame, kFrameCapacity> frames;
    std::shared_ptr<IsoSession> current;
    bool resultReady = false;
    uint32_t resultStatus = 0;
    uint32_t resultTimestamp = 0;

    // --- sessions -----------------------------------------------------------

    uint32_t addFlowControlFilter(uint32_t filterId, const PASSTHRU_MSG& mask, const PASSTHRU_MSG& pattern,
                                  const PASSTHRU_MSG* flowControl) {
        using namespace j2534;
        const bool hasFc = flowControl != nullptr;
        // Only GM sessions may listen without answering.
        if (!hasFc && !isGmFd(protocol)) return ERR_INVALID_MSG;
        const PASSTHRU_MSG& fc = hasFc ? *flowControl : pattern;

        const uint32_t length = (pattern.TxFlags & ISO15765_ADDR_TYPE) ? 5 : 4;
        if (mask.DataSize != length || pattern.DataSize != length || fc.DataSize != length) return ERR_INVALID_MSG;
        if (mask.TxFlags != pattern.TxFlags) return ERR_INVALID_MSG;
        if ((fc.TxFlags & kAddressBits) != (pattern.TxFlags & kAddressBits)) return ERR_INVALID_MSG;
        constexpr uint32_t kPatternFlags = ISO15765_FRAME_PAD | ISO15765_ADDR_TYPE | CAN_29BIT_ID;
        if (pattern.TxFlags & ~kPatternFlags) return ERR_INVALID_MSG;
        if (isFdIsoTp(protocol)) {
            const FdFlags fd = fdFlags(protocol);
            if (fc.TxFlags & ~(kPatternFlags | fd.frame | fd.brs)) return ERR_INVALID_MSG;
        } else if (fc.TxFlags != pattern.TxFlags) {
            return ERR_INVALID_MSG;
        }
        const bool extended = (pattern.TxFlags & CAN_29BIT_ID) != 0;
        const bool priorityMasked = extended && mask.Data[0] == 0xE3;
        for (uint32_t i = 0; i < length; ++i)
            if (mask.Data[i] != 0xFF && !(i == 0 && priorityMasked)) return ERR_INVALID_MSG;
        const uint32_t limit = extended ? 0x1FFFFFFF : 0x7FF;
        if (readIdentifier(pattern) > limit || readIdentifier(fc) > limit) return ERR_INVALID_MSG;
        if (filterId == 0) return ERR_INVALID_MSG;  // 0 marks temporary sessions
        if (sessions.count(filterId)) return ERR_NOT_UNIQUE;

        const AddressMessage p = AddressMessage::from(pattern);
        const AddressMessage f = AddressMessage::from(fc);
        for (const auto& entry : sessions) {
            const IsoSession& s = *entry.second;
            if (addressMatches(p, s.pattern, priorityMasked || s.priorityMasked)) return ERR_NOT_UNIQUE;
            if (s.hasFlowControl && addressMatches(p, s.flowControl, priorityMasked)) return ERR_NOT_UNIQUE;
            if (hasFc && addressMatches(f, s.pattern, s.priorityMasked)) return ERR_NOT_UNIQUE;
            if (hasFc && s.hasFlowControl && addressMatches(f, s.flowControl, false)) return ERR_NOT_UNIQUE;
        }
        if (sessions.size() >= kMaxSessions) return ERR_EXCEEDED_LIMIT;

        const bool sameIdentifier = hasFc && addressMatches(p, f, false);
        try {
            createSession(filterId, p, f, hasFc, priorityMasked, sameIdentifier);
        } catch (const std::bad_alloc&) {
            return ERR_EXCEEDED_LIMIT;
        }
        return STATUS_NOERROR;
    }

    void createSession(uint32_t filterId, const AddressMessage& pattern, const AddressMessage& flowControl, bool hasFc,
                       bool priorityMasked, bool sameIdentifier) {
        sessions.emplace(filterId, newSession(filterId, pattern, flowControl, hasFc, priorityMasked, sameIdentifier));
    }

    // A session outside the table; temporary sessions stay so.
    std::shared_ptr<IsoSession> newSession(uint32_t filterId, const AddressMessage& pattern,
                                            const AddressMessage& flowControl, bool hasFc, bool priorityMasked,
                                            bool sameIdentifier) {
        auto s = std::make_shared<IsoSession>();
        s->engine = this;
        s->pattern = pattern;
        s->flowControl = flowControl;
        s->filterId = filterId;
        s->hasFlowControl = hasFc;
        s->priorityMasked = priorityMasked;
        s->sameIdentifier = sameIdentifier;
        const uint32_t size = isFdIsoTp(protocol) ? kMessageBytes - flowControl.dataSize : kClassicBufferBytes;
        s->link.sendFrame = &queueFrameHook;
        s->link.owner = s.get();
        s->link.linkInit(flowControl.identifier(), s->txBuffer.data(), size, s->rxBuffer.data(), size);
        s->link.prefixLength = (flowControl.txFlags & j2534::ISO15765_ADDR_TYPE) ? 1 : 0;
        configureSession(*s, flowControl.txFlags);
        return s;
    }

    void reloadReceiveParameters(IsoSession& s) const {
        IsoTpLink& link = s.link;
        link.bs = static_cast<uint8_t>(std::min<uint32_t>(params.bs, 0xFF));
        link.stminGranted = stminToMicroseconds(params.stmin);
        link.nCr = static_cast<int32_t>(std::min<uint32_t>(params.nCr, 0x7FFFFFFF));
        link.padByte = static_cast<uint8_t>(params.padValue);
    }

    void configureSession(IsoSession& s, uint32_t txFlags) const {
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
            if (txFlags & fd.frame) format = kFormatFd | ((txFlags & fd.brs) ? kFormatBrs : 0);
        }
        link.dataFormat = format;
        link.txDl = format ? static_cast<uint8_t>(params.txDl) : 8;
    }

    bool inTable(const IsoSession& s) const {
        const auto it = sessions.find(s.filterId);
        return it != sessions.end() && it->second.get() == &s;
    }

    void removeSession(uint32_t filterId) {
        const auto it = sessions.find(filterId);
        if (it == sessions.end()) return;
        const std::shared_ptr<IsoSession> s = it->second;
        if (current == s) {
            if (!resultReady) setResult(j2534::ERR_NO_FLOW_CONTROL, 0);
            // No more frames for a transmission that has already ended.
            s->link.txState = TransmitState::failed;
        }
        // Frames already with the adapter stay queued for their confirmations.
        removeFrames([&](IsoTpFrame& f, size_t) {
            if (f.session != s) return false;
            if (f.submitted) {
                f.detached = true;
                return false;
            }
            return true;
        });
        sessions.erase(it);
    }

    // --- frame transmit queue -----------------------------------------------

    static void releaseFrame(const IsoTpFrame& f) {
        if (!f.session) return;
        IsoSession& s = *f.session;
        if (s.pendingFrames) --s.pendingFrames;
        if (!f.flowControl && s.pendingDataFrames) --s.pendingDataFrames;
        if (!f.submitted && s.unsubmittedFrames) --s.unsubmittedFrames;
        s.link.frameGateClosed = s.unsubmittedFrames != 0;
        if (f.endAwaited && !f.detached) s.link.separationAwaitsConfirmation = false;
    }

    template <class Pred>
    void removeFrames(Pred pred) {
        frames.removeIf([&](IsoTpFrame& f, size_t index) {
            if (!pred(f, index)) return false;
            releaseFrame(f);
            return true;
        });
    }

    int32_t queueFrame(IsoSession& s, uint32_t identifier, const uint8_t* npdu, uint32_t length, uint8_t format,
                       uint32_t nowUs) {
        const uint32_t prefix = s.link.prefixLength;
        if (length == 0 || prefix + length > sizeof(IsoTpFrame::data)) return kHookFailed;
        const bool flowControl = (npdu[0] & 0xF0) == 0x30;
        if (flowControl && !s.hasFlowControl) return 0;  // a listening session never answers
        const bool clearToSend = npdu[0] == 0x30;
        if (clearToSend && s.link.receiving()) {
            if (!s.link.flowControlRetry) {
                s.fcDeadline = nowUs + kFlowControlDeadlineUs;
                s.fcReceiveOffset = s.link.rxOffset;
                s.fcDeadlineArmed = true;
            }
            // N_Cr restarts once the flow control has actually gone out.
            s.link.nCrDeadline = 0;
        }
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
        if (flowControl)
            f->deadline = clearToSend && s.fcDeadlineArmed ? s.fcDeadline : nowUs + kFlowControlDeadlineUs;
        f->session = s.shared_from_this();
        ++s.pendingFrames;
        if (!flowControl) ++s.pendingDataFrames;
        ++s.unsubmittedFrames;
        s.link.frameGateClosed = true;
        return 0;
    }

    size_t submittedCount() const {
        size_t n = 0;
        while (n < frames.size() && frames[n].submitted) ++n;
        return n;
    }

    IsoTpFrame* nextFrame() {
        const size_t n = submittedCount();
        return n < frames.size() ? &frames[n] : nullptr;
    }

    void frameSubmitted(uint32_t endUs, bool endKnown) {
        IsoTpFrame* f = nextFrame();
        if (!f) return;
        f->submitted = true;
        if (!f->session) return;
        IsoSession& s = *f->session;
        if (s.unsubmittedFrames) --s.unsubmittedFrames;
        s.link.frameGateClosed = s.unsubmittedFrames != 0;
        if (f->flowControl || f->detached || current.get() != &s) return;
        separateFrom(s.link, endUs);
        if (!endKnown && s.link.sending() && s.link.txStmin != 0) {
            f->endAwaited = true;
            s.link.separationAwaitsConfirmation = true;
        }
    }

    // The next consecutive frame no earlier than STmin after `endUs`.
    static void separateFrom(IsoTpLink& link, uint32_t endUs) {
        const uint32_t due = endUs + link.txStmin;
        if (static_cast<int32_t>(due - link.nextFrameTime) > 0) link.nextFrameTime = due;
    }

    void holdSeparation(uint32_t endUs) {
        if (current && current->link.sending()) separateFrom(current->link, endUs);
    }

    size_t submittedFramesOf(uint32_t filterId) const {
        size_t n = 0;
        for (size_t i = 0; i < frames.size() && frames[i].submitted; ++i) {
            const uint32_t id = frames[i].filterId;
            if (filterId == IsoTpEngine::kAnyFilter ? id != 0 : id == filterId) ++n;
        }
        return n;
    }

    void frameConfirmed(uint32_t adapterTs, uint32_t nowUs) {
        if (frames.empty()) return;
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
            if (clearToSend && inTable(s) && f.generation == s.generation && f.receiveOffset == s.fcReceiveOffset &&
                link.receiving() && s.fcDeadlineArmed) {
                if (isPast(s.fcDeadline, nowUs)) {
                    abandon(s, kGmEventReceptionAbandoned, estimatedAdapterTime(s, nowUs));
                } else {
                    s.fcDeadlineArmed = false;
                    if (link.nCrDeadline == 0) {
                        const uint32_t deadline = nowUs + static_cast<uint32_t>(link.nCr);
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
        if (current.get() == &s && s.pendingDataFrames == 0 && link.txState == TransmitState::idle && !resultReady)
            setResult(j2534::STATUS_NOERROR, adapterTs);
    }

    void dropHeadFrame(uint32_t status, uint32_t nowUs) {
        if (frames.empty()) return;
        dropFrame(frames.takeFront(), status, nowUs);
    }

    void dropNextFrame(uint32_t status, uint32_t nowUs) {
        const size_t n = submittedCount();
        if (n >= frames.size()) return;
        IsoTpFrame f = frames[n];
        frames.removeIf([n](IsoTpFrame&, size_t index) { return index == n; });
        dropFrame(std::move(f), status, nowUs);
    }

    void dropFrame(const IsoTpFrame& f, uint32_t status, uint32_t) {
        releaseFrame(f);
        if (!f.session || f.detached) return;
        IsoSession& s = *f.session;
        if (f.flowControl) {
            if (f.generation == s.generation && s.link.receiving()) {
                abortReception(s);
                s.link.rxResult = kResultHandOver;
            }
            return;
        }
        if (current.get() == &s) {
            s.link.txState = TransmitState::failed;
            // A drop is never a success, whatever status it came with.
            if (!resultReady) setResult(status != j2534::STATUS_NOERROR ? status : j2534::ERR_FAILED, 0);
        }
    }

    // --- reception ----------------------------------------------------------

    bool patternMatches(const IsoSession& s, const PASSTHRU_MSG& r) const {
        if ((s.pattern.txFlags & j2534::CAN_29BIT_ID) != (r.RxStatus & j2534::CAN_29BIT_ID)) return false;
        const uint32_t length = s.patternLength();
        if (r.DataSize < length) return false;
        for (uint32_t i = 0; i < length; ++i) {
            const uint8_t mask = i == 0 && s.priorityMasked ? 0xE3 : 0xFF;
            if ((r.Data[i] ^ s.pattern.data[i]) & mask) return false;
        }
        return true;
    }

    void receiveFrame(const PASSTHRU_MSG& r, uint32_t t, uint32_t nowUs) {
        if (r.DataSize > kMessageBytes) return;
        const FdFlags fd = fdFlags(protocol);
        for (auto& entry : sessions) {
            IsoSession& s = *entry.second;
            if (!patternMatches(s, r)) continue;
            const uint32_t patternLength = s.patternLength();
            if (r.DataSize <= patternLength) continue;
            const uint8_t* npdu = r.Data + patternLength;
            const uint32_t length = r.DataSize - patternLength;
            if (npdu[0] >= 0x40) continue;
            const uint8_t type = npdu[0] >> 4;
            const bool single = type == 0, first = type == 1, consecutive = type == 2, flowControl = type == 3;
            if (flowControl && length < 3) return;
            if (s.sameIdentifier && !single) continue;
            IsoTpLink& link = s.link;
            if (!flowControl && !link.linkCheckFrame(npdu, length)) return;

            const bool receiving = link.receiving();
            const bool sending = link.sending();
            const bool frameFd = (r.RxStatus & fd.frame) != 0;
            if (consecutive && receiving && frameFd != ((s.header.rxStatus & fd.frame) != 0)) return;
            if (flowControl && sending && frameFd != ((link.dataFormat & kFormatFd) != 0)) return;
            if (consecutive && receiving && s.nCrArmed &&
                static_cast<int32_t>(s.lastReceiveTime + static_cast<uint32_t>(link.nCr) - t) < 0) {
                abandon(s, kGmEventReceptionAbandoned, t);
                return;
            }
            if (flowControl && sending && link.blockRemaining == 0 && s.fcWaitArmed &&
                static_cast<int32_t>(s.fcWaitTime + static_cast<uint32_t>(link.nBs) - t) < 0) {
                link.txResult = kResultNbsTimeout;
                link.txState = TransmitState::failed;
                if (current.get() == &s && !resultReady) setResult(j2534::ERR_TIMEOUT, 0);
                return;
            }
            if ((single || first) && receiving) {
                abandon(s, kGmEventReceptionAbandoned, t);
                link.rxState = ReceiveState::idle;
            }
            if (!flowControl) {
                // Flow control answers in the format the sender used.
                reloadReceiveParameters(s);
                link.flowControlFormat =
                    static_cast<uint8_t>((frameFd ? kFormatFd : 0) | ((r.RxStatus & fd.brs) ? kFormatBrs : 0));
            }
            if (single || first) {
                ++s.generation;
                link.nCrDeadline = 0;
                s.nCrArmed = false;
            }

            link.linkReceive(npdu, length, nowUs);

            const bool active = link.rxState != ReceiveState::idle;
            if (!flowControl && active) {
                s.lastReceiveTime = t;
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
                link.rxResult = kResultNone;
            } else if (link.rxResult != kResultNone && !flowControl && (receiving || first)) {
                abandon(s, kGmEventReceptionAbandoned, t);
                link.rxResult = kResultNone;
            }
            return;
        }
    }

    void queueFirstFrameIndication(const IsoSession& s, const PASSTHRU_MSG& r, uint32_t t) {
        PASSTHRU_MSG* m = receivedSlot();
        if (!m) return;
        const uint32_t length = s.patternLength();
        m->ProtocolID = r.ProtocolID;
        m->RxStatus = r.RxStatus | (s.pattern.txFlags & j2534::ISO15765_ADDR_TYPE) | j2534::ISO15765_FIRST_FRAME;
        m->TxFlags = r.TxFlags;
        m->Timestamp = t;
        m->ExtraDataIndex = 0;
        std::memcpy(m->Data, r.Data, length);
        m->DataSize = length;
        if (isGmFd(protocol)) {
            const uint32_t total = length + s.link.rxSize;
            m->Data[length] = static_cast<uint8_t>(total >> 24);
            m->Data[length + 1] = static_cast<uint8_t>(total >> 16);
            m->Data[length + 2] = static_cast<uint8_t>(total >> 8);
            m->Data[length + 3] = static_cast<uint8_t>(total);
            m->DataSize = length + 4;
        }
    }

    void recordFrame(IsoSession& s, const PASSTHRU_MSG& r, uint32_t t, uint32_t nowUs, bool start) {
        const uint32_t length = s.patternLength();
        if (start) {
            s.header.protocolId = r.ProtocolID;
            s.header.rxStatus = r.RxStatus | (s.pattern.txFlags & j2534::ISO15765_ADDR_TYPE);
            s.header.txFlags = r.TxFlags;
            std::memcpy(s.header.data.data(), r.Data, length);
            s.paddingError = false;
        }
        s.header.timestamp = t;
        s.lastFrameHostTime = nowUs;
        s.header.rxStatus |= r.RxStatus;
        // A classic frame of less than 8 data bytes was not padded.
        if (!(r.RxStatus & fdFlags(protocol).frame) && r.DataSize != 12) s.paddingError = true;
        if (s.link.rxState == ReceiveState::complete) deliver(s);
    }

    void deliver(IsoSession& s) {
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
        if (s.link.linkFetch(m->Data + length, kMessageBytes - length, n) != 0) n = 0;
        m->DataSize = length + n;
        m->ExtraDataIndex = length + n;
        if (s.paddingError && !isGmFd(protocol)) m->RxStatus |= j2534::ISO15765_PADDING_ERROR;
    }

    PASSTHRU_MSG* receivedSlot() {
        PASSTHRU_MSG* m = received.appendSlot();
        if (!m) overflow = true;
        return m;
    }

    void queueEvent(uint32_t code, uint32_t timestamp) {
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

    static uint32_t estimatedAdapterTime(const IsoSession& s, uint32_t nowUs) {
        return s.header.timestamp + (nowUs - s.lastFrameHostTime);
    }

    void abortReception(IsoSession& s) {
        ++s.generation;
        s.link.rxState = ReceiveState::idle;
        s.link.nCrDeadline = 0;
        s.link.flowControlRetry = false;
        s.fcDeadlineArmed = false;
        s.nCrArmed = false;
        removeFrames(
            [&](const IsoTpFrame& f, size_t) { return f.session.get() == &s && f.flowControl && !f.submitted; });
    }

    void abandon(IsoSession& s, uint32_t code, uint32_t timestamp) {
        abortReception(s);
        if (isGmFd(protocol)) queueEvent(code, timestamp);
    }

    void engineTick(uint32_t nowUs) {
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
        if (current && !inTable(*current)) current->link.linkPoll(nowUs);
        if (current && current->link.txState == TransmitState::failed && !resultReady)
            setResult(current->link.txResult == kResultNbsTimeout ? j2534::ERR_TIMEOUT : j2534::ERR_FAILED, 0);
    }

    void resetReception(bool keepSubmitted) {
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
        removeFrames([&](const IsoTpFrame& f, size_t) { return f.flowControl && !(keepSubmitted && f.submitted); });
    }

    // --- transmission -------------------------------------------------------

    // The first session whose flow-control message addresses the message.
    std::shared_ptr<IsoSession> addressingSession(const PASSTHRU_MSG& m, bool sameIdentifierCounts) const {
        for (const auto& entry : sessions) {
            const IsoSession& s = *entry.second;
            if (!s.hasFlowControl || (s.sameIdentifier && !sameIdentifierCounts)) continue;
            const AddressMessage& fc = s.flowControl;
            if ((fc.txFlags & kAddressBits) != (m.TxFlags & kAddressBits) || m.DataSize < fc.dataSize) continue;
            if (std::memcmp(fc.data.data(), m.Data, fc.dataSize) == 0) return entry.second;
        }
        return nullptr;
    }

    static uint32_t prefixOf(const PASSTHRU_MSG& m) { return (m.TxFlags & j2534::ISO15765_ADDR_TYPE) ? 1 : 0; }

    uint32_t singleFrameCapacity(const PASSTHRU_MSG& m) const {
        const uint32_t prefix = prefixOf(m);
        if (isFdIsoTp(protocol) && (m.TxFlags & fdFlags(protocol).frame)) {
            const uint32_t t = effectiveTxDl(params.txDl & 0xFF);
            return t == 8 ? t - prefix - 1 : t - prefix - 2;
        }
        return 7 - prefix;
    }

    uint32_t checkDestination(const PASSTHRU_MSG& m) const {
        if (addressingSession(m, false)) return j2534::STATUS_NOERROR;
        const uint32_t header = 4 + prefixOf(m);
        const uint32_t payload = m.DataSize > header ? m.DataSize - header : 0;
        return payload <= singleFrameCapacity(m) ? j2534::STATUS_NOERROR : j2534::ERR_NO_FLOW_CONTROL;
    }

    uint32_t startTransmission(const PASSTHRU_MSG& m, uint32_t nowUs) {
        if (current) return j2534::ERR_CHANNEL_IN_USE;
        if (const uint32_t r = checkDestination(m); r != j2534::STATUS_NOERROR) return r;
        const uint32_t header = 4 + prefixOf(m);
        if (m.DataSize < header || m.DataSize > kMessageBytes) return j2534::ERR_FAILED;

        std::shared_ptr<IsoSession> s = addressingSession(m, true);
        if (!s) {
            AddressMessage a;
            a.protocolId = m.ProtocolID;
            a.txFlags = m.TxFlags;
            a.dataSize = header;
            std::memcpy(a.data.data(), m.Data, header);
            try {
                s = newSession(0, a, a, true, false, false);
            } catch (const std::bad_alloc&) {
                return j2534::ERR_FAILED;
            }
        }
        configureSession(*s, m.TxFlags);
        s->fcWaitArmed = false;
        clearResult();
        current = s;
        const int32_t r = s->link.linkSend(m.Data + header, m.DataSize - header, nowUs);
        if (r == 0) return j2534::STATUS_NOERROR;
        current.reset();
        return r == kQueueFull ? j2534::ERR_BUFFER_FULL : j2534::ERR_FAILED;
    }

    void setResult(uint32_t status, uint32_t timestamp) {
        resultReady = true;
        resultStatus = status;
        resultTimestamp = timestamp;
    }

    void clearResult() {
        resultReady = false;
        resultStatus = 0;
        resultTimestamp = 0;
    }

    // Ends the current transmission. A data frame the adapter holds stays at
    // the head, detached, unless the caller has cleared the adapter: the
    // worker's confirmation or drop must find that frame, not the next one.
    void releaseCurrent(bool adapterCleared) {
        const std::shared_ptr<IsoSession> s = std::move(current);
        current.reset();
        removeFrames([&](IsoTpFrame& f, size_t) {
            if (adapterCleared && f.detached) return true;
            if (f.session != s || f.flowControl) return false;
            if (f.submitted && !adapterCleared) {
                f.detached = true;
                return false;
            }
            return true;
        });
        s->link.txState = TransmitState::idle;
    }

    bool takeResult(uint32_t& status, uint32_t& timestamp) {
        if (!resultReady) return false;
        status = resultStatus;
        timestamp = resultTimestamp;
        if (current) releaseCurrent(false);
        clearResult();
        return true;
    }

    void abortCurrentTransmission(bool adapterCleared) {
        if (!current) return;
        if (!resultReady) setResult(j2534::ERR_TIMEOUT, 0);
        releaseCurrent(adapterCleared);
        clearResult();
    }

    void cancelTransmissions() {
        for (auto& entry : sessions) {
            IsoSession& s = *entry.second;
            if (s.link.receiving() && s.fcDeadlineArmed) abortReception(s);
        }
        for (size_t i = 0; i < frames.size(); ++i) {
            if (IsoSession* s = frames[i].session.get()) {
                s->pendingFrames = 0;
                s->pendingDataFrames = 0;
                s->unsubmittedFrames = 0;
                s->link.frameGateClosed = false;
            }
        }
        frames.clear();
        if (current) {
            current->link.txState = TransmitState::idle;
            current.reset();
        }
        clearResult();
    }

    // --- diagnostics --------------------------------------------------------

    bool consistent() const {
        struct Counts {
            uint64_t frames = 0;
            uint64_t data = 0;
            uint64_t unsubmitted = 0;
        };
        std::map<const IsoSession*, Counts> counted;
        bool handing = true;  // still in the prefix handed to the adapter
        for (size_t i = 0; i < frames.size(); ++i) {
            const IsoTpFrame& f = frames[i];
            if (!f.session) return false;
            if (f.submitted && !handing) return false;
            if (!f.submitted) handing = false;
            if (f.detached && !f.submitted) return false;
            if (f.length == 0 || f.length > sizeof(f.data)) return false;
            Counts& c = counted[f.session.get()];
            ++c.frames;
            if (!f.flowControl) ++c.data;
            if (!f.submitted) ++c.unsubmitted;
        }
        const auto check = [&](const IsoSession& s) {
            const auto it = counted.find(&s);
            const Counts c = it == counted.end() ? Counts{} : it->second;
            return s.pendingFrames == c.frames && s.pendingDataFrames == c.data &&
                   s.unsubmittedFrames == c.unsubmitted && s.link.frameGateClosed == (c.unsubmitted != 0);
        };
        for (const auto& entry : sessions)
            if (!check(*entry.second)) return false;
        for (const auto& entry : counted)
            if (!check(*entry.first)) return false;
        if (current && !check(*current)) return false;
        return true;
    }

    bool framesBeforeReceptionTurn(uint32_t& frames) const {
        bool found = false;
        for (const auto& entry : sessions) {
            const uint32_t n = entry.second->link.framesBeforeTurn();
            if (n == 0 || (found && n >= frames)) continue;
            frames = n;
            found = true;
        }
        return found;
    }

    bool separationDue(uint32_t& dueUs) const {
        bool found = false;
        const auto consider = [&](const IsoSession& s) {
            const IsoTpLink& link = s.link;
            if (!link.sending() || link.frameGateClosed || link.separationAwaitsConfirmation ||
                link.blockRemaining == 0 || link.txStmin == 0)
                return;
            if (!found || static_cast<int32_t>(link.nextFrameTime - dueUs) < 0) dueUs = link.nextFrameTime;
            found = true;
        };
        for (const auto& entry : sessions) consider(*entry.second);
        if (current && !inTable(*current)) consider(*current);
        return found;
    }

    bool idle() const {
        if (!frames.empty() || current || resultReady) return false;
        for (const auto& entry : sessions)
            if (entry.second->link.rxState != ReceiveState::idle) return false;
        return true;
    }
};

namespace {

int32_t queueFrameHook(void* owner, uint32_t identifier, const uint8_t* npdu, uint32_t length, uint8_t format,
                       uint32_t nowUs) {
    auto* s = static_cast<IsoSession*>(owner);
    return s->engine->queueFrame(*s, identifier, npdu, length, format, nowUs);
}

}  // namespace

}  // namespace qvj::isotp

namespace qvj {

struct IsoTpEngine::State : isotp::EngineCore {
    using EngineCore::EngineCore;
};

IsoTpEngine::IsoTpEngine(uint32_t protocol) : state_(std::make_unique<State>(protocol, params)) {}
IsoTpEngine::~IsoTpEngine() = default;

uint32_t IsoTpEngine::addFlowControlFilter(uint32_t filterId, const j2534::PASSTHRU_MSG& mask,
                                           const j2534::PASSTHRU_MSG& pattern,
                                           const j2534::PASSTHRU_MSG* flowControl, uint32_t) {
    return state_->addFlowControlFilter(filterId, mask, pattern, flowControl);
}
bool IsoTpEngine::hasSession(uint32_t filterId) const { return state_->sessions.count(filterId) != 0; }
size_t IsoTpEngine::sessionCount() const { return state_->sessions.size(); }
void IsoTpEngine::removeSession(uint32_t filterId, uint32_t) { state_->removeSession(filterId); }
void IsoTpEngine::removeAllSessions(uint32_t) {
    while (!state_->sessions.empty()) state_->removeSession(state_->sessions.begin()->first);
}
uint32_t IsoTpEngine::headFrameFilterId() const {
    return state_->frames.empty() ? 0 : state_->frames.front().filterId;
}

uint32_t IsoTpEngine::singleFrameCapacity(const j2534::PASSTHRU_MSG& message) const {
    return state_->singleFrameCapacity(message);
}
uint32_t IsoTpEngine::checkDestination(const j2534::PASSTHRU_MSG& message) const {
    return state_->checkDestination(message);
}
uint32_t IsoTpEngine::startTransmission(const j2534::PASSTHRU_MSG& message, uint32_t nowUs) {
    return state_->startTransmission(message, nowUs);
}
bool IsoTpEngine::takeResult(uint32_t& status, uint32_t& timestamp) { return state_->takeResult(status, timestamp); }
void IsoTpEngine::abortCurrentTransmission(bool adapterCleared) { state_->abortCurrentTransmission(adapterCleared); }
void IsoTpEngine::cancelTransmissions() { state_->cancelTransmissions(); }

IsoTpFrame* IsoTpEngine::headFrame() { return state_->frames.empty() ? nullptr : &state_->frames.front(); }
IsoTpFrame* IsoTpEngine::nextFrame() { return state_->nextFrame(); }
void IsoTpEngine::frameSubmitted(uint32_t endUs, bool endKnown) { state_->frameSubmitted(endUs, endKnown); }
void IsoTpEngine::holdSeparation(uint32_t endUs) { state_->holdSeparation(endUs); }
void IsoTpEngine::dropNextFrame(uint32_t status, uint32_t nowUs) { state_->dropNextFrame(status, nowUs); }
size_t IsoTpEngine::submittedFramesOf(uint32_t filterId) const { return state_->submittedFramesOf(filterId); }
size_t IsoTpEngine::submittedFrames() const { return state_->submittedCount(); }
void IsoTpEngine::frameConfirmed(uint32_t adapterTimestamp, uint32_t nowUs) {
    state_->frameConfirmed(adapterTimestamp, nowUs);
}
void IsoTpEngine::dropHeadFrame(uint32_t status, uint32_t nowUs) { state_->dropHeadFrame(status, nowUs); }

void IsoTpEngine::receiveFrame(const j2534::PASSTHRU_MSG& frame, uint32_t adapterTimestamp, uint32_t nowUs) {
    state_->receiveFrame(frame, adapterTimestamp, nowUs);
}
void IsoTpEngine::engineTick(uint32_t nowUs) { state_->engineTick(nowUs); }
void IsoTpEngine::resetReception(bool keepSubmitted) { state_->resetReception(keepSubmitted); }
bool IsoTpEngine::popReceived(j2534::PASSTHRU_MSG& out) {
    if (state_->received.empty()) return false;
    state_->received.takeFront(out);
    return true;
}
bool IsoTpEngine::takeOverflow() {
    const bool was = state_->overflow;
    state_->overflow = false;
    return was;
}

bool IsoTpEngine::consistent() const { return state_->consistent(); }
bool IsoTpEngine::idle() const { return state_->idle(); }
bool IsoTpEngine::separationDue(uint32_t& dueUs) const { return state_->separationDue(dueUs); }
bool IsoTpEngine::framesBeforeReceptionTurn(uint32_t& frames) const {
    return state_->framesBeforeReceptionTurn(frames);
}

}  // namespace qvj
