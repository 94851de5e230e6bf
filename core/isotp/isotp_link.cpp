/*
 * Splits messages into ISO 15765-2 frames and rebuilds received ones, with independent transmit
 * and receive states. linkSend copies the message and hands out a single or first frame; a flow
 * control passed to linkReceive then opens a block, and linkPoll sends at most one consecutive
 * frame per call. In the other direction linkReceive fills rxBuffer, answers with flow control and
 * leaves the finished message for linkFetch. linkInit has to run first, since it supplies the
 * buffers and resets everything else. Timeouts are noticed only in linkPoll, so it must be called
 * regularly.
 */
#include "isotp_link.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "isotp_flags.h"

namespace qvj::isotp {

namespace {

// Must stay in ascending order, because fdFrameLength takes the first entry that is large enough.
constexpr std::array<uint32_t, 7> kFdLengths = {12, 16, 20, 24, 32, 48, 64};
constexpr uint32_t kMaxFrame = 64;

// 0 means "not running", so a deadline that lands on 0 moves by a microsecond.
uint32_t runningDeadline(uint32_t nowUs, int32_t span) {
    // The sum wraps with the clock: 0xFFFFFFF0 plus 16 gives 0, which becomes 1.
    const uint32_t deadline = nowUs + static_cast<uint32_t>(span);
    return deadline == 0 ? 1 : deadline;
}

uint32_t readBe32(const uint8_t* p) {
    // Widening before the shift keeps a high first byte from overflowing a signed int.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

// Rounds up, so 9 gives 12 and 33 gives 48. Input above 64 still returns 64, so callers must bound
// n themselves.
uint32_t fdFrameLength(uint32_t n) {
    if (n <= 8) return n;
    for (uint32_t len : kFdLengths)
        if (len >= n) return len;
    return kMaxFrame;
}

bool isCanFrameLength(uint32_t n) {
    if (n <= 8) return true;
    return std::find(kFdLengths.begin(), kFdLengths.end(), n) != kFdLengths.end();
}

// Lengths CAN FD does not have fall back to classic: 12 stays 12, while 10 becomes 8.
uint32_t effectiveTxDl(uint32_t txDl) { return txDl > 8 && isCanFrameLength(txDl) ? txDl : 8; }

// The byte has two scales: 0x14 is 20 ms, or 20000, and 0xF3 is 300 microseconds.
uint32_t stminToMicroseconds(uint32_t stmin) {
    if (stmin <= 0x7F) return stmin * 1000;
    if (stmin >= 0xF1 && stmin <= 0xF9) return (stmin - 0xF0) * 100;
    return kInvalidStminUs;
}

uint8_t stminByte(uint32_t microseconds) {
    if (microseconds > 127000) return 0;
    // Division truncates, so 250 microseconds becomes 0xF2.
    if (microseconds >= 100 && microseconds <= 900) return static_cast<uint8_t>(0xF0 + microseconds / 100);
    return static_cast<uint8_t>(microseconds / 1000);
}

void IsoTpLink::linkInit(uint32_t identifier, uint8_t* transmitBuffer, uint32_t transmitSize, uint8_t* receiveBuffer,
                         uint32_t receiveSize) {
    // Only the hook and its owner survive the reset, so TX_DL, prefix, padding and timer settings
    // must be applied after this call.
    const SendFrameHook hook = sendFrame;
    void* const self = owner;
    *this = IsoTpLink{};
    sendFrame = hook;
    owner = self;
    sendIdentifier = identifier;
    txBuffer = transmitBuffer;
    // A null buffer gets size 0, which makes linkSend refuse every message instead of writing
    // through it.
    txBufferSize = transmitBuffer ? transmitSize : 0;
    rxBuffer = receiveBuffer;
    rxBufferSize = receiveBuffer ? receiveSize : 0;
}

int32_t IsoTpLink::hand(const uint8_t* npdu, uint32_t length, uint8_t format, uint32_t nowUs) {
    // A missing hook counts as a hard failure, not as a full queue, so nothing is retried.
    if (!sendFrame) return kHookFailed;
    return sendFrame(owner, sendIdentifier, npdu, length, format, nowUs);
}

// The buffer must have room for the padded frame. Prefix 1 and n 10 make 11 bytes, rounded up to
// 12, so one pad byte is added and 11 is returned. Above 8 bytes this happens even with padding
// off.
uint32_t IsoTpLink::finishDataFrame(uint8_t* npdu, uint32_t n) const {
    uint32_t frame = prefixLength + n;
    if (padding && frame < 8) frame = 8;
    if (frame > 8) frame = fdFrameLength(frame);
    const uint32_t total = frame - prefixLength;
    std::fill(npdu + n, npdu + total, padByte);
    return total;
}

int32_t IsoTpLink::linkSend(const uint8_t* message, uint32_t size, uint32_t nowUs) {
    // An empty message has no valid single frame.
    if (size == 0 || size > txBufferSize) return kSendSize;
    // A failed transmission does not block a new one; only one in progress does.
    if (txState == TransmitState::inProgress) return kSendBusy;
    std::memcpy(txBuffer, message, size);
    txSize = size;
    txOffset = 0;
    txState = TransmitState::idle;
    txResult = kResultNone;

    const uint32_t t = effectiveTxDl(txDl);
    const uint32_t capacity = t == 8 ? t - prefixLength - 1 : t - prefixLength - 2;
    // A single frame never enters inProgress: once the hook accepts it, the link has nothing left
    // to send.
    if (size <= capacity) return sendSingleFrame(nowUs);

    // When the first frame is refused, even by a full queue, the state stays idle and linkPoll
    // will not retry; the caller must send again.
    if (const int32_t r = sendFirstFrame(nowUs); r != 0) return r;
    // Zero holds back consecutive frames until a flow control opens a block.
    blockRemaining = 0;
    invalidStmin = false;
    separationAwaitsConfirmation = false;
    waitCount = 0;
    nextFrameTime = nowUs;
    nBsDeadline = nowUs + static_cast<uint32_t>(nBs);
    txResult = kResultNone;
    txState = TransmitState::inProgress;
    return 0;
}

int32_t IsoTpLink::sendSingleFrame(uint32_t nowUs) {
    uint8_t npdu[kMaxFrame];
    uint32_t n = 0;
    // Chooses the length form: with prefix 1, 6 bytes fit the nibble, while 7 need a zero byte
    // followed by the length.
    if (txSize + prefixLength <= 7) {
        npdu[n++] = static_cast<uint8_t>(txSize);
    } else {
        npdu[n++] = 0x00;
        npdu[n++] = static_cast<uint8_t>(txSize);
    }
    std::memcpy(npdu + n, txBuffer, txSize);
    const uint32_t length = finishDataFrame(npdu, n + txSize);
    const int32_t r = hand(npdu, length, dataFormat, nowUs);
    if (r == 0) txOffset = txSize;
    return r;
}

int32_t IsoTpLink::sendFirstFrame(uint32_t nowUs) {
    const uint32_t t = effectiveTxDl(txDl);
    uint8_t npdu[kMaxFrame];
    uint32_t header = 0;
    // Up to 4095 the length takes 12 bits; 5000 is sent as 10 00 00 00 13 88.
    if (txSize <= 4095) {
        npdu[header++] = static_cast<uint8_t>(0x10 | (txSize >> 8));
        npdu[header++] = static_cast<uint8_t>(txSize);
    } else {
        npdu[header++] = 0x10;
        npdu[header++] = 0x00;
        npdu[header++] = static_cast<uint8_t>(txSize >> 24);
        npdu[header++] = static_cast<uint8_t>(txSize >> 16);
        npdu[header++] = static_cast<uint8_t>(txSize >> 8);
        npdu[header++] = static_cast<uint8_t>(txSize);
    }
    // The message always fills this frame, since linkSend comes here only when it exceeds the
    // single frame capacity. A classic frame without prefix carries 6 bytes, or 2 after the long
    // header.
    const uint32_t carried = t - prefixLength - header;
    std::memcpy(npdu + header, txBuffer, carried);
    const int32_t r = hand(npdu, t - prefixLength, dataFormat, nowUs);
    // The first frame counts as number 0, so consecutive frames start at 1.
    txSequence = 1;
    if (r == 0) txOffset = carried;
    return r;
}

int32_t IsoTpLink::sendConsecutiveFrame(uint32_t nowUs) {
    const uint32_t t = effectiveTxDl(txDl);
    // A 20-byte message in classic frames without prefix goes out as 6, 7 and 7 bytes.
    const uint32_t carried = std::min(t - prefixLength - 1, txSize - txOffset);
    uint8_t npdu[kMaxFrame];
    npdu[0] = static_cast<uint8_t>(0x20 | txSequence);
    std::memcpy(npdu + 1, txBuffer + txOffset, carried);
    const uint32_t length = finishDataFrame(npdu, 1 + carried);
    const int32_t r = hand(npdu, length, dataFormat, nowUs);
    // Sequence and offset move only when the frame is accepted, so after a full queue the next
    // poll builds the same frame again.
    if (r == 0) {
        txSequence = static_cast<uint8_t>((txSequence + 1) & 0x0F);
        txOffset += carried;
    }
    return r;
}

void IsoTpLink::sendFlowControl(uint8_t fs, uint8_t blockSize, uint32_t stminUs, uint32_t nowUs) {
    // Flow control always fills a classic frame, whatever the padding setting.
    uint8_t npdu[8];
    const uint32_t length = 8u - prefixLength;
    std::fill(npdu, npdu + length, padByte);
    npdu[0] = static_cast<uint8_t>(0x30 | fs);
    npdu[1] = blockSize;
    npdu[2] = stminByte(stminUs);
    const int32_t r = hand(npdu, length, flowControlFormat, nowUs);
    // The values are kept so linkPoll can repeat this exact answer. A full queue leaves the
    // reception running, while any other failure ends it, as the sender would wait in vain.
    retryFs = fs;
    retryBs = blockSize;
    retryStmin = stminUs;
    flowControlRetry = r == kQueueFull;
    if (r != 0 && r != kQueueFull) {
        rxState = ReceiveState::idle;
        rxResult = kResultHandOver;
    }
}

void IsoTpLink::linkReceive(const uint8_t* npdu, uint32_t length, uint32_t nowUs) {
    const uint32_t frame = prefixLength + length;
    if (length < 2 || frame > kMaxFrame || !isCanFrameLength(frame)) return;
    const uint8_t type = npdu[0] >> 4;
    // A malformed data frame is dropped here before it can change the state of a running
    // reception.
    if (type <= 2 && !linkCheckFrame(npdu, length)) return;

    switch (type) {
    case 0: {
        // A new message replaces the one being received; the result records the interruption even
        // though the new message may complete.
        rxResult = receiving() ? kResultUnexpectedFrame : kResultNone;
        uint32_t sfDl = npdu[0] & 0x0F;
        const uint8_t* data = npdu + 1;
        uint32_t present = length - 1;
        if (sfDl == 0) {
            sfDl = npdu[1];
            data = npdu + 2;
            present = length - 2;
        }
        if (sfDl == 0 || sfDl > present) return;
        if (sfDl > rxBufferSize) {
            rxResult = kResultOverflow;
            return;
        }
        std::memcpy(rxBuffer, data, sfDl);
        rxSize = sfDl;
        rxOffset = sfDl;
        rxState = ReceiveState::complete;
        return;
    }
    case 1: {
        rxResult = receiving() ? kResultUnexpectedFrame : kResultNone;
        if (frame < 8) return;
        uint32_t ffDl = (uint32_t{npdu[0] & 0x0Fu} << 8) | npdu[1];
        uint32_t header = 2;
        if (ffDl == 0) {
            ffDl = readBe32(npdu + 2);
            header = 6;
        }
        const uint32_t singleCapacity = frame == 8 ? length - 1 : length - 2;
        if (ffDl <= singleCapacity) return;
        if (ffDl > rxBufferSize) {
            rxResult = kResultOverflow;
            // Back to idle before answering, so consecutive frames the sender still has under way
            // are ignored.
            rxState = ReceiveState::idle;
            sendFlowControl(kFlowOverflow, 0, 0, nowUs);
            return;
        }
        // The copy fits: the length checks make ffDl larger than what this frame carries and no
        // larger than the buffer.
        const uint32_t carried = length - header;
        std::memcpy(rxBuffer, npdu + header, carried);
        rxOffset = carried;
        rxSize = ffDl;
        expectedSequence = 1;
        // Sets the size expected of the consecutive frames; the last one alone may be shorter.
        firstFrameLength = static_cast<uint8_t>(length);
        nCrDeadline = runningDeadline(nowUs, nCr);
        // Must precede sendFlowControl, which sets the state back to idle on a hard failure; the
        // other order would hide that failure.
        rxState = ReceiveState::inProgress;
        blockCountdown = bs;
        sendFlowControl(kFlowContinue, bs, stminGranted, nowUs);
        return;
    }
    case 2: {
        if (!receiving()) {
            rxResult = kResultUnexpectedFrame;
            return;
        }
        const uint8_t sn = npdu[0] & 0x0F;
        // A lost or repeated frame gives up the whole message, because frames carry no position
        // from which to resume.
        if (sn != expectedSequence) {
            rxResult = kResultWrongSequence;
            rxState = ReceiveState::idle;
            return;
        }
        // The minimum leaves out padding: with 4 bytes missing and a first frame length of 8, only
        // 4 of the 7 data bytes are copied.
        const uint32_t carried = std::min<uint32_t>(firstFrameLength - 1u, rxSize - rxOffset);
        std::memcpy(rxBuffer + rxOffset, npdu + 1, carried);
        rxOffset += carried;
        expectedSequence = static_cast<uint8_t>((sn + 1) & 0x0F);
        nCrDeadline = runningDeadline(nowUs, nCr);
        if (rxOffset >= rxSize) {
            rxState = ReceiveState::complete;
            return;
        }
        // Block size 0 needs no further flow control. With 3 the countdown goes 3, 2, 1, and the
        // third frame triggers the next answer.
        if (bs != 0) {
            // A countdown left at 0 by a BS changed mid-message restarts the block.
            if (blockCountdown > 1) {
                --blockCountdown;
            } else {
                blockCountdown = bs;
                sendFlowControl(kFlowContinue, bs, stminGranted, nowUs);
            }
        }
        return;
    }
    case 3:
        // Three bytes are needed because status, block size and STmin are read without further
        // checks.
        if (!sending() || length < 3) return;
        receiveFlowControl(npdu, nowUs);
        return;
    default:
        return;
    }
}

void IsoTpLink::receiveFlowControl(const uint8_t* npdu, uint32_t nowUs) {
    // Restarted for every flow status, so a wait also gives the receiver another full N_Bs period.
    nBsDeadline = nowUs + static_cast<uint32_t>(nBs);
    switch (npdu[0] & 0x0F) {
    case kFlowOverflow:
        txResult = kResultOverflow;
        txState = TransmitState::failed;
        return;
    case kFlowWait:
        ++waitCount;
        // With wftMax 0 the first wait already fails the transmission. The count starts again at
        // each continue.
        if (waitCount > wftMax) {
            txResult = kResultWaitLimit;
            txState = TransmitState::failed;
        }
        return;
    case kFlowContinue: {
        const uint32_t blockSize = bsTxOverride >= 0 ? static_cast<uint32_t>(bsTxOverride) : npdu[1];
        // The marker cannot collide with a real block size, which is at most 255 from the frame or
        // 32767 from the override.
        blockRemaining = blockSize != 0 ? blockSize : kUnlimitedBlock;
        uint32_t stmin = 0;
        if (stminTxOverride >= 0) {
            // The override is in STmin byte form as well, so 5 means 5000 microseconds.
            stmin = static_cast<uint32_t>(stminTxOverride);
        } else {
            stmin = npdu[2];
            // A reserved STmin from the receiver slows the rest of the message down to the maximum.
            if ((stmin >= 0x80 && stmin <= 0xF0) || stmin >= 0xFA) invalidStmin = true;
        }
        txStmin = invalidStmin ? kInvalidStminUs : stminToMicroseconds(stmin);
        // STmin also applies before the first frame of the block, counted from the arrival of the
        // flow control.
        nextFrameTime = nowUs + txStmin;
        waitCount = 0;
        return;
    }
    default:
        txResult = kResultInvalidFlowStatus;
        txState = TransmitState::failed;
        return;
    }
}

void IsoTpLink::linkPoll(uint32_t nowUs) {
    if (flowControlRetry) sendFlowControl(retryFs, retryBs, retryStmin, nowUs);

    // A closed gate also suspends the N_Bs check, so waiting in the engine's queue cannot time out
    // the transmission.
    if (txState == TransmitState::inProgress && !frameGateClosed) {
        // The deadline must be strictly past, so a frame is not sent in the very microsecond it
        // falls due; STmin 0 skips the comparison.
        if (blockRemaining > 0 && !separationAwaitsConfirmation && (txStmin == 0 || isPast(nextFrameTime, nowUs))) {
            const int32_t r = sendConsecutiveFrame(nowUs);
            if (r == 0) {
                if (blockRemaining != kUnlimitedBlock) --blockRemaining;
                // Restarted after each accepted frame, so at the end of a block it measures the
                // wait for the next flow control.
                nBsDeadline = nowUs + static_cast<uint32_t>(nBs);
                nextFrameTime = nowUs + txStmin;
                // Idle with txResult still kResultNone is how a completed message differs from a
                // failed one.
                if (txOffset >= txSize) txState = TransmitState::idle;
            } else if (r != kQueueFull) {
                txResult = kResultHandOver;
                txState = TransmitState::failed;
            }
        }
        if (txState == TransmitState::inProgress && isPast(nBsDeadline, nowUs)) {
            txResult = kResultNbsTimeout;
            txState = TransmitState::failed;
        }
    }

    if (rxState == ReceiveState::inProgress && nCrDeadline != 0 && isPast(nCrDeadline, nowUs)) {
        rxResult = kResultNcrTimeout;
        rxState = ReceiveState::idle;
    }
}

int32_t IsoTpLink::linkFetch(uint8_t* destination, uint32_t capacity, uint32_t& length) {
    if (rxState != ReceiveState::complete) return kFetchNothing;
    // A message larger than capacity is cut short and the rest is lost, because the state returns
    // to idle. On kFetchNothing, length is not written.
    const uint32_t n = std::min(capacity, rxSize);
    if (n != 0) std::memcpy(destination, rxBuffer, n);
    length = n;
    rxState = ReceiveState::idle;
    return 0;
}

// Tests a frame against the current reception without changing any state, so it can be asked
// before linkReceive gets the frame.
bool IsoTpLink::linkCheckFrame(const uint8_t* npdu, uint32_t length) const {
    const uint32_t frame = prefixLength + length;
    if (length < 2 || frame > kMaxFrame || !isCanFrameLength(frame)) return false;
    switch (npdu[0] >> 4) {
    case 0: {
        const uint32_t nibble = npdu[0] & 0x0F;
        // Classic frames may carry padding, so more bytes than the length states are accepted.
        if (frame <= 8) return nibble != 0 && length - 1 >= nibble;
        if (nibble != 0) return false;
        const uint32_t sfDl = npdu[1];
        // A long frame must be needed and be the shortest that fits: without prefix, 10 data bytes
        // require a 12-byte frame and are refused in one of 16.
        return sfDl > 7u - prefixLength && length - 2 >= sfDl && frame == fdFrameLength(prefixLength + sfDl + 2);
    }
    case 1: {
        if (frame < 8) return false;
        uint32_t ffDl = (uint32_t{npdu[0] & 0x0Fu} << 8) | npdu[1];
        if (ffDl == 0) {
            ffDl = readBe32(npdu + 2);
            // The 32-bit form is accepted only for lengths the 12-bit field cannot hold, matching
            // sendFirstFrame.
            if (ffDl < 4096) return false;
        }
        // A message that would fit a single frame may not start this way: in 8 bytes without
        // prefix, length 7 is refused and 8 accepted.
        return frame == 8 ? ffDl > frame - prefixLength - 1 : ffDl > frame - prefixLength - 2;
    }
    case 2: {
        // Requiring rxOffset below rxSize also keeps the subtraction for remaining from wrapping.
        if (!receiving() || firstFrameLength < 2 || rxOffset >= rxSize || length > firstFrameLength) return false;
        const uint32_t capacity = firstFrameLength - 1u;
        const uint32_t remaining = rxSize - rxOffset;
        const bool last = capacity >= remaining;
        if (!last && length != firstFrameLength) return false;
        if (length - 1 < std::min(remaining, capacity)) return false;
        // With 10 bytes remaining and no prefix, the last frame needs 11 bytes and must therefore
        // be exactly 12 long.
        if (last && frame > 8 && frame != fdFrameLength(prefixLength + remaining + 1)) return false;
        return true;
    }
    default:
        return false;
    }
}

uint32_t IsoTpLink::framesBeforeTurn() const {
    if (!receiving() || firstFrameLength < 2 || rxOffset >= rxSize) return 0;
    const uint32_t capacity = firstFrameLength - 1u;
    // Rounds up: 14 bytes left at 7 per frame give 2, and 15 give 3. The block countdown then caps
    // the number.
    const uint32_t frames = (rxSize - rxOffset + capacity - 1) / capacity;
    return bs != 0 && blockCountdown != 0 ? std::min<uint32_t>(frames, blockCountdown) : frames;
}

}  // namespace qvj::isotp
