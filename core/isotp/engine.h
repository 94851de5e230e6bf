// The ISO 15765-2 engine of a channel: sessions made from flow-control filters,
// segmentation and reassembly, the frame transmit queue the worker drains.
// Pure state: every operation takes the time from its caller and runs under
// the channel lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "j2534/j2534.h"

namespace qvj {

// Transport parameters, staged and committed by SET_CONFIG.
struct IsoTpParameters {
    uint32_t bs = 0;
    uint32_t stmin = 0;
    uint32_t wftMax = 0;
    uint32_t bsTx = 0xFFFF;
    uint32_t stminTx = 0xFFFF;
    uint32_t txDl = 8;
    uint32_t nCr = 1000000;  // microseconds
    uint32_t padValue = 0;
};

namespace isotp {
class IsoSession;
}

// One frame waiting for the adapter.
struct IsoTpFrame {
    uint32_t identifier = 0;
    uint32_t filterId = 0;
    uint32_t txFlags = 0;
    uint8_t length = 0;
    uint8_t data[64] = {};
    uint64_t generation = 0;
    uint32_t receiveOffset = 0;
    uint32_t deadline = 0;  // microsecond clock; flow-control frames only
    bool flowControl = false;
    bool submitted = false;
    // Its end on the wire could not be predicted: the transmission's next
    // consecutive frame waits for its confirmation.
    bool endAwaited = false;
    // The frame's transmission ended while the frame was in the adapter: it
    // stays queued until the adapter confirms or the worker drops it, and its
    // outcome no longer counts.
    bool detached = false;
    std::shared_ptr<isotp::IsoSession> session;
};

class IsoTpEngine {
public:
    explicit IsoTpEngine(uint32_t protocol);
    ~IsoTpEngine();
    IsoTpEngine(const IsoTpEngine&) = delete;
    IsoTpEngine& operator=(const IsoTpEngine&) = delete;

    IsoTpParameters params;

    // Flow-control filters: checks the filter and creates its session. 0, or
    // ERR_INVALID_MSG / ERR_NOT_UNIQUE / ERR_EXCEEDED_LIMIT.
    [[nodiscard]] uint32_t addFlowControlFilter(uint32_t filterId, const j2534::PASSTHRU_MSG& mask,
                                                const j2534::PASSTHRU_MSG& pattern,
                                                const j2534::PASSTHRU_MSG* flowControl, uint32_t nowUs);
    bool hasSession(uint32_t filterId) const;
    size_t sessionCount() const;
    // A segmented transmission of the session ends with ERR_NO_FLOW_CONTROL.
    void removeSession(uint32_t filterId, uint32_t nowUs);
    void removeAllSessions(uint32_t nowUs);
    // The filter ID of the head frame's session, 0 when the queue is empty.
    uint32_t headFrameFilterId() const;

    // Transmission.
    uint32_t singleFrameCapacity(const j2534::PASSTHRU_MSG& message) const;
    [[nodiscard]] uint32_t checkDestination(const j2534::PASSTHRU_MSG& message) const;
    [[nodiscard]] uint32_t startTransmission(const j2534::PASSTHRU_MSG& message, uint32_t nowUs);
    // The outcome of the current transmission, once; false when none is ready.
    bool takeResult(uint32_t& status, uint32_t& timestamp);
    // Ends the current transmission with ERR_TIMEOUT. With `adapterCleared`
    // false its frames still with the adapter stay queued, detached, for their
    // confirmations.
    void abortCurrentTransmission(bool adapterCleared);
    void cancelTransmissions();

    // The worker's side of the frame transmit queue. The frames with the
    // adapter are the first ones, in the order they were handed over; the head
    // is the oldest of them (or the next to hand over when none is).
    IsoTpFrame* headFrame();
    // The first frame not yet with the adapter, nullptr when none waits.
    IsoTpFrame* nextFrame();
    // nextFrame() went to the adapter and leaves the wire at `endUs` (predicted):
    // the transmission's next consecutive frame is due STmin after that. With
    // `endKnown` false the prediction may be early (the frame queued behind one
    // whose start the host could not know): the next consecutive frame then
    // goes STmin after this one's confirmation.
    void frameSubmitted(uint32_t endUs, bool endKnown = true);
    // The head frame was confirmed.
    void frameConfirmed(uint32_t adapterTimestamp, uint32_t nowUs);
    // A frame of the current transmission ended later than predicted, at `endUs`.
    void holdSeparation(uint32_t endUs);
    void dropHeadFrame(uint32_t status, uint32_t nowUs);
    // Drops nextFrame() (its write failed, or a flow control came too late).
    void dropNextFrame(uint32_t status, uint32_t nowUs);
    // How many frames with the adapter belong to the session of this filter;
    // kAnyFilter: to any filter's session.
    static constexpr uint32_t kAnyFilter = 0;
    size_t submittedFramesOf(uint32_t filterId) const;
    size_t submittedFrames() const;

    // When a segmented transmission waiting out its separation time may hand
    // in its next frame; false when none waits for time.
    bool separationDue(uint32_t& dueUs) const;

    // Reception.
    // The fewest consecutive frames any running reception still waits for
    // before it completes or owes a flow control; false when none runs.
    bool framesBeforeReceptionTurn(uint32_t& frames) const;
    void receiveFrame(const j2534::PASSTHRU_MSG& frame, uint32_t adapterTimestamp, uint32_t nowUs);
    void engineTick(uint32_t nowUs);
    // Drops every reception; flow controls with the adapter stay queued for
    // their confirmations when `keepSubmitted`.
    void resetReception(bool keepSubmitted);
    // Messages for the application, oldest first.
    bool popReceived(j2534::PASSTHRU_MSG& out);
    // True once after something for the application was dropped.
    bool takeOverflow();

    // Diagnostics for tests and the fuzzer.
    // The frame transmit queue agrees with every session's pending counts and
    // frame gate, and the frames with the adapter are its first ones.
    bool consistent() const;
    // Nothing queued, nothing sending, no result waiting, no reception running.
    bool idle() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace qvj
