// Builders and small in-memory fixtures for the transport tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine.h"
#include "isotp_flags.h"
#include "isotp_link.h"
#include "j2534/j2534.h"

namespace qvj::isotp::test {

using Bytes = std::vector<uint8_t>;
using j2534::PASSTHRU_MSG;

// Puts the most significant byte first, the order be32 reads back, so 0x7E0 becomes 00 00 07 E0.
// Frames in these tests carry this identifier in their first four data bytes.
inline Bytes idBytes(uint32_t id) {
    return {static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16), static_cast<uint8_t>(id >> 8),
            static_cast<uint8_t>(id)};
}

inline Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Test bytes that reveal misplaced data. i * 7 alone would repeat after 256 bytes, so i >> 8
// shifts the sequence by one per 256-byte stretch. pattern(3, 1) gives 1, 8, 15.
inline Bytes pattern(size_t n, uint8_t seed = 0) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return b;
}

// Builds a host-side message. The copy has no bounds check, so data must fit in m.Data.
// ExtraDataIndex equals DataSize, which marks the message as having no extra data.
inline PASSTHRU_MSG makeMsg(uint32_t protocol, uint32_t txFlags, const Bytes& data) {
    PASSTHRU_MSG m{};
    m.ProtocolID = protocol;
    m.TxFlags = txFlags;
    m.DataSize = static_cast<uint32_t>(data.size());
    m.ExtraDataIndex = m.DataSize;
    std::memcpy(m.Data, data.data(), data.size());
    return m;
}

// A received CAN frame as the worker builds it.
inline PASSTHRU_MSG rxFrame(uint32_t protocol, uint32_t rxStatus, const Bytes& idAndPayload, uint32_t ts) {
    PASSTHRU_MSG m{};
    m.ProtocolID = protocol;
    m.RxStatus = rxStatus;
    m.Timestamp = ts;
    m.DataSize = static_cast<uint32_t>(idAndPayload.size());
    m.ExtraDataIndex = m.DataSize;
    std::memcpy(m.Data, idAndPayload.data(), idAndPayload.size());
    return m;
}

inline Bytes dataOf(const PASSTHRU_MSG& m) { return Bytes(m.Data, m.Data + m.DataSize); }

// Widens the bytes before shifting, because a byte promoted to int could overflow into the sign
// bit at << 24.
inline uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// One link whose frames land in a list; the hook's answer can be forced.
struct LinkHarness {
    struct Sent {
        uint32_t identifier;
        Bytes npdu;
        uint8_t format;
    };

    // The link gets raw pointers into tx and rx and a pointer back to this harness, so the vectors
    // must not be resized and the harness must not move while the link is in use.
    explicit LinkHarness(uint32_t identifier, uint32_t bufferSize = 4095)
        : tx(bufferSize), rx(bufferSize) {
        link.sendFrame = &hook;
        link.owner = this;
        link.linkInit(identifier, tx.data(), bufferSize, rx.data(), bufferSize);
    }
    // A copy's link would still point at the first harness's buffers and report its frames there.
    LinkHarness(const LinkHarness&) = delete;
    LinkHarness& operator=(const LinkHarness&) = delete;

    static int32_t hook(void* owner, uint32_t identifier, const uint8_t* npdu, uint32_t length, uint8_t format,
                        uint32_t) {
        auto* h = static_cast<LinkHarness*>(owner);
        // A forced answer returns before the frame is recorded, so refused frames do not show up
        // in sent.
        if (h->answer != 0) return h->answer;
        h->sent.push_back({identifier, Bytes(npdu, npdu + length), format});
        return 0;
    }

    // Removes the oldest frame. The result is empty when nothing was sent, so a test that indexes
    // it must know a frame is there.
    Bytes take() {
        if (sent.empty()) return {};
        Bytes b = sent.front().npdu;
        sent.erase(sent.begin());
        return b;
    }
    void receive(const Bytes& npdu, uint32_t now) { link.linkReceive(npdu.data(), static_cast<uint32_t>(npdu.size()), now); }
    bool check(const Bytes& npdu) const { return link.linkCheckFrame(npdu.data(), static_cast<uint32_t>(npdu.size())); }
    // Offers as much room as the receive buffer holds, so no message is cut short here. An empty
    // result means linkFetch had nothing to give.
    Bytes fetch() {
        Bytes out(rx.size());
        uint32_t n = 0;
        if (link.linkFetch(out.data(), static_cast<uint32_t>(out.size()), n) != 0) return {};
        out.resize(n);
        return out;
    }

    std::vector<uint8_t> tx;
    std::vector<uint8_t> rx;
    IsoTpLink link;
    std::vector<Sent> sent;
    int32_t answer = 0;
};

// Frame a queued IsoTpFrame into the message the peer's worker would build.
inline PASSTHRU_MSG frameToMessage(uint32_t protocol, const IsoTpFrame& f, uint32_t ts) {
    const FdFlags fd = fdFlags(protocol);
    Bytes data = concat(idBytes(f.identifier), Bytes(f.data, f.data + f.length));
    // Only the 29-bit identifier and CAN FD bits pass from transmit flags to RxStatus. Other
    // transmit flags are dropped.
    return rxFrame(protocol, f.txFlags & (j2534::CAN_29BIT_ID | fd.frame | fd.brs), data, ts);
}

// An engine fed frame by frame with explicit host and adapter times.
struct EngineHarness {
    explicit EngineHarness(uint32_t protocol) : protocol(protocol), engine(std::make_unique<IsoTpEngine>(protocol)) {}

    // UINT32_MAX for fcFlags means the same flags as mask and pattern, which leaves 0 usable as an
    // explicit value. Without fcBytes the engine gets a null flow control message. patternBytes
    // must not be empty, since the first mask byte is overwritten.
    uint32_t add(uint32_t filterId, const Bytes& patternBytes, const Bytes* fcBytes, uint32_t flags = 0,
                 uint32_t fcFlags = UINT32_MAX, uint8_t firstMaskByte = 0xFF) {
        Bytes maskBytes(patternBytes.size(), 0xFF);
        maskBytes[0] = firstMaskByte;
        const PASSTHRU_MSG mask = makeMsg(protocol, flags, maskBytes);
        const PASSTHRU_MSG pat = makeMsg(protocol, flags, patternBytes);
        if (!fcBytes) return engine->addFlowControlFilter(filterId, mask, pat, nullptr, now);
        const PASSTHRU_MSG fc = makeMsg(protocol, fcFlags == UINT32_MAX ? flags : fcFlags, *fcBytes);
        return engine->addFlowControlFilter(filterId, mask, pat, &fc, now);
    }
    // Filter with 11-bit identifiers: receive rxId, send to txId.
    uint32_t add11(uint32_t filterId, uint32_t rxId, uint32_t txId, uint32_t flags = 0) {
        const Bytes fc = idBytes(txId);
        return add(filterId, idBytes(rxId), &fc, flags);
    }

    void receive(const Bytes& idAndPayload, uint32_t rxStatus = 0) { receiveAt(idAndPayload, now, rxStatus); }
    void receiveAt(const Bytes& idAndPayload, uint32_t adapterTs, uint32_t rxStatus = 0) {
        // The adapter timestamp and the host time go in separately, so a test can let the two
        // clocks differ.
        engine->receiveFrame(rxFrame(protocol, rxStatus, idAndPayload, adapterTs), adapterTs, now);
    }

    // The worker's side: the head frame goes to the adapter.
    // Hands the next frame to the adapter, as the worker does.
    bool submit(IsoTpFrame& out) {
        IsoTpFrame* f = engine->nextFrame();
        if (!f) return false;
        // Copied before frameSubmitted, so the caller's frame does not depend on what the engine
        // does with its own entry.
        out = *f;
        engine->frameSubmitted(now);
        return true;
    }
    Bytes headBytes() const {
        IsoTpFrame* f = engine->headFrame();
        return f ? Bytes(f->data, f->data + f->length) : Bytes{};
    }
    // Send and confirm the head frame; its bytes, empty when none.
    Bytes sendAndConfirm(uint32_t adapterTs) {
        IsoTpFrame f;
        if (!submit(f)) return {};
        engine->frameConfirmed(adapterTs, now);
        return Bytes(f.data, f.data + f.length);
    }
    Bytes sendAndConfirm() { return sendAndConfirm(now); }

    std::vector<std::unique_ptr<PASSTHRU_MSG>> popAll() {
        std::vector<std::unique_ptr<PASSTHRU_MSG>> out;
        auto m = std::make_unique<PASSTHRU_MSG>();
        while (engine->popReceived(*m)) {
            out.push_back(std::move(m));
            // The previous message was moved into the list, so the next pop needs a new one. The
            // last one allocated stays unused and is freed on return.
            m = std::make_unique<PASSTHRU_MSG>();
        }
        return out;
    }
    void tick() { engine->engineTick(now); }
    // Only moves the host clock. Timers see the new time at the next call that passes now, such as
    // tick.
    void advance(uint32_t us) { now += us; }

    uint32_t protocol;
    uint32_t now = 1000;
    std::unique_ptr<IsoTpEngine> engine;
};

inline bool isGmEvent(const PASSTHRU_MSG& m, uint32_t code) {
    // The size test comes before be32, so four bytes are known to be valid when they are read.
    return m.RxStatus == kGmEventRxStatus && m.DataSize == 4 && be32(m.Data) == code;
}

}  // namespace qvj::isotp::test
