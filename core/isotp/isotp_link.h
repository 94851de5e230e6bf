// Segmentation and reassembly of one ISO 15765-2 session: single, first,
// consecutive and flow-control frames, classic and CAN FD lengths, normal and
// extended addressing, the N_Bs and N_Cr timers. It owns no CAN access: frames
// leave through the sendFrame hook and arrive through linkReceive. Every call
// takes the microsecond clock from its caller.
#pragma once

#include <cstdint>

namespace qvj::isotp {

// Frame format bits, for data frames and flow-control frames alike.
inline constexpr uint8_t kFormatFd = 0x01;
inline constexpr uint8_t kFormatBrs = 0x02;

// Result codes, transmit and receive side.
inline constexpr int32_t kResultNone = 0;
inline constexpr int32_t kResultNbsTimeout = -2;
inline constexpr int32_t kResultNcrTimeout = -3;
inline constexpr int32_t kResultWrongSequence = -4;
inline constexpr int32_t kResultInvalidFlowStatus = -5;
inline constexpr int32_t kResultUnexpectedFrame = -6;
inline constexpr int32_t kResultWaitLimit = -7;
inline constexpr int32_t kResultOverflow = -8;
inline constexpr int32_t kResultHandOver = -9;

// linkSend refusals and the hook's answers.
inline constexpr int32_t kSendBusy = -2;
inline constexpr int32_t kSendSize = -3;
inline constexpr int32_t kFetchNothing = -5;
inline constexpr int32_t kQueueFull = -8;
inline constexpr int32_t kHookFailed = -1;

// Flow status values.
inline constexpr uint8_t kFlowContinue = 0;
inline constexpr uint8_t kFlowWait = 1;
inline constexpr uint8_t kFlowOverflow = 2;

inline constexpr uint32_t kUnlimitedBlock = 0xFFFF;
inline constexpr uint32_t kInvalidStminUs = 127000;

enum class TransmitState : uint8_t { idle = 0, inProgress = 1, failed = 2 };
enum class ReceiveState : uint8_t { idle = 0, inProgress = 1, complete = 2 };

// 0 when queued, kQueueFull to try again later, another negative value on failure.
using SendFrameHook = int32_t (*)(void* owner, uint32_t identifier, const uint8_t* npdu, uint32_t length,
                                  uint8_t format, uint32_t nowUs);

// n for n <= 8, else the next CAN FD length (64 at most).
uint32_t fdFrameLength(uint32_t n);
bool isCanFrameLength(uint32_t n);
// TX_DL as the link uses it: 8 unless a CAN FD length above 8.
uint32_t effectiveTxDl(uint32_t txDl);
// ISO 15765-2 STmin byte to microseconds (reserved values give 127 ms).
uint32_t stminToMicroseconds(uint32_t stmin);
// Microseconds to the STmin byte put into flow control.
uint8_t stminByte(uint32_t microseconds);

class IsoTpLink {
public:
    // Configuration, set by the session layer.
    uint32_t sendIdentifier = 0;
    uint8_t txDl = 8;
    uint8_t prefixLength = 0;
    uint8_t dataFormat = 0;
    uint8_t flowControlFormat = 0;
    bool padding = false;
    uint8_t padByte = 0;
    uint8_t bs = 0;
    uint8_t wftMax = 0;
    // Closed while a frame of this session waits in the engine's queue.
    bool frameGateClosed = false;
    // The last consecutive frame's end on the wire is known only from its
    // confirmation: the next one waits for it, then STmin.
    bool separationAwaitsConfirmation = false;
    int16_t bsTxOverride = -1;
    int16_t stminTxOverride = -1;
    uint32_t stminGranted = 0;
    int32_t nBs = 1000000;
    int32_t nCr = 1000000;

    // A flow control refused by a full queue, sent again by linkPoll.
    bool flowControlRetry = false;
    uint8_t retryFs = 0;
    uint8_t retryBs = 0;
    uint32_t retryStmin = 0;

    // Transmit side.
    uint8_t* txBuffer = nullptr;
    uint32_t txBufferSize = 0;
    uint32_t txSize = 0;
    uint32_t txOffset = 0;
    uint8_t txSequence = 0;
    uint32_t blockRemaining = 0;
    uint32_t txStmin = 0;
    bool invalidStmin = false;
    uint16_t waitCount = 0;
    uint32_t nextFrameTime = 0;
    uint32_t nBsDeadline = 0;
    int32_t txResult = kResultNone;
    TransmitState txState = TransmitState::idle;

    // Receive side.
    uint8_t firstFrameLength = 8;
    uint8_t* rxBuffer = nullptr;
    uint32_t rxBufferSize = 0;
    uint32_t rxSize = 0;
    uint32_t rxOffset = 0;
    uint8_t expectedSequence = 0;
    uint8_t blockCountdown = 0;
    uint32_t nCrDeadline = 0;  // 0: not running
    int32_t rxResult = kResultNone;
    ReceiveState rxState = ReceiveState::idle;

    SendFrameHook sendFrame = nullptr;
    void* owner = nullptr;

    void linkInit(uint32_t identifier, uint8_t* transmitBuffer, uint32_t transmitSize, uint8_t* receiveBuffer,
                  uint32_t receiveSize);
    // 0, kSendSize, kSendBusy or the hook's failure.
    [[nodiscard]] int32_t linkSend(const uint8_t* message, uint32_t size, uint32_t nowUs);
    void linkReceive(const uint8_t* npdu, uint32_t length, uint32_t nowUs);
    void linkPoll(uint32_t nowUs);
    // 0 with the message copied, or kFetchNothing.
    [[nodiscard]] int32_t linkFetch(uint8_t* destination, uint32_t capacity, uint32_t& length);
    [[nodiscard]] bool linkCheckFrame(const uint8_t* npdu, uint32_t length) const;

    // The transmit STmin while sending.
    uint32_t transmitStmin() const { return txStmin; }
    bool receiving() const { return rxState == ReceiveState::inProgress; }
    // While receiving: the consecutive frames still to come before the message
    // is complete or its block ends (and a flow control is owed).
    uint32_t framesBeforeTurn() const;
    bool sending() const { return txState == TransmitState::inProgress; }

private:
    int32_t hand(const uint8_t* npdu, uint32_t length, uint8_t format, uint32_t nowUs);
    int32_t sendSingleFrame(uint32_t nowUs);
    int32_t sendFirstFrame(uint32_t nowUs);
    int32_t sendConsecutiveFrame(uint32_t nowUs);
    void sendFlowControl(uint8_t fs, uint8_t blockSize, uint32_t stminUs, uint32_t nowUs);
    // Pads an N_PDU of n bytes so the frame has the length ISO 15765-2 and CAN FD allow.
    uint32_t finishDataFrame(uint8_t* npdu, uint32_t n) const;
    void receiveFlowControl(const uint8_t* npdu, uint32_t nowUs);
};

}  // namespace qvj::isotp
