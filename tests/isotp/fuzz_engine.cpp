// Arbitrary frame sequences against an engine with a few sessions, driven the
// way the channel worker drives it. Aborts on a broken queue invariant, on a
// frame in the adapter that the engine lost, and on an engine that does not
// come to rest once time runs on.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine.h"
#include "isotp_flags.h"
#include "j2534/j2534.h"

namespace {

using namespace qvj;
using namespace qvj::isotp;
using j2534::PASSTHRU_MSG;

// Reading past the end yields zeros, so an operation cut short by the end of the input still
// completes with defined values. The main loop asks more() only between operations.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool more() const { return pos_ < size_; }
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(byte() | (byte() << 8)); }
    uint32_t u32() { return u16() | (uint32_t{u16()} << 16); }
    template <size_t N>
    uint32_t pick(const uint32_t (&values)[N]) { return values[byte() % N]; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

void fail(int line) {
    std::fprintf(stderr, "invariant broken at line %d\n", line);
    std::abort();
}
// Unlike assert, this stays active in every build. It is a macro so that __LINE__ names the
// failing check and not a line inside fail().
#define check(ok) ((ok) ? (void)0 : fail(__LINE__))

// Identifiers lie in Data big-endian: 0x7E8 becomes 00 00 07 E8, and the payload or address
// extension starts at Data[4].
void putId(PASSTHRU_MSG& m, uint32_t id) {
    m.Data[0] = static_cast<uint8_t>(id >> 24);
    m.Data[1] = static_cast<uint8_t>(id >> 16);
    m.Data[2] = static_cast<uint8_t>(id >> 8);
    m.Data[3] = static_cast<uint8_t>(id);
}

struct Address {
    uint32_t id;
    uint8_t ext;
};

// Keeps its own record of the frames the adapter holds beside the engine's record. Every path that
// submits, confirms or drops a frame must change both, or invariants() aborts.
struct Harness {
    explicit Harness(uint32_t protocol) : protocol(protocol), engine(protocol), msg(std::make_unique<PASSTHRU_MSG>()) {}

    uint32_t protocol;
    IsoTpEngine engine;
    std::unique_ptr<PASSTHRU_MSG> msg;
    // Host time in microseconds. It may wrap, so ages are taken as unsigned differences.
    uint32_t now = 0;
    int32_t adapterOffset = 0;
    // Frames with the adapter, oldest first, as the worker's window holds them.
    static constexpr size_t kWindow = 4;
    size_t inFlight = 0;
    uint32_t inFlightStart[kWindow] = {};
    uint32_t flags = 0;  // identifier format and addressing of the sessions
    // Only the first `sessions` entries of these three arrays are valid, and an index means the
    // same session in each.
    Address peers[4] = {};
    Address ours[4] = {};
    uint32_t filterIds[4] = {};
    int sessions = 0;

    // The casts make this modular: a jitter of -1 adds 0xFFFFFFFF, which is one step back even
    // across the wrap.
    uint32_t adapterTime(int16_t jitter = 0) const {
        return now + static_cast<uint32_t>(adapterOffset) + static_cast<uint32_t>(jitter);
    }

    void invariants() {
        check(engine.consistent());
        check(engine.submittedFrames() == inFlight);
    }

    // Needs inFlight above zero, since the unsigned count would wrap otherwise.
    void popInFlight() {
        for (size_t i = 1; i < inFlight; ++i) inFlightStart[i - 1] = inFlightStart[i];
        --inFlight;
    }

    // The adapter was cleared: what it held is dropped, oldest first.
    void abandonAll(uint32_t status) {
        while (inFlight) {
            engine.dropHeadFrame(status, now);
            popInFlight();
        }
    }

    // One transmit step of the worker: the oldest frame with the adapter
    // confirmed or given up, or the next frame handed over while the window
    // has room.
    void workerStep(uint8_t choice) {
        // The top three bits choose a window of 1 to 4 frames: for 0xA0 the shift gives 5, 5 % 4
        // is 1, so the window is 2.
        const size_t window = 1 + (choice >> 5) % kWindow;
        // A full window must be relieved before anything else is sent. Bit 4 confirms early, so
        // that partly filled windows also occur.
        if (inFlight && (inFlight >= window || (choice & 0x10))) {
            IsoTpFrame* head = engine.headFrame();
            check(head != nullptr && head->submitted);
            const bool fcLate = head->flowControl && isPast(head->deadline, now);
            // Three ways to lose the window: an expired flow control at its head, a head frame
            // held for a second, or the input asking for it. All frames go together, because
            // clearing the adapter cannot spare the later ones.
            if (fcLate || now - inFlightStart[0] >= 1000000 || choice % 8 == 7) {
                abandonAll(choice & 1 ? j2534::ERR_TIMEOUT : j2534::ERR_DEVICE_NOT_CONNECTED);
            } else {
                // The low byte doubles as a signed jitter of -128 to 127 microseconds on the
                // adapter's timestamp.
                engine.frameConfirmed(adapterTime(static_cast<int8_t>(choice)), now);
                popInFlight();
            }
            return;
        }
        IsoTpFrame* next = engine.nextFrame();
        if (!next) return;
        if (next->flowControl && isPast(next->deadline, now)) {
            engine.dropNextFrame(j2534::ERR_TIMEOUT, now);
            return;
        }
        check(next->length > 0 && next->length <= 64);
        // A refused frame was never submitted, so inFlight stays as it is.
        if (choice % 16 == 15) {
            engine.dropNextFrame(j2534::ERR_FAILED, now);  // the adapter refused the write
            return;
        }
        // The time passed in grows with the queue ahead: 230 microseconds from now for the first
        // frame in the window, 920 for the fourth.
        engine.frameSubmitted(now + 230 * static_cast<uint32_t>(inFlight + 1));
        // The branch at the top returned if the window was full, so inFlight is at most 3 here and
        // the index stays in range.
        inFlightStart[inFlight++] = now;
    }

    void receive(Input& in) {
        PASSTHRU_MSG& m = *msg;
        // Clears the header and only the start of Data. The longest frame built below is 4
        // identifier bytes, 1 extension and 65 payload bytes, 70 in all, so 80 covers it without
        // wiping the whole buffer for every frame.
        std::memset(&m, 0, offsetof(PASSTHRU_MSG, Data) + 80);
        const uint8_t sel = in.byte();
        const Address a = sessions ? peers[sel % sessions] : Address{in.u32() & 0x7FF, 0};
        uint32_t id = a.id;
        // Bits 4 and 5 of sel pick which identifier byte is altered: 0x90 gives a shift of 8, 0xB0
        // one of 24. A zero input byte leaves the identifier unchanged.
        if (sel & 0x80) id ^= uint32_t{in.byte()} << ((sel >> 4) & 3) * 8;  // near misses, priorities
        putId(m, id);
        const FdFlags fd = fdFlags(protocol);
        const uint8_t bits = in.byte();
        m.ProtocolID = protocol;
        // Bit 0 gives the frame the sessions' identifier format. Without it, bit 1 decides, so the
        // format may disagree with the filters.
        m.RxStatus = (bits & 1 ? (flags & j2534::CAN_29BIT_ID) : (bits & 2 ? j2534::CAN_29BIT_ID : 0)) |
                     (bits & 4 ? fd.frame : 0) | (bits & 8 ? fd.brs : 0);
        uint32_t pos = 4;
        if ((flags & j2534::ISO15765_ADDR_TYPE) && !(bits & 0x10)) m.Data[pos++] = a.ext;
        // Repeated entries make full classic and FD frames more frequent. The 65 is one byte more
        // than a CAN FD frame can carry.
        static const uint32_t kLengths[] = {0, 1, 2, 3, 4, 6, 7, 8, 8, 8, 8, 12, 16, 20, 24, 32, 48, 64, 64, 64, 5, 9, 63, 65};
        uint32_t length = kLengths[in.byte() % (sizeof kLengths / sizeof kLengths[0])];
        if (pos + length > sizeof m.Data) length = static_cast<uint32_t>(sizeof m.Data - pos);
        // The PCI and the first bytes from the input, the rest a pattern.
        const uint8_t pci = in.byte();
        for (uint32_t i = 0; i < length; ++i) m.Data[pos + i] = i == 0 ? pci : (i < 6 ? in.byte() : static_cast<uint8_t>(i));
        m.DataSize = pos + length;
        m.ExtraDataIndex = m.DataSize;
        // The remainder, 0 to 4000, shifts to -2000 to 2000, so timestamps of successive frames
        // can run backwards by a few milliseconds.
        const uint32_t ts = adapterTime(static_cast<int16_t>(in.u16() % 4001) - 2000);
        m.Timestamp = ts;
        engine.receiveFrame(m, ts, now);
    }

    void transmit(Input& in) {
        PASSTHRU_MSG& m = *msg;
        std::memset(&m, 0, sizeof m);
        const uint8_t sel = in.byte();
        // The fallback identifier matches no session's own address, which exercises sending
        // without a flow control filter.
        const Address a = sessions && !(sel & 0x40) ? ours[sel % sessions] : Address{0x7DF, 0x33};
        putId(m, a.id);
        const FdFlags fd = fdFlags(protocol);
        const uint8_t bits = in.byte();
        m.ProtocolID = protocol;
        m.TxFlags = (flags & (j2534::CAN_29BIT_ID | j2534::ISO15765_ADDR_TYPE)) | (bits & 1 ? j2534::ISO15765_FRAME_PAD : 0) |
                    (bits & 2 ? fd.frame : 0) | (bits & 4 ? fd.brs : 0);
        uint32_t pos = 4;
        if (m.TxFlags & j2534::ISO15765_ADDR_TYPE) m.Data[pos++] = a.ext;
        // Sizes around the format's limits: 7 and 8 around a classic single frame, 4095 and 4096
        // around the 12-bit length field, 4124 and 4125 around what fits behind the identifier.
        static const uint32_t kSizes[] = {0, 1, 6, 7, 8, 12, 20, 61, 62, 63, 100, 700, 4095, 4096, 4123, 4124, 4125};
        uint32_t size = bits & 0x80 ? in.u16() % 4200 : kSizes[in.byte() % (sizeof kSizes / sizeof kSizes[0])];
        m.DataSize = pos + size;
        // Only the fill is capped; DataSize keeps the larger value. A size of 4125 with no
        // extension claims 4129 bytes while 4124 are written, so the engine meets an oversized
        // claim.
        if (m.DataSize > sizeof m.Data) size = static_cast<uint32_t>(sizeof m.Data - pos);
        for (uint32_t i = 0; i < size; ++i) m.Data[pos + i] = static_cast<uint8_t>(i * 13);
        if (bits & 0x08) m.DataSize = in.u16();  // sizes the channel would have refused
        (void)engine.checkDestination(m);
        (void)engine.singleFrameCapacity(m);
        const uint32_t r = engine.startTransmission(m, now);
        // Any other return code counts as a failure, so a new one in the engine has to be added
        // here.
        check(r == j2534::STATUS_NOERROR || r == j2534::ERR_BUFFER_FULL || r == j2534::ERR_CHANNEL_IN_USE ||
              r == j2534::ERR_NO_FLOW_CONTROL || r == j2534::ERR_FAILED);
    }

    // Time runs on with a worker that confirms every frame. The slowest legal
    // transfer, 4124 bytes in classic frames at the 127 ms STmin, takes about
    // 90 s; anything still busy after 200 s is stuck.
    void drain() {
        uint32_t status = 0, ts = 0;
        for (int i = 0; i < 8000 && !engine.idle(); ++i) {
            // A step of 25 ms over 8000 rounds gives the 200 s. A 127 ms gap is first over at the
            // sixth step, 150 ms, so some 589 consecutive frames of 7 bytes need about 88 s.
            now += 25000;
            engine.engineTick(now);
            // Only one frame is out at a time here, but up to four may be left from the main loop.
            // These are confirmed one per round before a new one is submitted.
            if (!inFlight && engine.nextFrame()) {
                engine.frameSubmitted(now);
                inFlightStart[inFlight++] = now;
            }
            if (inFlight) {
                engine.frameConfirmed(adapterTime(), now);
                popInFlight();
            } else if (engine.headFrame()) {
                engine.dropHeadFrame(j2534::ERR_TIMEOUT, now);  // an expired flow control
            }
            (void)engine.takeResult(status, ts);
            // Received messages are discarded in every round so they do not pile up while time
            // runs on.
            while (engine.popReceived(*msg)) {
            }
            invariants();
        }
        check(engine.idle());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    static const uint32_t kProtocols[] = {j2534::ISO15765, j2534::ISO15765_PS, j2534::ISO15765_FD_PS,
                                          j2534::GM_ISO15765_FD};
    // One engine per protocol, brought back to rest between runs: a fresh
    // engine per run would spend the run setting up its buffers.
    static std::unique_ptr<Harness> pool[4];
    const uint8_t which = in.byte() % 4;
    if (!pool[which]) pool[which] = std::make_unique<Harness>(kProtocols[which]);
    Harness& h = *pool[which];
    // The clock still holds the previous run's time here, the one the old sessions were running
    // on. The new start time is read further down.
    h.engine.removeAllSessions(h.now);
    h.engine.cancelTransmissions();
    h.engine.resetReception(false);
    {
        uint32_t s = 0, t = 0;
        (void)h.engine.takeResult(s, t);
    }
    (void)h.engine.takeOverflow();
    // Proves the reset before any new input is applied, so that a later failure belongs to this
    // input and not to the one before.
    check(h.engine.idle() && h.engine.consistent() && h.engine.sessionCount() == 0);
    // Defaults first, so that no parameter from an earlier run survives in a field not set below.
    h.engine.params = IsoTpParameters{};
    h.inFlight = 0;
    h.sessions = 0;
    IsoTpParameters& p = h.engine.params;
    p.bs = in.byte() % 5;
    // In the STmin coding 0x7F is 127 ms, the longest, while 0xF1 and 0xF9 are 100 and 900
    // microseconds.
    static const uint32_t kStmin[] = {0, 0, 1, 0x7F, 0xF1, 0xF9};
    p.stmin = in.pick(kStmin);
    const uint8_t tx = in.byte();
    // For both transmit overrides 0xFFFF means that the value from the received flow control
    // applies. Otherwise bits 1 and 2 give a block size of 0 to 3.
    p.bsTx = tx & 1 ? 0xFFFF : (tx >> 1) % 4;
    p.stminTx = tx & 0x10 ? 0xFFFF : (tx & 0x20 ? 0xF5 : 0);
    p.wftMax = in.byte() % 3;
    // The final 10 is not a valid CAN FD data length, so the engine also has to cope with an
    // unusable setting.
    static const uint32_t kTxDl[] = {8, 12, 16, 20, 24, 32, 48, 64, 64, 10};
    p.txDl = in.pick(kTxDl);
    p.nCr = 1000 + in.u16() * 8u;
    p.padValue = in.byte();
    // Any 32-bit start is possible, so the clock can wrap in the middle of a transfer.
    h.now = in.u32();
    h.adapterOffset = static_cast<int32_t>(in.u32());

    // Sessions: one address format for all of them, like a channel's filters.
    const uint8_t shape = in.byte();
    h.flags = (shape & 1 ? j2534::CAN_29BIT_ID : 0) | (shape & 2 ? j2534::ISO15765_ADDR_TYPE : 0);
    const bool wide = (h.flags & j2534::CAN_29BIT_ID) != 0;
    const int wanted = 1 + (shape >> 2) % 3;
    for (int i = 0; i < wanted; ++i) {
        const uint8_t kind = in.byte();
        // For i = 1 the pair is 0x7E9 and 0x7E1, or 0x18DAF111 and 0x18DA11F1 with 29-bit
        // identifiers, where the two address bytes swap places.
        Address peer = {wide ? 0x18DAF110u + static_cast<uint32_t>(i) : 0x7E8u + static_cast<uint32_t>(i), static_cast<uint8_t>(0xF1 + i)};
        Address own = {wide ? 0x18DA10F1u + (static_cast<uint32_t>(i) << 8) : 0x7E0u + static_cast<uint32_t>(i), static_cast<uint8_t>(0x10 + i)};
        if (kind % 5 == 1) own = peer;  // same identifier both ways
        PASSTHRU_MSG mask{}, pattern{}, fc{};
        const uint32_t length = (h.flags & j2534::ISO15765_ADDR_TYPE) ? 5 : 4;
        for (PASSTHRU_MSG* m : {&mask, &pattern, &fc}) {
            m->ProtocolID = h.protocol;
            m->TxFlags = h.flags | (kind & 0x10 ? j2534::ISO15765_FRAME_PAD : 0);
            m->DataSize = length;
        }
        std::memset(mask.Data, 0xFF, length);
        // 0xE3 clears bits 2 to 4 of the top byte, which are the three priority bits of a 29-bit
        // identifier. The mask then ignores the priority that receive() may alter.
        if (wide && kind % 5 == 2) mask.Data[0] = 0xE3;
        putId(pattern, peer.id);
        // Without extended addressing DataSize is 4, so this byte lies outside the message.
        pattern.Data[4] = peer.ext;
        putId(fc, own.id);
        fc.Data[4] = own.ext;
        const FdFlags fd = fdFlags(h.protocol);
        if (kind & 0x20) fc.TxFlags |= fd.frame | (kind & 0x40 ? fd.brs : 0);
        const bool listenOnly = h.protocol == j2534::GM_ISO15765_FD && kind % 5 == 3;
        const uint32_t filterId = 100 + static_cast<uint32_t>(i);
        // Only accepted filters are recorded, without gaps: if the second of three is refused, the
        // third takes index 1 but keeps filter id 102.
        if (h.engine.addFlowControlFilter(filterId, mask, pattern, listenOnly ? nullptr : &fc, h.now) == 0) {
            h.peers[h.sessions] = peer;
            h.ours[h.sessions] = own;
            h.filterIds[h.sessions] = filterId;
            ++h.sessions;
        }
    }

    uint32_t status = 0, ts = 0;
    while (in.more()) {
        const uint8_t op = in.byte();
        switch (op % 16) {
        case 0: case 1: case 2: case 3: case 4:
            h.receive(in);
            break;
        case 5: case 6:
            // Bit 7 stretches the step from at most 65 ms to about 4.2 s, enough to run past
            // timeouts in one jump.
            h.now += in.u16() * (op & 0x80 ? 64u : 1u);
            h.engine.engineTick(h.now);
            break;
        case 7: case 8: case 9:
            h.workerStep(in.byte());
            break;
        case 10:
            h.transmit(in);
            break;
        case 11:
            (void)h.engine.takeResult(status, ts);
            break;
        case 12:
            while (h.engine.popReceived(*h.msg)) {
            }
            (void)h.engine.takeOverflow();
            break;
        case 13: {
            // Filters stopped or cleared, as the channel does it.
            const uint8_t which = in.byte();
            // The adapter is cleared when it holds only the sessions' frames.
            if (which & 0x80) {
                // Decided before the removal, while the sessions still exist. If other frames are
                // in the adapter too, nothing is cleared and the worker goes on confirming them.
                const bool clear = h.inFlight && h.engine.submittedFramesOf(IsoTpEngine::kAnyFilter) == h.inFlight;
                h.engine.removeAllSessions(h.now);
                if (clear) h.abandonAll(j2534::ERR_TIMEOUT);
                h.sessions = 0;
            } else if (h.sessions) {
                const int i = which % h.sessions;
                const bool clear = h.inFlight && h.engine.submittedFramesOf(h.filterIds[i]) == h.inFlight;
                h.engine.removeSession(h.filterIds[i], h.now);
                if (clear) h.abandonAll(j2534::ERR_TIMEOUT);
                // Closes the gap in all three arrays, since receive() and transmit() index them
                // modulo the session count.
                for (int j = i; j + 1 < h.sessions; ++j) {
                    h.peers[j] = h.peers[j + 1];
                    h.ours[j] = h.ours[j + 1];
                    h.filterIds[j] = h.filterIds[j + 1];
                }
                --h.sessions;
            }
            break;
        }
        case 14: {
            const uint8_t which = in.byte() % 4;
            if (which == 0) {
                h.engine.resetReception(true);
            } else if (which == 1) {
                // Both records go to zero together; the check after the switch requires the engine
                // to count no submitted frames.
                h.inFlight = 0;
                h.engine.cancelTransmissions();
            } else if (which == 2) {
                h.abandonAll(j2534::ERR_TIMEOUT);  // cleared, then aborted
                h.engine.abortCurrentTransmission(true);
            } else {
                // inFlight is left alone on purpose: later worker steps still confirm these
                // frames, so the engine must go on counting them.
                h.engine.abortCurrentTransmission(false);  // its frames go out
            }
            break;
        }
        default:
            // Moves the clock without a tick, so the next operation may meet deadlines that have
            // passed but were not yet handled.
            h.now += in.byte();
            break;
        }
        h.invariants();
    }
    // Runs after every input, whatever state it stopped in, so a transfer cut off halfway must
    // still time out or finish.
    h.drain();
    return 0;
}
