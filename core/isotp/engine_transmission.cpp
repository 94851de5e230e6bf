// Transmission: one message at a time, through the session that addresses it
// (or a temporary one for a single frame), and its outcome.
#include <cstring>
#include <new>

#include "engine_core.h"

namespace qvj::isotp {

using j2534::PASSTHRU_MSG;

// Finds a session by comparing the start of the message with its flow control address over
// fc.dataSize bytes. With dataSize 4 the identifier alone decides; with 5 the byte after it must
// match too. The first match in table order wins.
std::shared_ptr<IsoSession> EngineCore::addressingSession(const PASSTHRU_MSG& m,
                                                          bool sameIdentifierCounts) const {
    for (const auto& entry : sessions) {
        const IsoSession& s = *entry.second;
        if (!s.hasFlowControl || (s.sameIdentifier && !sameIdentifierCounts)) continue;
        const AddressMessage& fc = s.flowControl;
        // The size test comes before memcmp, so the comparison stays within the bytes the message
        // really has.
        if ((fc.txFlags & kAddressBits) != (m.TxFlags & kAddressBits) || m.DataSize < fc.dataSize)
            continue;
        if (std::memcmp(fc.data.data(), m.Data, fc.dataSize) == 0) return entry.second;
    }
    return nullptr;
}

uint32_t EngineCore::singleFrameCapacity(const PASSTHRU_MSG& m) const {
    const uint32_t prefix = prefixOf(m);
    if (isFdIsoTp(protocol) && (m.TxFlags & fdFlags(protocol).frame)) {
        const uint32_t t = effectiveTxDl(params.txDl & 0xFF);
        // A frame longer than 8 bytes needs a two-byte length header. Without a prefix, TX_DL 8
        // leaves 7 bytes and TX_DL 64 leaves 62.
        return t == 8 ? t - prefix - 1 : t - prefix - 2;
    }
    return 7 - prefix;
}

uint32_t EngineCore::checkDestination(const PASSTHRU_MSG& m) const {
    // Same-identifier sessions do not count here, so a message that has only such a session must
    // still fit a single frame.
    if (addressingSession(m, false)) return j2534::STATUS_NOERROR;
    const uint32_t header = 4 + prefixOf(m);
    // The comparison avoids unsigned wrap: a message shorter than its header counts as empty here,
    // and startTransmission refuses it by size.
    const uint32_t payload = m.DataSize > header ? m.DataSize - header : 0;
    return payload <= singleFrameCapacity(m) ? j2534::STATUS_NOERROR : j2534::ERR_NO_FLOW_CONTROL;
}

uint32_t EngineCore::startTransmission(const PASSTHRU_MSG& m, uint32_t nowUs) {
    if (current) return j2534::ERR_CHANNEL_IN_USE;
    if (const uint32_t r = checkDestination(m); r != j2534::STATUS_NOERROR) return r;
    const uint32_t header = 4 + prefixOf(m);
    if (m.DataSize < header || m.DataSize > kMessageBytes) return j2534::ERR_FAILED;

    std::shared_ptr<IsoSession> s = addressingSession(m, true);
    if (!s) {
        // With no session to use, the message's own header serves as both addresses of a temporary
        // one.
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
    // Set before linkSend, which hands out the first frame within the call, and reset on failure
    // so the next start is not refused as busy.
    current = s;
    const int32_t r = s->link.linkSend(m.Data + header, m.DataSize - header, nowUs);
    if (r == 0) return j2534::STATUS_NOERROR;
    current.reset();
    return r == kQueueFull ? j2534::ERR_BUFFER_FULL : j2534::ERR_FAILED;
}

// Needs a current session. The local pointer keeps that session alive until its link is set idle
// at the end.
void EngineCore::releaseCurrent(bool adapterCleared) {
    const std::shared_ptr<IsoSession> s = std::move(current);
    current.reset();
    removeFrames([&](IsoTpFrame& f, size_t) {
        if (adapterCleared && f.detached) return true;
        if (f.session != s || f.flowControl) return false;
        // A frame already submitted cannot simply be erased while the adapter still has it, so it
        // stays in the queue marked detached. A later call with adapterCleared removes it.
        if (f.submitted && !adapterCleared) {
            f.detached = true;
            return false;
        }
        return true;
    });
    s->link.txState = TransmitState::idle;
}

bool EngineCore::takeResult(uint32_t& status, uint32_t& timestamp) {
    if (!resultReady) return false;
    status = resultStatus;
    timestamp = resultTimestamp;
    if (current) releaseCurrent(false);
    clearResult();
    return true;
}

void EngineCore::abortCurrentTransmission(bool adapterCleared) {
    if (!current) return;
    if (!resultReady) setResult(j2534::ERR_TIMEOUT, 0);
    releaseCurrent(adapterCleared);
    clearResult();
}

void EngineCore::cancelTransmissions() {
    for (auto& entry : sessions) {
        IsoSession& s = *entry.second;
        if (s.link.receiving() && s.fcDeadlineArmed) abortReception(s);
    }
    for (size_t i = 0; i < frames.size(); ++i) {
        // Counters are reset through the frames because a frame may hold a session that is not in
        // the table. This must happen before the queue is cleared.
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

// Reports the earliest separation deadline among the sending links; dueUs is written only when one
// is found.
bool EngineCore::separationDue(uint32_t& dueUs) const {
    bool found = false;
    const auto consider = [&](const IsoSession& s) {
        const IsoTpLink& link = s.link;
        if (!link.sending() || link.frameGateClosed || link.separationAwaitsConfirmation ||
            link.blockRemaining == 0 || link.txStmin == 0)
            return;
        // The signed distance keeps the order across clock wrap: 0x10 counts as later than
        // 0xFFFFFFF0.
        if (!found || static_cast<int32_t>(link.nextFrameTime - dueUs) < 0)
            dueUs = link.nextFrameTime;
        found = true;
    };
    for (const auto& entry : sessions) consider(*entry.second);
    // A temporary session is missing from the table and would otherwise be overlooked.
    if (current && !inTable(*current)) consider(*current);
    return found;
}

}  // namespace qvj::isotp
