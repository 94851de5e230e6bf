// One flow-control filter's ISO-TP session, or the temporary session of a
// message sent without one. Shared: the engine's table, its queued frames and
// the current transmission each keep it alive.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "isotp_link.h"
#include "j2534/j2534.h"

namespace qvj::isotp {

class EngineCore;

// The part of a filter message that addresses: flags, identifier, extended address.
struct AddressMessage {
    uint32_t protocolId = 0;
    uint32_t txFlags = 0;
    uint32_t dataSize = 0;  // 4, or 5 with the extended address
    std::array<uint8_t, 5> data{};

    static AddressMessage from(const j2534::PASSTHRU_MSG& msg) {
        AddressMessage a;
        a.protocolId = msg.ProtocolID;
        a.txFlags = msg.TxFlags;
        a.dataSize = msg.DataSize <= a.data.size() ? msg.DataSize : static_cast<uint32_t>(a.data.size());
        for (uint32_t i = 0; i < a.dataSize; ++i) a.data[i] = msg.Data[i];
        return a;
    }
    uint32_t identifier() const {
        return (uint32_t{data[0]} << 24) | (uint32_t{data[1]} << 16) | (uint32_t{data[2]} << 8) | uint32_t{data[3]};
    }
};

// Header of the message being reassembled, with its identifier bytes.
struct ReassemblyHeader {
    uint32_t protocolId = 0;
    uint32_t rxStatus = 0;
    uint32_t txFlags = 0;
    uint32_t timestamp = 0;
    std::array<uint8_t, 5> data{};
};

class IsoSession : public std::enable_shared_from_this<IsoSession> {
public:
    static constexpr uint32_t kBufferBytes = 4128;

    EngineCore* engine = nullptr;
    IsoTpLink link;
    AddressMessage pattern;
    AddressMessage flowControl;
    ReassemblyHeader header;
    std::array<uint8_t, kBufferBytes> txBuffer{};
    std::array<uint8_t, kBufferBytes> rxBuffer{};
    uint32_t filterId = 0;
    // Frames of this session in the frame transmit queue. Data frames counted
    // apart, so a queued flow control of its own reception never holds back
    // completion. The link's gate is closed exactly while one of them is not
    // yet with the adapter: the next frame is made once the last went out.
    uint64_t pendingFrames = 0;
    uint64_t pendingDataFrames = 0;
    uint64_t unsubmittedFrames = 0;
    bool paddingError = false;
    bool hasFlowControl = false;
    bool priorityMasked = false;
    bool sameIdentifier = false;
    uint32_t lastFrameHostTime = 0;
    uint64_t generation = 0;
    uint32_t fcDeadline = 0;
    uint32_t fcReceiveOffset = 0;
    bool fcDeadlineArmed = false;
    uint32_t lastReceiveTime = 0;
    bool nCrArmed = false;
    uint32_t fcWaitTime = 0;
    bool fcWaitArmed = false;

    uint32_t patternLength() const { return pattern.dataSize; }
};

}  // namespace qvj::isotp
