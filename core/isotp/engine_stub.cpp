// Until the transport lands: no sessions, single frames refused.
#include "engine.h"

namespace qvj {

// Holds just the protocol number passed to the constructor, and the members below never read it
// back.
struct IsoTpEngine::State {
    uint32_t protocol = 0;
};

IsoTpEngine::IsoTpEngine(uint32_t protocol) : state_(std::make_unique<State>()) { state_->protocol = protocol; }
// Defined after State is complete, because deleting it through a unique_ptr needs the full type.
IsoTpEngine::~IsoTpEngine() = default;

// Refuses without looking at its arguments, so no filter is created and hasSession stays false for
// every id.
uint32_t IsoTpEngine::addFlowControlFilter(uint32_t, const j2534::PASSTHRU_MSG&, const j2534::PASSTHRU_MSG&,
                                           const j2534::PASSTHRU_MSG*, uint32_t) {
    return j2534::ERR_NOT_SUPPORTED;
}
bool IsoTpEngine::hasSession(uint32_t) const { return false; }
size_t IsoTpEngine::sessionCount() const { return 0; }
void IsoTpEngine::removeSession(uint32_t, uint32_t) {}
void IsoTpEngine::removeAllSessions(uint32_t) {}
uint32_t IsoTpEngine::headFrameFilterId() const { return 0; }
// Seven is a classic eight-byte frame less its length byte, whatever the message holds.
uint32_t IsoTpEngine::singleFrameCapacity(const j2534::PASSTHRU_MSG&) const { return 7; }
uint32_t IsoTpEngine::checkDestination(const j2534::PASSTHRU_MSG&) const { return j2534::ERR_NOT_SUPPORTED; }
uint32_t IsoTpEngine::startTransmission(const j2534::PASSTHRU_MSG&, uint32_t) { return j2534::ERR_NOT_SUPPORTED; }
// Both outputs stay untouched, so a caller must test the return value before using them.
bool IsoTpEngine::takeResult(uint32_t&, uint32_t&) { return false; }
void IsoTpEngine::abortCurrentTransmission() {}
void IsoTpEngine::cancelTransmissions() {}
// There is no queue, so callers must expect null here.
IsoTpFrame* IsoTpEngine::headFrame() { return nullptr; }
void IsoTpEngine::frameConfirmed(uint32_t, uint32_t) {}
void IsoTpEngine::dropHeadFrame(uint32_t, uint32_t) {}
void IsoTpEngine::receiveFrame(const j2534::PASSTHRU_MSG&, uint32_t, uint32_t) {}
void IsoTpEngine::engineTick(uint32_t) {}
void IsoTpEngine::resetReception(bool) {}
bool IsoTpEngine::popReceived(j2534::PASSTHRU_MSG&) { return false; }
bool IsoTpEngine::takeOverflow() { return false; }

}  // namespace qvj
