/*
 * Receives ISO-TP messages for one address pair and sends the answers, split over several CAN
 * frames where one is too small. A long request runs from first frame through flow control to
 * consecutive frames, and receive() returns it when complete. A long answer starts in send(), then
 * alternates between poll(), which puts out a frame, and sent(), which times the next;
 * flowControl() releases it after the first frame and after each limited block. Reception and
 * transmission have separate states, and the dueNs of each is a time to send or a timeout,
 * depending on that state.
 */
#include "isotp_server_link.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "damage.h"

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
constexpr std::size_t kShortFirstFrameMax = 4095;
constexpr std::size_t kClassicMessageMax = 4095;
constexpr std::size_t kFdMessageMax = kMaxMessage;
constexpr uint8_t kPadding = 0xCC;

// N_As, N_Bs and N_Cr alike.
constexpr uint64_t kTimeoutNs = 1'000'000'000;
constexpr uint64_t kWaitIntervalNs = 20'000'000;

// Turns the STmin byte of a flow control into nanoseconds: 0x14 is 20 ms, 0xF3 is 300
// microseconds, and a reserved value such as 0x80 becomes 127 ms.
uint64_t separationNs(uint8_t stMin) {
    if (stMin <= 0x7F) return uint64_t{stMin} * 1'000'000;
    if (stMin >= 0xF1 && stMin <= 0xF9) return uint64_t{stMin - 0xF0u} * 100'000;
    return 127'000'000;  // reserved values: the longest wait a tester can ask for
}

// Classic frames are always padded to 8; FD frames to the smallest length that
// holds `used` bytes, and never below 8.
uint8_t dlcFor(std::size_t used, bool fd) {
    if (!fd) return kClassicDl;
    return fdDlcFor(static_cast<uint8_t>(std::max<std::size_t>(used, kClassicDl)));
}

bool sameFrame(const CanFrame& a, const CanFrame& b) {
    return a.id == b.id && a.extended == b.extended && a.fd == b.fd && a.brs == b.brs &&
           a.dlc == b.dlc && a.data == b.data;
}

// The lower bound matters to the senders, which subtract up to 6 header bytes from this length
// without a check of their own.
bool validDl(uint8_t dl) { return dl >= kClassicDl && dl <= 64; }

// size must not pass expected, or the count of remaining bytes in consecutiveFrame() would wrap
// around. A refused reception passes with both at zero.
bool rxSane(const ReceptionState& rx) {
    return rx.state <= 3 && rx.size <= kMaxMessage && rx.expected <= kMaxMessage && rx.size <= rx.expected &&
           (rx.state == 0 || validDl(rx.rxDl));
}

bool txSane(const TransmissionState& tx) {
    return tx.state <= 3 && tx.size <= kMaxMessage && tx.offset <= tx.size && (tx.state == 0 || validDl(tx.txDl));
}

}  // namespace

bool IsoTpServerLink::wellFormed(const LinkState& state) { return rxSane(state.rx) && txSane(state.tx); }

void IsoTpServerLink::appendRx(const uint8_t* bytes, std::size_t n) {
    // wellFormed() has already bounded size by kMaxMessage, so the subtraction below cannot wrap.
    // The journal is given the range while it still holds the old bytes, so save() has to stay
    // ahead of the copy.
    const uint32_t at = rx().size;
    if (n > kMaxMessage - at) throw Damaged("link reception overruns");
    journal_->save(state_->rxData + at, n);
    std::memcpy(const_cast<uint8_t*>(state_->rxData) + at, bytes, n);
    editRx().size = at + static_cast<uint32_t>(n);
}

std::optional<IsoTpRequest> IsoTpServerLink::receive(const CanFrame& frame, uint64_t timeNs) {
    if (frame.extended != address_.extended) return std::nullopt;
    const bool physical = frame.id == address_.request;
    const bool functional = address_.functional && frame.id == *address_.functional;
    if (!physical && !functional) return std::nullopt;
    // Checked only for frames addressed to this link, and before a stored size or offset is used.
    if (!wellFormed(*state_)) throw Damaged("link state");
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
    if (frame.fd && n > kClassicDl) {
        // Longer FD frames carry the length in the second byte, and only there.
        if (length != 0) return std::nullopt;
        length = frame.data[1];
        offset = 2;
        // Up to 7 bytes belong in the short form, so the long form is refused for them. A 16-byte
        // frame starting 00 0A carries 10 bytes from offset 2.
        if (length <= kShortSingleFrameMax) return std::nullopt;
    } else if (length == 0) {
        return std::nullopt;
    }
    // Also catches a length nibble of 8 or more in an 8-byte frame, since 1 + 8 is already past
    // its end.
    if (offset + length > n) return std::nullopt;
    // A functional request leaves a reception in progress alone, so it can arrive between the
    // frames of a long physical one.
    if (!functional && rx().state != RxIdle) resetRx();  // a new request ends one being received
    IsoTpRequest request;
    request.payload.assign(frame.data.begin() + static_cast<std::ptrdiff_t>(offset),
                           frame.data.begin() + static_cast<std::ptrdiff_t>(offset + length));
    request.functional = functional;
    request.fd = frame.fd;
    request.brs = frame.brs;
    return request;
}

void IsoTpServerLink::firstFrame(const CanFrame& frame, uint64_t timeNs) {
    // The first frame sets RX_DL: 8 on classic CAN, its own length on FD.
    const uint8_t rxDl = frame.length();
    if (rxDl < kClassicDl) return;
    std::size_t header = 2;
    // The low nibble holds the top four bits of the length: 12 34 announces 0x234, or 564 bytes.
    // Zero there means that a 32-bit length follows, which is taken on FD only and must exceed
    // 4095.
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
        // With 8-byte frames a single frame holds 7 bytes, so 8 is the least; with 64-byte frames
        // it holds 62, so 63 is.
        if (length < smallest) return;
    }
    ReceptionState& r = editRx();
    // A valid first frame replaces a reception still in progress. The checks above return before
    // this point, so a malformed one leaves the old reception running.
    r = ReceptionState{};
    r.rxDl = rxDl;
    r.fd = frame.fd ? 1 : 0;
    r.brs = frame.brs ? 1 : 0;
    r.nextSn = 1;
    // This is when the flow control is to go out, not a timeout; pollReception() sends it.
    r.dueNs = timeNs + flowControlDelayNs();
    const bool refused =
        node_->faults.overflows > 0 || length > (frame.fd ? kFdMessageMax : kClassicMessageMax);
    if (node_->faults.overflows > 0) --editFaults().overflows;
    if (refused) {
        // Nothing of a refused message is stored. The state exists only so that poll() can send
        // the overflow status after the usual delay.
        r.state = RxOverflow;
        return;
    }
    r.state = RxFlowControl;
    r.expected = static_cast<uint32_t>(length);
    r.waitsLeft = node_->waitFrames;
    // The state and expected size have to be set first, as this adds to size. An 8-byte first
    // frame with a two-byte header brings in 6 bytes.
    appendRx(frame.data.data() + header, std::min<std::size_t>(rxDl - header, length));
}

std::optional<IsoTpRequest> IsoTpServerLink::consecutiveFrame(const CanFrame& frame, uint64_t timeNs) {
    // Frames that arrive before the flow control has gone out, or in the other CAN format, are
    // ignored without ending the reception.
    if (rx().state != RxReceiving || frame.fd != (rx().fd != 0)) return std::nullopt;
    const std::size_t n = frame.length();
    const std::size_t remaining = rx().expected - rx().size;
    // For 20 bytes over 8-byte frames, the first frame brings 6 and the next 7, which leaves 7:
    // that fits, so the third frame is the last.
    const bool last = remaining <= rx().rxDl - 1u;
    // Every CF but the last fills RX_DL; the last may be shorter.
    if (last ? n < remaining + 1 || n > rx().rxDl : n != rx().rxDl) return std::nullopt;
    // A gap in the sequence cannot be repaired, so the whole reception is given up. A frame of the
    // wrong length, by contrast, was just ignored above.
    if ((frame.data[0] & 0x0F) != rx().nextSn) {
        resetRx();
        return std::nullopt;
    }
    appendRx(frame.data.data() + 1, std::min(remaining, n - 1));
    ReceptionState& r = editRx();
    r.nextSn = (r.nextSn + 1) & 0x0F;
    r.dueNs = timeNs + kTimeoutNs;
    if (r.size == r.expected) {
        IsoTpRequest request;
        // The payload must be copied out before the state is cleared, because size and the format
        // flags are read from it.
        request.payload.assign(state_->rxData, state_->rxData + r.size);
        request.fd = r.fd != 0;
        request.brs = r.brs != 0;
        r = ReceptionState{};
        return request;
    }
    // A blockLeft of zero means no limit and skips this. With a block size of 4, the fourth frame
    // brings the count to zero and the tester then waits for another flow control.
    if (r.blockLeft > 0 && --r.blockLeft == 0) {
        r.state = RxFlowControl;
        r.waitsLeft = node_->waitFrames;
        r.dueNs = timeNs + flowControlDelayNs();
    }
    return std::nullopt;
}

void IsoTpServerLink::flowControl(const CanFrame& frame, uint64_t timeNs) {
    // A flow control nobody waits for is ignored, as is one too short to read.
    if (tx().state != TxAwaitFlowControl || frame.length() < 3) return;
    switch (frame.data[0] & 0x0F) {
        case kFlowContinue: {
            TransmissionState& t = editTx();
            t.blockLeft = frame.data[1];
            // Kept apart from the count because a block size of 0 means no limit, while a count
            // that has run down to 0 means that a new flow control is needed.
            t.blockLimited = frame.data[1] != 0 ? 1 : 0;
            t.stMinNs = separationNs(frame.data[2]);
            t.state = TxReady;
            // The first frame of a block is due at once; the separation time applies between the
            // frames that follow.
            t.dueNs = timeNs;
            break;
        }
        case kFlowWait:
            // A wait restarts the one-second timeout and leaves the transfer where it is.
            editTx().dueNs = timeNs + kTimeoutNs;
            break;
        default:  // overflow, or a status that means nothing
            resetTx();
            break;
    }
}

std::size_t IsoTpServerLink::maxResponseLength(const IsoTpRequest& request) const {
    return request.fd ? kFdMessageMax : kClassicMessageMax;
}

bool IsoTpServerLink::send(std::span<const uint8_t> response, const IsoTpRequest& request, uint64_t timeNs,
                           NodeOutput& out) {
    // The tester asked again: it no longer waits for the answer going out.
    if (tx().state != TxIdle) resetTx();
    if (response.empty() || response.size() > maxResponseLength(request)) return false;
    const uint8_t txDl = request.fd ? node_->txDl : kClassicDl;
    if (!validDl(txDl)) throw Damaged("node TX_DL");
    // Above 8 bytes a single frame needs a second header byte for the length, so 64-byte frames
    // hold 62 bytes and 8-byte frames hold 7.
    const std::size_t singleMax = txDl == kClassicDl ? kShortSingleFrameMax : txDl - 2u;
    CanFrame frame = outgoing(request.fd, request.brs);
    if (response.size() <= singleMax) {
        std::size_t offset = 1;
        if (response.size() <= kShortSingleFrameMax) {
            frame.data[0] = static_cast<uint8_t>(response.size());
        } else {
            frame.data[0] = 0;
            frame.data[1] = static_cast<uint8_t>(response.size());
            offset = 2;
        }
        std::copy(response.begin(), response.end(), frame.data.begin() + static_cast<std::ptrdiff_t>(offset));
        // Ten bytes on FD use 12 with the header and go out as a 12-byte frame. Five bytes use 6
        // and are padded to 8.
        frame.dlc = dlcFor(offset + response.size(), request.fd);
        return out.push(frame);
    }

    // The response span is needed only during this call: later polls read the consecutive frames
    // from this copy.
    journal_->save(state_->txData, response.size());
    std::memcpy(const_cast<uint8_t*>(state_->txData), response.data(), response.size());
    // offset is set below, but framesSent and consecutiveSent count on from what is there, so
    // going idle must blank the whole state, as emit() does.
    TransmissionState& t = editTx();
    t.size = static_cast<uint32_t>(response.size());
    t.sn = 1;
    t.txDl = txDl;
    t.fd = request.fd ? 1 : 0;
    t.brs = request.fd && request.brs ? 1 : 0;
    IsoTpFaults& faults = editFaults();
    // Taking the faults out of the node's settings makes them apply to one transfer. Answers that
    // fit a single frame return earlier and leave them armed.
    t.stopAfter = std::exchange(faults.stopAfter, 0);
    t.wrongSequenceAt = std::exchange(faults.wrongSequenceAt, 0);
    const std::size_t size = response.size();
    std::size_t header = 2;
    // 300 bytes give the header 11 2C, while 5000, too large for 12 bits, give 10 00 00 00 13 88.
    if (size > kShortFirstFrameMax) {
        frame.data[0] = kPciFirstFrame << 4;
        frame.data[1] = 0;
        for (int i = 0; i < 4; ++i)
            frame.data[2 + static_cast<std::size_t>(i)] = static_cast<uint8_t>(size >> (24 - 8 * i));
        header = 6;
    } else {
        frame.data[0] = static_cast<uint8_t>(kPciFirstFrame << 4 | size >> 8);
        frame.data[1] = static_cast<uint8_t>(size & 0xFF);
    }
    // This is always less than the response: what fits a single frame has returned above, and a
    // first frame holds no more than that.
    const std::size_t carried = txDl - header;
    std::copy_n(response.begin(), carried, frame.data.begin() + static_cast<std::ptrdiff_t>(header));
    frame.dlc = dlcFor(txDl, request.fd);
    t.offset = static_cast<uint32_t>(carried);
    t.flowControlNext = 1;
    return emit(frame, timeNs, out);
}

std::optional<uint64_t> IsoTpServerLink::dueNs() const {
    std::optional<uint64_t> due;
    if (rx().state != RxIdle) due = rx().dueNs;
    if (tx().state != TxIdle && (!due || tx().dueNs < *due)) due = tx().dueNs;
    return due;
}

void IsoTpServerLink::poll(uint64_t nowNs, NodeOutput& out) {
    if (!wellFormed(*state_)) throw Damaged("link state");
    // Reception goes first, so a flow control is queued ahead of a consecutive frame when both are
    // due.
    pollReception(nowNs, out);
    pollTransmission(nowNs, out);
}

void IsoTpServerLink::pollReception(uint64_t nowNs, NodeOutput& out) {
    if (rx().state == RxIdle || rx().dueNs > nowNs) return;
    switch (rx().state) {
        case RxOverflow:
            // The flow control takes its CAN format from the reception, so it has to be built
            // before the reset clears it.
            sendFlowControl(kFlowOverflow, out);
            resetRx();
            break;
        case RxFlowControl: {
            // With waitFrames at 2, two wait frames go out 20 ms apart and the continue follows 20
            // ms after the second.
            if (rx().waitsLeft > 0) {
                ReceptionState& r = editRx();
                --r.waitsLeft;
                sendFlowControl(kFlowWait, out);
                r.dueNs = nowNs + kWaitIntervalNs;
                break;
            }
            sendFlowControl(kFlowContinue, out);
            ReceptionState& r = editRx();
            r.state = RxReceiving;
            // The count starts from the same setting that the flow control just announced, so both
            // sides expect the next one after the same frame.
            r.blockLeft = node_->blockSize;
            r.dueNs = nowNs + kTimeoutNs;
            break;
        }
        default:  // N_Cr ran out
            resetRx();
            break;
    }
}

void IsoTpServerLink::pollTransmission(uint64_t nowNs, NodeOutput& out) {
    if (tx().state == TxIdle || tx().dueNs > nowNs) return;
    if (tx().state == TxReady)
        sendConsecutiveFrame(nowNs, out);
    else
        resetTx();  // the frame never left, or no flow control came in time
}

void IsoTpServerLink::sendFlowControl(uint8_t status, NodeOutput& out) {
    // A dropped flow control leaves the link as if it had gone out.
    if (node_->faults.dropFlowControls > 0) {
        --editFaults().dropFlowControls;
        return;
    }
    CanFrame frame = outgoing(rx().fd != 0, rx().brs != 0);
    frame.data[0] = static_cast<uint8_t>(kPciFlowControl << 4 | status);
    frame.data[1] = node_->blockSize;
    frame.data[2] = node_->stMin;
    frame.dlc = kClassicDl;
    (void)out.push(frame);  // a full output loses it like a dropped one
}

void IsoTpServerLink::sendConsecutiveFrame(uint64_t nowNs, NodeOutput& out) {
    TransmissionState& t = editTx();
    const std::size_t remaining = t.size - t.offset;
    const std::size_t carried = std::min<std::size_t>(remaining, t.txDl - 1u);
    CanFrame frame = outgoing(t.fd != 0, t.brs != 0);
    uint8_t sn = t.sn;
    // Counting starts at 1 with the first consecutive frame, so zero leaves the fault off. Only
    // the number on the wire is changed; t.sn goes on correctly, and the frame after it has the
    // number it should.
    if (++t.consecutiveSent == t.wrongSequenceAt) sn = (sn + 1) & 0x0F;
    frame.data[0] = static_cast<uint8_t>(kPciConsecutiveFrame << 4 | sn);
    std::copy_n(state_->txData + t.offset, carried, frame.data.begin() + 1);
    frame.dlc = dlcFor(1 + carried, t.fd != 0);
    // offset must move before emit(), which compares it with size to tell whether this was the
    // last frame.
    t.offset += static_cast<uint32_t>(carried);
    t.sn = (t.sn + 1) & 0x0F;
    if (t.blockLimited) --t.blockLeft;
    t.flowControlNext = t.blockLimited && t.blockLeft == 0 ? 1 : 0;
    (void)emit(frame, nowNs, out);
}

// Queues one frame of a long answer and decides what follows. A full output ends the transfer,
// since a lost frame would leave a gap that the tester cannot fill.
bool IsoTpServerLink::emit(const CanFrame& frame, uint64_t nowNs, NodeOutput& out) {
    if (!out.push(frame)) {
        resetTx();
        return false;
    }
    TransmissionState& t = editTx();
    ++t.framesSent;
    // The first frame counts too: stopAfter 1 sends it alone, and 3 sends it with two consecutive
    // frames.
    const bool stopped = t.stopAfter != 0 && t.framesSent >= t.stopAfter;
    // After the last frame the link is idle as soon as the frame is queued, without waiting for
    // sent().
    if (stopped || t.offset == t.size) {
        t = TransmissionState{};
        return true;
    }
    // One frame at a time: the next waits for this one's end on the wire.
    t.inFlight = storedFrame(frame);
    t.state = TxInFlight;
    // If sent() never reports this frame, poll() drops the transfer after a second.
    t.dueNs = nowNs + kTimeoutNs;
    return true;
}

void IsoTpServerLink::sent(const CanFrame& frame, uint64_t endNs) {
    // The whole content is compared, because sent() is also told of flow controls and of frames
    // from the node's other links, and those must not move this transfer on.
    if (tx().state != TxInFlight || !sameFrame(frame, toFrame(tx().inFlight))) return;
    TransmissionState& t = editTx();
    if (t.flowControlNext) {
        t.state = TxAwaitFlowControl;
        t.dueNs = endNs + kTimeoutNs;
    } else {
        t.state = TxReady;
        // The separation is counted from the end of the frame on the wire, so time spent queued
        // does not shorten the gap.
        t.dueNs = endNs + t.stMinNs;
    }
}

CanFrame IsoTpServerLink::outgoing(bool fd, bool brs) const {
    CanFrame frame;
    frame.id = address_.response;
    frame.extended = address_.extended;
    frame.fd = fd;
    frame.brs = fd && brs;
    // Padding is filled in first and the senders write over the front, so unused bytes up to the
    // frame length keep this value.
    frame.data.fill(kPadding);
    return frame;
}

// Widened before the multiplication so that a long delay cannot overflow 32 bits: 1500
// microseconds become 1,500,000 ns.
uint64_t IsoTpServerLink::flowControlDelayNs() const { return uint64_t{node_->faults.flowControlDelayUs} * 1000; }

}  // namespace qvsim
