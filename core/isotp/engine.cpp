// IsoTpEngine, the channel's face of the engine (engine_core.h), and the
// engine's checks of itself for tests and the fuzzer.
#include "engine.h"

#include <map>

#include "engine_core.h"

namespace qvj::isotp {

// Checks the engine's bookkeeping and connects the public IsoTpEngine to the core that does the
// work. The check recounts the frame queue and compares the totals with the counters each session
// keeps. The public methods act on one State object, so sending, receiving and filter changes
// share the same sessions and queues. Most of them only forward; a few read the queues directly
// and settle what an empty one returns.
bool EngineCore::consistent() const {
    struct Counts {
        uint64_t frames = 0;
        uint64_t data = 0;
        uint64_t unsubmitted = 0;
    };
    // Keyed by session address, because one queue holds the frames of all sessions mixed together.
    std::map<const IsoSession*, Counts> counted;
    bool handing = true;  // still in the prefix handed to the adapter
    for (size_t i = 0; i < frames.size(); ++i) {
        const IsoTpFrame& f = frames[i];
        if (!f.session) return false;
        // Submitted frames must form an unbroken run at the front. Flags 1, 1, 0, 0 pass; 1, 0, 1
        // fails at the third frame.
        if (f.submitted && !handing) return false;
        if (!f.submitted) handing = false;
        // Only a frame already handed to the adapter may be detached.
        if (f.detached && !f.submitted) return false;
        if (f.length == 0 || f.length > sizeof(f.data)) return false;
        Counts& c = counted[f.session.get()];
        ++c.frames;
        if (!f.flowControl) ++c.data;
        if (!f.submitted) ++c.unsubmitted;
    }
    const auto check = [&](const IsoSession& s) {
        // A session without queued frames is missing from the map and is checked against zeros.
        const auto it = counted.find(&s);
        const Counts c = it == counted.end() ? Counts{} : it->second;
        // With three queued frames, one of them flow control and two submitted, the session must
        // hold 3 pending, 2 data and 1 unsubmitted. Its gate must then be closed, and open again
        // once nothing is unsubmitted.
        return s.pendingFrames == c.frames && s.pendingDataFrames == c.data &&
               s.unsubmittedFrames == c.unsubmitted &&
               s.link.frameGateClosed == (c.unsubmitted != 0);
    };
    for (const auto& entry : sessions)
        if (!check(*entry.second)) return false;
    // Queued frames can refer to a session that is no longer in the session map, so the sessions
    // found through frames are checked too.
    for (const auto& entry : counted)
        if (!check(*entry.first)) return false;
    // The current session may be in neither group, having left the map with no frames queued.
    if (current && !check(*current)) return false;
    return true;
}

bool EngineCore::idle() const {
    // A result not yet taken keeps the engine busy. Received messages and the overflow flag are
    // not looked at, so idle can be true while popReceived still has something to give.
    if (!frames.empty() || current || resultReady) return false;
    for (const auto& entry : sessions)
        if (entry.second->link.rxState != ReceiveState::idle) return false;
    return true;
}

}  // namespace qvj::isotp

namespace qvj {

// Deriving a nested type lets engine.h declare State by name alone, without including
// engine_core.h.
struct IsoTpEngine::State : isotp::EngineCore {
    using EngineCore::EngineCore;
};

IsoTpEngine::IsoTpEngine(uint32_t protocol) : state_(std::make_unique<State>(protocol, params)) {}
// Defined here because the unique_ptr needs the complete State type to delete it.
IsoTpEngine::~IsoTpEngine() = default;

// The last argument is unnamed and ignored; the core's status is returned as it is.
uint32_t IsoTpEngine::addFlowControlFilter(uint32_t filterId, const j2534::PASSTHRU_MSG& mask,
                                           const j2534::PASSTHRU_MSG& pattern,
                                           const j2534::PASSTHRU_MSG* flowControl, uint32_t) {
    return state_->addFlowControlFilter(filterId, mask, pattern, flowControl);
}
bool IsoTpEngine::hasSession(uint32_t filterId) const {
    return state_->sessions.count(filterId) != 0;
}
size_t IsoTpEngine::sessionCount() const { return state_->sessions.size(); }
void IsoTpEngine::removeSession(uint32_t filterId, uint32_t) { state_->removeSession(filterId); }
// Starts again from the first entry each time, so no iterator is held across a removal. The loop
// ends only because removeSession takes the entry out of the map.
void IsoTpEngine::removeAllSessions(uint32_t) {
    while (!state_->sessions.empty()) state_->removeSession(state_->sessions.begin()->first);
}
uint32_t IsoTpEngine::headFrameFilterId() const {
    // 0 stands for an empty queue, so check for that before using the result as a filter id.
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
bool IsoTpEngine::takeResult(uint32_t& status, uint32_t& timestamp) {
    return state_->takeResult(status, timestamp);
}
void IsoTpEngine::abortCurrentTransmission(bool adapterCleared) {
    state_->abortCurrentTransmission(adapterCleared);
}
void IsoTpEngine::cancelTransmissions() { state_->cancelTransmissions(); }

// The pointer leads to the frame inside the queue, not to a copy. Do not keep it past a call that
// can remove that frame.
IsoTpFrame* IsoTpEngine::headFrame() {
    return state_->frames.empty() ? nullptr : &state_->frames.front();
}
IsoTpFrame* IsoTpEngine::nextFrame() { return state_->nextFrame(); }
void IsoTpEngine::frameSubmitted(uint32_t endUs, bool endKnown) {
    state_->frameSubmitted(endUs, endKnown);
}
void IsoTpEngine::holdSeparation(uint32_t endUs) { state_->holdSeparation(endUs); }
void IsoTpEngine::dropNextFrame(uint32_t status, uint32_t nowUs) {
    state_->dropNextFrame(status, nowUs);
}
// Counts for one filter, whereas submittedFrames below covers the whole queue.
size_t IsoTpEngine::submittedFramesOf(uint32_t filterId) const {
    return state_->submittedFramesOf(filterId);
}
size_t IsoTpEngine::submittedFrames() const { return state_->submittedCount(); }
void IsoTpEngine::frameConfirmed(uint32_t adapterTimestamp, uint32_t nowUs) {
    state_->frameConfirmed(adapterTimestamp, nowUs);
}
void IsoTpEngine::dropHeadFrame(uint32_t status, uint32_t nowUs) {
    state_->dropHeadFrame(status, nowUs);
}

void IsoTpEngine::receiveFrame(const j2534::PASSTHRU_MSG& frame, uint32_t adapterTimestamp,
                               uint32_t nowUs) {
    state_->receiveFrame(frame, adapterTimestamp, nowUs);
}
void IsoTpEngine::engineTick(uint32_t nowUs) { state_->engineTick(nowUs); }
void IsoTpEngine::resetReception(bool keepSubmitted) { state_->resetReception(keepSubmitted); }
bool IsoTpEngine::popReceived(j2534::PASSTHRU_MSG& out) {
    // With nothing received, out is left untouched, so read it only after true.
    if (state_->received.empty()) return false;
    state_->received.takeFront(out);
    return true;
}
bool IsoTpEngine::takeOverflow() {
    // Reading clears the flag, so an overflow is reported once, and several before this call count
    // as one.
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
