// The node's side of ISO-TP on one address pair: it reassembles requests
// (single frames, or first and consecutive frames under its own flow control)
// and sends answers, segmented under the tester's flow control when they do
// not fit one frame. Reception and transmission run side by side, as on a
// real ECU; a new answer replaces one still going out.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bench_config.h"
#include "node.h"

namespace qvsim {

// Faults a test arms on a node; all its address pairs share them.
struct IsoTpFaults {
    uint32_t dropFlowControls = 0;    // flow controls still to leave out
    uint32_t flowControlDelayUs = 0;  // every flow control this much later
    uint32_t overflows = 0;           // first frames still to refuse
    uint32_t wrongSequenceAt = 0;     // 1-based CF of the next segmented answer
    uint32_t stopAfter = 0;           // frames of the next segmented answer
};

struct IsoTpRequest {
    std::vector<uint8_t> payload;
    bool functional = false;
    bool fd = false;  // the answer goes out in the request's frame format
    bool brs = false;
};

class IsoTpServerLink {
  public:
    // `settings` and `faults` belong to the node and outlive the link.
    IsoTpServerLink(const AddressConfig& address, const IsoTpConfig& settings, IsoTpFaults& faults)
        : address_(address), settings_(&settings), faults_(&faults) {}

    // The complete request this frame finishes, if it is one for this link.
    std::optional<IsoTpRequest> receive(const CanFrame& frame, uint64_t timeNs);
    std::size_t maxResponseLength(const IsoTpRequest& request) const;
    // Starts an answer; the first frame goes to `out`, the rest follow by poll().
    [[nodiscard]] bool send(std::span<const uint8_t> response, const IsoTpRequest& request,
                            uint64_t timeNs, NodeOutput& out);

    std::optional<uint64_t> dueNs() const;
    void poll(uint64_t nowNs, NodeOutput& out);
    void sent(const CanFrame& frame, uint64_t endNs);

  private:
    enum class RxState { Idle, FlowControl, Overflow, Receiving };
    enum class TxState { Idle, InFlight, AwaitFlowControl, Ready };

    struct Reception {
        RxState state = RxState::Idle;
        std::vector<uint8_t> data;
        std::size_t expected = 0;
        uint8_t rxDl = 8;
        bool fd = false;
        bool brs = false;
        uint8_t nextSn = 1;
        uint32_t waitsLeft = 0;
        uint32_t blockLeft = 0;  // 0 after a CTS with BS 0: no limit
        uint64_t dueNs = 0;      // next flow control, or the N_Cr deadline
    };

    struct Transmission {
        TxState state = TxState::Idle;
        std::vector<uint8_t> data;
        std::size_t offset = 0;
        uint8_t txDl = 8;
        bool fd = false;
        bool brs = false;
        uint8_t sn = 1;
        uint32_t blockLeft = 0;
        bool blockLimited = false;
        uint64_t stMinNs = 0;
        bool flowControlNext = false;  // after the frame in flight
        CanFrame inFlight;
        uint64_t dueNs = 0;  // deadline (N_As, N_Bs) or when the next CF may go
        uint32_t framesSent = 0;
        uint32_t consecutiveSent = 0;
        uint32_t stopAfter = 0;
        uint32_t wrongSequenceAt = 0;
    };

    std::optional<IsoTpRequest> singleFrame(const CanFrame& frame, bool functional);
    void firstFrame(const CanFrame& frame, uint64_t timeNs);
    std::optional<IsoTpRequest> consecutiveFrame(const CanFrame& frame, uint64_t timeNs);
    void flowControl(const CanFrame& frame, uint64_t timeNs);
    void pollReception(uint64_t nowNs, NodeOutput& out);
    void pollTransmission(uint64_t nowNs, NodeOutput& out);
    void sendFlowControl(uint8_t status, NodeOutput& out);
    void sendConsecutiveFrame(uint64_t nowNs, NodeOutput& out);
    // Puts a frame of the answer on its way; false (answer abandoned) when
    // the output is full.
    bool emit(const CanFrame& frame, uint64_t nowNs, NodeOutput& out);
    CanFrame outgoing(bool fd, bool brs) const;
    uint64_t flowControlDelayNs() const;

    AddressConfig address_;
    const IsoTpConfig* settings_;
    IsoTpFaults* faults_;
    Reception rx_;
    Transmission tx_;
};

}  // namespace qvsim
