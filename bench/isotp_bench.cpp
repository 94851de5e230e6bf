// CPU cost of one 4095-byte message through the transport, in memory: two bare
// links, and two engines with their sessions and frame queues.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <vector>

#include "engine.h"
#include "isotp_link.h"

namespace {

using namespace qvj;
using namespace qvj::isotp;

// A link whose frames wait in a mailbox until the other side takes them.
struct Endpoint {
    Endpoint() {
        // The link reports outgoing frames through this static hook and gets the object back as
        // `owner`. It holds this address and the addresses of tx and rx, so an Endpoint must stay
        // where it was built and not be copied or moved.
        link.sendFrame = &hook;
        link.owner = this;
        link.linkInit(0x7E0, tx.data(), static_cast<uint32_t>(tx.size()), rx.data(), static_cast<uint32_t>(rx.size()));
    }

    static int32_t hook(void* owner, uint32_t, const uint8_t* npdu, uint32_t length, uint8_t, uint32_t) {
        auto* e = static_cast<Endpoint*>(owner);
        // The mailbox holds one frame. A second one is refused until deliverTo empties it, so an
        // unread frame is not overwritten.
        if (e->pending) return kQueueFull;
        // The length is not checked against the 64-byte mailbox, so txDl must not exceed 64.
        std::memcpy(e->frame.data(), npdu, length);
        e->length = length;
        e->pending = true;
        return 0;
    }

    bool deliverTo(Endpoint& peer, uint32_t now) {
        if (!pending) return false;
        pending = false;
        // Whatever the peer sends in response goes through its own hook into its own mailbox, so
        // these bytes stay intact during the call.
        peer.link.linkReceive(frame.data(), length, now);
        return true;
    }

    std::array<uint8_t, 4124> tx{};
    std::array<uint8_t, 4124> rx{};
    IsoTpLink link;
    std::array<uint8_t, 64> frame{};
    uint32_t length = 0;
    bool pending = false;
};

void linkTransfer(benchmark::State& state, uint8_t txDl) {
    Endpoint sender, receiver;
    sender.link.txDl = txDl;
    receiver.link.txDl = txDl;
    std::vector<uint8_t> message(4095);
    for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> out(4124);
    // Runs on across iterations, so the links never see time go backwards.
    uint32_t now = 0;
    for (auto _ : state) {
        if (sender.link.linkSend(message.data(), 4095, now) != 0) state.SkipWithError("send refused");
        // Each pass is one tick: the sender's frame goes over, a waiting flow control comes back,
        // then the poll lets the sender continue.
        while (receiver.link.rxState != ReceiveState::complete) {
            now += 1;
            sender.deliverTo(receiver, now);
            receiver.deliverTo(sender, now);
            sender.link.linkPoll(now);
        }
        uint32_t n = 0;
        // This fetch is the only call on the receiver between two rounds, so it must take the
        // state out of `complete` or the next round would skip its transfer loop.
        if (receiver.link.linkFetch(out.data(), static_cast<uint32_t>(out.size()), n) != 0 || n != 4095)
            state.SkipWithError("lost message");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4095);
}

// With normal addressing the first frame carries 6 bytes and the other 4089 need 585 consecutive
// frames of up to 7; with 64-byte frames it is 62 bytes, then 65 frames of up to 63.
void BM_LinkClassic(benchmark::State& state) { linkTransfer(state, 8); }
void BM_LinkFd64(benchmark::State& state) { linkTransfer(state, 64); }

// Two engines, one frame in flight each, as two channel workers would run them.
void engineTransfer(benchmark::State& state, uint32_t protocol, uint32_t flags, uint32_t txDl) {
    IsoTpEngine a(protocol), b(protocol);
    a.params.txDl = b.params.txDl = txDl;
    // Data starts with the CAN identifier, high byte first, so 0x7E8 becomes 00 00 07 E8 and
    // DataSize is 4 more than the payload.
    auto msg = [&](uint32_t id, uint32_t size) {
        j2534::PASSTHRU_MSG m{};
        m.ProtocolID = protocol;
        m.TxFlags = flags;
        m.DataSize = 4 + size;
        m.Data[2] = static_cast<uint8_t>(id >> 8);
        m.Data[3] = static_cast<uint8_t>(id);
        for (uint32_t i = 0; i < size; ++i) m.Data[4 + i] = static_cast<uint8_t>(i);
        return m;
    };
    const j2534::PASSTHRU_MSG mask = [&] {
        j2534::PASSTHRU_MSG m = msg(0xFFFF, 0);
        m.TxFlags = 0;
        // All 32 identifier bits must match, so each engine accepts just the one identifier of its
        // pattern.
        std::memset(m.Data, 0xFF, 4);
        return m;
    }();
    j2534::PASSTHRU_MSG toA = msg(0x7E8, 0), toB = msg(0x7E0, 0);
    toA.TxFlags = toB.TxFlags = 0;
    // The pairs mirror each other: a listens on 0x7E8 and sends on 0x7E0, b the reverse. The
    // message below uses 0x7E0 to fit both filters.
    j2534::PASSTHRU_MSG fcA = toB, fcB = toA;
    fcA.TxFlags = fcB.TxFlags = flags;
    if (a.addFlowControlFilter(1, mask, toA, &fcA, 0) != 0 || b.addFlowControlFilter(1, mask, toB, &fcB, 0) != 0)
        state.SkipWithError("filter refused");
    const j2534::PASSTHRU_MSG message = msg(0x7E0, 4095);
    auto frame = std::make_unique<j2534::PASSTHRU_MSG>();
    auto received = std::make_unique<j2534::PASSTHRU_MSG>();
    auto carry = [&](IsoTpEngine& from, IsoTpEngine& to, uint32_t now) {
        IsoTpFrame* f = from.nextFrame();
        if (!f) return;
        // The frame is still read through `f` after this call, so the engine must keep it
        // unchanged until frameConfirmed.
        from.frameSubmitted(now);
        frame->ProtocolID = protocol;
        frame->RxStatus = f->txFlags & ~uint32_t{j2534::ISO15765_ADDR_TYPE};
        frame->DataSize = 4u + f->length;
        frame->Data[0] = static_cast<uint8_t>(f->identifier >> 24);
        frame->Data[1] = static_cast<uint8_t>(f->identifier >> 16);
        frame->Data[2] = static_cast<uint8_t>(f->identifier >> 8);
        frame->Data[3] = static_cast<uint8_t>(f->identifier);
        std::memcpy(frame->Data + 4, f->data, f->length);
        to.receiveFrame(*frame, now, now);
        from.frameConfirmed(now, now);
    };
    uint32_t now = 0;
    for (auto _ : state) {
        if (a.startTransmission(message, now) != 0) state.SkipWithError("start refused");
        uint32_t status = 0, ts = 0;
        while (!a.takeResult(status, ts)) {
            now += 1;
            a.engineTick(now);
            b.engineTick(now);
            carry(a, b, now);
            // Runs after a's frame has arrived, so a flow control b has ready by then returns
            // within the same tick.
            carry(b, a, now);
        }
        // J2534 announces a segmented message with a start-of-message indication before delivering
        // it, hence two entries. Draining the queue also keeps the next round's count from
        // including this one's.
        int messages = 0;
        while (b.popReceived(*received)) ++messages;
        if (status != 0 || messages != 2) state.SkipWithError("transfer failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4095);
}

void BM_EngineClassic(benchmark::State& state) { engineTransfer(state, j2534::ISO15765, 0, 8); }
void BM_EngineFd64(benchmark::State& state) { engineTransfer(state, j2534::ISO15765_FD_PS, j2534::FD_FRAME, 64); }

}  // namespace

BENCHMARK(BM_LinkClassic);
BENCHMARK(BM_LinkFd64);
BENCHMARK(BM_EngineClassic);
BENCHMARK(BM_EngineFd64);
BENCHMARK_MAIN();
