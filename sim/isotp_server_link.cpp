/*
 * Runs two independent state machines for one address pair, rx_ for the request coming in and tx_
 * for the answer going out. receive() sorts frames by type, feeds one machine or the other and
 * returns a request once it is complete; the caller answers it with send(). Flow controls and
 * consecutive frames leave only from poll(), which is to be called when dueNs() falls due. After
 * each frame of a segmented answer the caller must report its end through sent(), or the answer is
 * abandoned after one second.
 */
#include "isotp_server_link.h"

#include <algorithm>
#include <utility>

namespace qvsim {
namespace {

constexpr uint8_t kPciSingleFrame = 0x0;
constexpr uint8_t kPciFirstFrame = 0x1;
constexpr uint8_t kPciConsecutiveFrame = 0x2;
constexpr uint8_t kPciFlowControl = 0x3;

constexpr uint8_t kFlowContinue = 0;
constexpr uint8_t kFlowWait = 1;
constexpr uint8_t kFlowOverflow = 2;

constexpr uint8_t kClassicDl = 8;
constexpr std::size_t kShortSingleFrameMax = 7;
// The largest value the 12-bit length of a first frame can hold; longer messages need the 32-bit
// form.
constexpr std::size_t kShortFirstFrameMax = 4095;
constexpr std::size_t kClassicMessageMax = 4095;
constexpr std::size_t kFdMessageMax = 8192;
constexpr uint8_t kPadding = 0xCC;

// N_As, N_Bs and N_Cr alike.
constexpr uint64_t kTimeoutNs = 1'000'000'000;
constexpr uint64_t kWaitIntervalNs = 20'000'000;

// Turns an STmin byte into nanoseconds: 0x14 gives 20 ms, 0xF3 gives 300 microseconds and 0x80, a
// reserved value, gives 127 ms.
uint64_t separationNs(uint8_t stMin) {
    if (stMin <= 0x7F) return uint64_t{stMin} * 1'000'000;
    if (stMin >= 0xF1 && stMin <= 0xF9) return uint64_t{stMin - 0xF0u} * 100'000;
    return 127'000'000;  // reserved values: the longest wait a tester can ask for
}

// Classic frames are always padded to 8; FD frames to the smallest length that
// holds `used` bytes, and never below 8.
uint8_t dlcFor(std::size_t used, bool fd) {
    if (!fd) return kClassicDl;
    // Ten bytes used give DLC 9, a 12-byte frame; three give DLC 8.
    return fdDlcFor(static_cast<uint8_t>(std::max<std::size_t>(used, kClassicDl)));
}

// Compares all 64 data bytes, also those beyond the DLC. That works for the link's own frames
// because outgoing() fills the whole array.
bool sameFrame(const CanFrame& a, const CanFrame& b) {
    return a.id == b.id && a.extended == b.extended && a.fd == b.fd && a.brs == b.brs &&
           a.dlc == b.dlc && a.data == b.data;
}

}  // namespace

std::optional<IsoTpRequest> IsoTpServerLink::receive(const CanFrame& frame, uint64_t timeNs) {
    if (frame.extended != address_.extended) return std::nullopt;
    const bool physical = frame.id == address_.request;
    // If both addresses are the same identifier, the frame counts as physical, since the calls
    // below go by the physical flag.
    const bool functional = address_.functional && frame.id == *address_.functional;
    if (!physical && !functional) return std::nullopt;
    // The type is read from the first data byte, so a frame without data has to leave here.
    if (frame.length() == 0) return std::nullopt;
    const uint8_t pci = frame.data[0] >> 4;
    if (pci == kPciSingleFrame) return singleFrame(frame, !physical);
    // Functional addressing carries single frames only.
    if (!physical) return std::nullopt;
    switch (pci) {
        case kPciFirstFrame:
            firstFrame(frame, timeNs);
            return std::nullopt;
        case kPciConsecutiveFrame:
            return consecutiveFrame(frame, timeNs);
        case kPciFlowControl:
            flowControl(frame, timeNs);
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

std::optional<IsoTpRequest> IsoTpServerLink::singleFrame(const CanFrame& frame, bool functional) {
    const uint8_t n = frame.length();
    std::size_t offset = 1;
    std::size_t length = frame.data[0] & 0x0F;
    // In an FD frame longer than 8 bytes, 00 0A announces ten bytes starting at the third. Lengths
    // up to 7 are refused in this form because the short one holds them.
    if (frame.fd && n > kClassicDl) {
        // Longer FD frames carry the length in the second byte, and only there.
        if (length != 0) return std::nullopt;
        length = frame.data[1];
        offset = 2;
        if (length <= kShortSingleFrameMax) return std::nullopt;
    } else if (length == 0) {
        return std::nullopt;
    }
    if (offset + length > n) return std::nullopt;
    // Comes after the length checks, so a malformed single frame does not disturb a reception in
    // progress. A functional request leaves that reception running too.
    if (!functional) rx_ = Reception{};  // a new request ends one being received
    IsoTpRequest request;
    request.payload.assign(frame.data.begin() + static_cast<std::ptrdiff_t>(offset),
                           frame.data.begin() + static_cast<std::ptrdiff_t>(offset + length));
    request.functional = functional;
    request.fd = frame.fd;
    request.brs = frame.brs;
    return request;
}

// Checks the announced length and arms the flow control, which pollReception() sends once its
// delay has passed.
void IsoTpServerLink::firstFrame(const CanFrame& frame, uint64_t timeNs) {
    // The first frame sets RX_DL: 8 on classic CAN, its own length on FD.
    const uint8_t rxDl = frame.length();
    if (rxDl < kClassicDl) return;
    std::size_t header = 2;
    // The low nibble and the second byte form 12 bits: 12 34 announces 0x234, or 564 bytes. Zero
    // there means the length follows as 32 bits in bytes 2 to 5, which is accepted on FD only and
    // only above 4095.
    std::size_t length = std::size_t{frame.data[0] & 0x0Fu} << 8 | frame.data[1];
    if (length == 0) {
        if (!frame.fd) return;
        header = 6;
        length = std::size_t{frame.data[2]} << 24 | std::size_t{frame.data[3]} << 16 |
                 std::size_t{frame.data[4]} << 8 | frame.data[5];
        if (length <= kShortFirstFrameMax) return;
    } else {
        // Anything that fits a single frame must come as one.
        const std::size_t smallest = rxDl == kClassicDl ? kClassicDl : rxDl - 1u;
        if (length < smallest) return;
    }
    rx_ = Reception{};
    rx_.rxDl = rxDl;
    rx_.fd = frame.fd;
    rx_.brs = frame.brs;
    rx_.dueNs = timeNs + flowControlDelayNs();
    const bool refused =
        faults_->overflows > 0 || length > (frame.fd ? kFdMessageMax : kClassicMessageMax);
    // Counted down after the decision above, so a count of 1 still refuses this request. A request
    // that is too long anyway uses up a count as well.
    if (faults_->overflows > 0) --faults_->overflows;
    if (refused) {
        rx_.state = RxState::Overflow;
        return;
    }
    rx_.state = RxState::FlowControl;
    rx_.expected = length;
    rx_.data.reserve(length);
    // An 8-byte first frame brings 6 bytes of payload. The minimum length checked above keeps this
    // below the expected total, so consecutiveFrame() has something left to wait for.
    rx_.data.assign(frame.data.begin() + static_cast<std::ptrdiff_t>(header),
                    frame.data.begin() + rxDl);
    rx_.waitsLeft = settings_->waitFrames;
}

std::optional<IsoTpRequest> IsoTpServerLink::consecutiveFrame(const CanFrame& frame,
                                                              uint64_t timeNs) {
    // Frames that arrive before the flow control was due are ignored, as the state is not yet
    // Receiving.
    if (rx_.state != RxState::Receiving || frame.fd != rx_.fd) return std::nullopt;
    const std::size_t n = frame.length();
    const std::size_t remaining = rx_.expected - rx_.data.size();
    // With 8-byte frames, 20 bytes come as 6, 7 and 7. When 3 bytes remain, a last frame of 4 to 8
    // bytes is accepted.
    const bool last = remaining <= rx_.rxDl - 1u;
    // Every CF but the last fills RX_DL; the last may be shorter.
    if (last ? n < remaining + 1 || n > rx_.rxDl : n != rx_.rxDl) return std::nullopt;
    // A gap or a repeat ends the whole reception without an answer; the tester has to start again
    // with a new request.
    if ((frame.data[0] & 0x0F) != rx_.nextSn) {
        rx_ = Reception{};
        return std::nullopt;
    }
    // Limits the copy to what is missing, so padding in the last frame stays out of the request.
    const std::size_t take = std::min(remaining, n - 1);
    rx_.data.insert(rx_.data.end(), frame.data.begin() + 1,
                    frame.data.begin() + 1 + static_cast<std::ptrdiff_t>(take));
    rx_.nextSn = (rx_.nextSn + 1) & 0x0F;
    rx_.dueNs = timeNs + kTimeoutNs;
    if (rx_.data.size() == rx_.expected) {
        IsoTpRequest request;
        // The payload is moved out before the reset below clears the reception.
        request.payload = std::move(rx_.data);
        request.fd = rx_.fd;
        request.brs = rx_.brs;
        rx_ = Reception{};
        return request;
    }
    // A block size of 0 means no limit, so a zero count is left alone. With 2, every second frame
    // leads back to a flow control. The completed request has already returned above, so its last
    // frame asks for none.
    if (rx_.blockLeft > 0 && --rx_.blockLeft == 0) {
        rx_.state = RxState::FlowControl;
        rx_.waitsLeft = settings_->waitFrames;
        rx_.dueNs = timeNs + flowControlDelayNs();
    }
    return std::nullopt;
}

void IsoTpServerLink::flowControl(const CanFrame& frame, uint64_t timeNs) {
    // A flow control nobody waits for is ignored, as is one too short to read.
    if (tx_.state != TxState::AwaitFlowControl || frame.length() < 3) return;
    switch (frame.data[0] & 0x0F) {
        case kFlowContinue:
            tx_.blockLeft = frame.data[1];
            // Kept apart from the count, because a count of 0 can mean either no limit or a
            // finished block.
            tx_.blockLimited = frame.data[1] != 0;
            tx_.stMinNs = separationNs(frame.data[2]);
            tx_.state = TxState::Ready;
            // The first frame of a block is due at once; STmin applies between the frames that
            // follow.
            tx_.dueNs = timeNs;
            break;
        case kFlowWait:
            // Each WAIT grants a full second from its arrival, and the number of WAITs is not
            // limited here.
            tx_.dueNs = timeNs + kTimeoutNs;
            break;
        default:  // overflow, or a status that means nothing
            tx_ = Transmission{};
            break;
    }
}

std::size_t IsoTpServerLink::maxResponseLength(const IsoTpRequest& request) const {
    return request.fd ? kFdMessageMax : kClassicMessageMax;
}

// Returns false for an empty or too long response and when the output has no room. The previous
// answer is gone even then.
bool IsoTpServerLink::send(std::span<const uint8_t> response, const IsoTpRequest& request,
                           uint64_t timeNs, NodeOutput& out) {
    // The tester asked again: it no longer waits for the answer going out.
    tx_ = Transmission{};
    if (response.empty() || response.size() > maxResponseLength(request)) return false;
    const uint8_t txDl = request.fd ? settings_->txDl : kClassicDl;
    // The long form spends two bytes on type and length, so 64-byte frames hold 62 bytes and
    // 8-byte frames hold 7.
    const std::size_t singleMax = txDl == kClassicDl ? kShortSingleFrameMax : txDl - 2u;
    CanFrame frame = outgoing(request.fd, request.brs);
    if (response.size() <= singleMax) {
        std::size_t offset = 1;
        // Up to 7 bytes take the short form on FD too, and dlcFor() then yields an 8-byte frame.
        // Ten bytes need the long form: 12 bytes used, DLC 9.
        if (response.size() <= kShortSingleFrameMax) {
            frame.data[0] = static_cast<uint8_t>(response.size());
        } else {
            frame.data[0] = 0;
            frame.data[1] = static_cast<uint8_t>(response.size());
            offset = 2;
        }
        std::copy(response.begin(), response.end(),
                  frame.data.begin() + static_cast<std::ptrdiff_t>(offset));
        frame.dlc = dlcFor(offset + response.size(), request.fd);
        // A single frame leaves the transmission idle, so it needs no sent() and consumes none of
        // the faults below.
        return out.push(frame);
    }

    tx_.data.assign(response.begin(), response.end());
    tx_.txDl = txDl;
    tx_.fd = request.fd;
    tx_.brs = request.fd && request.brs;
    // Taking a fault also clears it, so it hits one segmented answer. The faults are shared by the
    // node's links, so whichever link segments first gets it.
    tx_.stopAfter = std::exchange(faults_->stopAfter, 0);
    tx_.wrongSequenceAt = std::exchange(faults_->wrongSequenceAt, 0);
    const std::size_t size = response.size();
    std::size_t header = 2;
    if (size > kShortFirstFrameMax) {
        frame.data[0] = kPciFirstFrame << 4;
        frame.data[1] = 0;
        for (int i = 0; i < 4; ++i)
            frame.data[2 + static_cast<std::size_t>(i)] =
                static_cast<uint8_t>(size >> (24 - 8 * i));
        header = 6;
    } else {
        // A size of 300, 0x12C, is written as 11 2C.
        frame.data[0] = static_cast<uint8_t>(kPciFirstFrame << 4 | size >> 8);
        frame.data[1] = static_cast<uint8_t>(size & 0xFF);
    }
    const std::size_t carried = txDl - header;
    std::copy_n(response.begin(), carried,
                frame.data.begin() + static_cast<std::ptrdiff_t>(header));
    frame.dlc = dlcFor(txDl, request.fd);
    // Has to be set before emit(), which compares it with the size to see whether the answer is
    // finished.
    tx_.offset = carried;
    tx_.flowControlNext = true;
    return emit(frame, timeNs, out);
}

std::optional<uint64_t> IsoTpServerLink::dueNs() const {
    std::optional<uint64_t> due;
    if (rx_.state != RxState::Idle) due = rx_.dueNs;
    if (tx_.state != TxState::Idle && (!due || tx_.dueNs < *due)) due = tx_.dueNs;
    return due;
}

void IsoTpServerLink::poll(uint64_t nowNs, NodeOutput& out) {
    // Reception goes first, so a due flow control gets its place in the output before a
    // consecutive frame.
    pollReception(nowNs, out);
    pollTransmission(nowNs, out);
}

void IsoTpServerLink::pollReception(uint64_t nowNs, NodeOutput& out) {
    if (rx_.state == RxState::Idle || rx_.dueNs > nowNs) return;
    switch (rx_.state) {
        case RxState::Overflow:
            // The order matters: sendFlowControl() takes the frame format from the reception that
            // the next line clears.
            sendFlowControl(kFlowOverflow, out);
            rx_ = Reception{};
            break;
        case RxState::FlowControl:
            // With two WAITs configured, they go out 20 ms apart, and the clear-to-send follows 20
            // ms after the second.
            if (rx_.waitsLeft > 0) {
                --rx_.waitsLeft;
                sendFlowControl(kFlowWait, out);
                rx_.dueNs = nowNs + kWaitIntervalNs;
                break;
            }
            sendFlowControl(kFlowContinue, out);
            rx_.state = RxState::Receiving;
            rx_.blockLeft = settings_->blockSize;
            rx_.dueNs = nowNs + kTimeoutNs;
            break;
        case RxState::Receiving:  // N_Cr ran out
        case RxState::Idle:
            rx_ = Reception{};
            break;
    }
}

void IsoTpServerLink::pollTransmission(uint64_t nowNs, NodeOutput& out) {
    if (tx_.state == TxState::Idle || tx_.dueNs > nowNs) return;
    if (tx_.state == TxState::Ready)
        sendConsecutiveFrame(nowNs, out);
    else
        tx_ = Transmission{};  // the frame never left, or no flow control came in time
}

// The drop count covers WAIT and overflow as well as clear-to-send.
void IsoTpServerLink::sendFlowControl(uint8_t status, NodeOutput& out) {
    // A dropped flow control leaves the link as if it had gone out.
    if (faults_->dropFlowControls > 0) {
        --faults_->dropFlowControls;
        return;
    }
    CanFrame frame = outgoing(rx_.fd, rx_.brs);
    frame.data[0] = static_cast<uint8_t>(kPciFlowControl << 4 | status);
    frame.data[1] = settings_->blockSize;
    frame.data[2] = settings_->stMin;
    frame.dlc = kClassicDl;
    (void)out.push(frame);  // a full output loses it like a dropped one
}

void IsoTpServerLink::sendConsecutiveFrame(uint64_t nowNs, NodeOutput& out) {
    const std::size_t remaining = tx_.data.size() - tx_.offset;
    const std::size_t carried = std::min<std::size_t>(remaining, tx_.txDl - 1u);
    CanFrame frame = outgoing(tx_.fd, tx_.brs);
    uint8_t sn = tx_.sn;
    // Only the number on the wire is shifted; tx_.sn advances as usual, so the frame after it is
    // numbered correctly again.
    if (++tx_.consecutiveSent == tx_.wrongSequenceAt) sn = (sn + 1) & 0x0F;
    frame.data[0] = static_cast<uint8_t>(kPciConsecutiveFrame << 4 | sn);
    std::copy_n(tx_.data.begin() + static_cast<std::ptrdiff_t>(tx_.offset), carried,
                frame.data.begin() + 1);
    // The last frame on FD shrinks to fit: 15 bytes left plus the type byte give 16 bytes, DLC 10.
    frame.dlc = dlcFor(1 + carried, tx_.fd);
    tx_.offset += carried;
    tx_.sn = (tx_.sn + 1) & 0x0F;
    if (tx_.blockLimited) --tx_.blockLeft;
    // Tells sent() to wait for the tester once the block is used up. If the answer is complete,
    // emit() resets the state and the flag has no effect.
    tx_.flowControlNext = tx_.blockLimited && tx_.blockLeft == 0;
    (void)emit(frame, nowNs, out);
}

bool IsoTpServerLink::emit(const CanFrame& frame, uint64_t nowNs, NodeOutput& out) {
    if (!out.push(frame)) {
        tx_ = Transmission{};
        return false;
    }
    ++tx_.framesSent;
    // The first frame counts too, so a limit of 1 stops the answer before its first consecutive
    // frame. The frame has gone out all the same, hence the true result.
    const bool stopped = tx_.stopAfter != 0 && tx_.framesSent >= tx_.stopAfter;
    if (stopped || tx_.offset == tx_.data.size()) {
        tx_ = Transmission{};
        return true;
    }
    // One frame at a time: the next waits for this one's end on the wire.
    tx_.inFlight = frame;
    tx_.state = TxState::InFlight;
    tx_.dueNs = nowNs + kTimeoutNs;
    return true;
}

// Takes the end of the frame in flight as the start of the next wait. Flow controls and frames of
// other nodes do not match it and change nothing.
void IsoTpServerLink::sent(const CanFrame& frame, uint64_t endNs) {
    if (tx_.state != TxState::InFlight || !sameFrame(frame, tx_.inFlight)) return;
    if (tx_.flowControlNext) {
        tx_.state = TxState::AwaitFlowControl;
        tx_.dueNs = endNs + kTimeoutNs;
    } else {
        tx_.state = TxState::Ready;
        // The separation runs from the end of the previous frame, not from the moment it was
        // queued.
        tx_.dueNs = endNs + tx_.stMinNs;
    }
}

// Callers set the DLC themselves; whatever they do not overwrite stays padding.
CanFrame IsoTpServerLink::outgoing(bool fd, bool brs) const {
    CanFrame frame;
    frame.id = address_.response;
    frame.extended = address_.extended;
    frame.fd = fd;
    frame.brs = fd && brs;
    frame.data.fill(kPadding);
    return frame;
}

uint64_t IsoTpServerLink::flowControlDelayNs() const {
    // Widened before multiplying: 5,000,000 microseconds become 5,000,000,000 ns, which does not
    // fit 32 bits.
    return uint64_t{faults_->flowControlDelayUs} * 1000;
}

}  // namespace qvsim
