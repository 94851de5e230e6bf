// The engine behind IsoTpEngine, one channel's ISO 15765-2 state: the
// sessions its flow-control filters make, the frame transmit queue the worker
// drains, reception and transmission. Each part is a file of its own, named
// in its section below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "engine.h"
#include "isotp_flags.h"
#include "isotp_link.h"
#include "isotp_ring.h"
#include "isotp_session.h"

namespace qvj::isotp {

inline constexpr uint32_t kFlowControlDeadlineUs = 899000;
inline constexpr size_t kMaxSessions = 10;
inline constexpr size_t kReceivedCapacity = 256;
inline constexpr size_t kFrameCapacity =
    48;  // a full transmit window, a flow control per session and more
inline constexpr uint32_t kClassicBufferBytes = 4095;
inline constexpr uint32_t kMessageBytes = sizeof(j2534::PASSTHRU_MSG::Data);

// The links' hook for the frames they make: each joins its engine's queue.
int32_t queueFrameHook(void* owner, uint32_t identifier, const uint8_t* npdu, uint32_t length,
                       uint8_t format, uint32_t nowUs);

class EngineCore {
  public:
    EngineCore(uint32_t protocolId, IsoTpParameters& parameters)
        : protocol(protocolId), params(parameters) {}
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

    // --- sessions and their parameters: engine_sessions.cpp -----------------

    uint32_t addFlowControlFilter(uint32_t filterId, const j2534::PASSTHRU_MSG& mask,
                                  const j2534::PASSTHRU_MSG& pattern,
                                  const j2534::PASSTHRU_MSG* flowControl);
    void createSession(uint32_t filterId, const AddressMessage& pattern,
                       const AddressMessage& flowControl, bool hasFc, bool priorityMasked,
                       bool sameIdentifier);

    // A session outside the table; temporary sessions stay so.
    std::shared_ptr<IsoSession> newSession(uint32_t filterId, const AddressMessage& pattern,
                                           const AddressMessage& flowControl, bool hasFc,
                                           bool priorityMasked, bool sameIdentifier);
    void reloadReceiveParameters(IsoSession& s) const;
    void configureSession(IsoSession& s, uint32_t txFlags) const;
    bool inTable(const IsoSession& s) const {
        const auto it = sessions.find(s.filterId);
        return it != sessions.end() && it->second.get() == &s;
    }
    void removeSession(uint32_t filterId);

    // --- the frame transmit queue: engine_frames.cpp ------------------------

    static void releaseFrame(const IsoTpFrame& f);

    template <class Pred>
    void removeFrames(Pred pred) {
        frames.removeIf([&](IsoTpFrame& f, size_t index) {
            if (!pred(f, index)) return false;
            releaseFrame(f);
            return true;
        });
    }

    int32_t queueFrame(IsoSession& s, uint32_t identifier, const uint8_t* npdu, uint32_t length,
                       uint8_t format, uint32_t nowUs);
    size_t submittedCount() const {
        size_t n = 0;
        while (n < frames.size() && frames[n].submitted) ++n;
        return n;
    }
    IsoTpFrame* nextFrame() {
        const size_t n = submittedCount();
        return n < frames.size() ? &frames[n] : nullptr;
    }
    void frameSubmitted(uint32_t endUs, bool endKnown);

    // The next consecutive frame no earlier than STmin after `endUs`.
    static void separateFrom(IsoTpLink& link, uint32_t endUs) {
        const uint32_t due = endUs + link.txStmin;
        if (static_cast<int32_t>(due - link.nextFrameTime) > 0) link.nextFrameTime = due;
    }
    void holdSeparation(uint32_t endUs);
    size_t submittedFramesOf(uint32_t filterId) const;
    void frameConfirmed(uint32_t adapterTs, uint32_t nowUs);
    void dropHeadFrame(uint32_t status, uint32_t nowUs);
    void dropNextFrame(uint32_t status, uint32_t nowUs);
    void dropFrame(const IsoTpFrame& f, uint32_t status, uint32_t);

    // --- reception: engine_reception.cpp ------------------------------------

    bool patternMatches(const IsoSession& s, const j2534::PASSTHRU_MSG& r) const;
    void receiveFrame(const j2534::PASSTHRU_MSG& r, uint32_t t, uint32_t nowUs);
    void queueFirstFrameIndication(const IsoSession& s, const j2534::PASSTHRU_MSG& r, uint32_t t);
    void recordFrame(IsoSession& s, const j2534::PASSTHRU_MSG& r, uint32_t t, uint32_t nowUs,
                     bool start);
    void deliver(IsoSession& s);
    j2534::PASSTHRU_MSG* receivedSlot();
    void queueEvent(uint32_t code, uint32_t timestamp);
    static uint32_t estimatedAdapterTime(const IsoSession& s, uint32_t nowUs);
    void abortReception(IsoSession& s);
    void abandon(IsoSession& s, uint32_t code, uint32_t timestamp);
    void engineTick(uint32_t nowUs);
    void resetReception(bool keepSubmitted);
    bool framesBeforeReceptionTurn(uint32_t& frames) const;

    // --- transmission: engine_transmission.cpp ------------------------------

    // The first session whose flow-control message addresses the message.
    std::shared_ptr<IsoSession> addressingSession(const j2534::PASSTHRU_MSG& m,
                                                  bool sameIdentifierCounts) const;
    static uint32_t prefixOf(const j2534::PASSTHRU_MSG& m) {
        return (m.TxFlags & j2534::ISO15765_ADDR_TYPE) ? 1 : 0;
    }
    uint32_t singleFrameCapacity(const j2534::PASSTHRU_MSG& m) const;
    uint32_t checkDestination(const j2534::PASSTHRU_MSG& m) const;
    uint32_t startTransmission(const j2534::PASSTHRU_MSG& m, uint32_t nowUs);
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
    void releaseCurrent(bool adapterCleared);
    bool takeResult(uint32_t& status, uint32_t& timestamp);
    void abortCurrentTransmission(bool adapterCleared);
    void cancelTransmissions();
    bool separationDue(uint32_t& dueUs) const;

    // --- checks for tests and the fuzzer: engine.cpp ------------------------

    bool consistent() const;
    bool idle() const;
};

}  // namespace qvj::isotp
