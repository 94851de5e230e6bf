// The QVSIM_ control functions: each runs under the simulator's locks.
#include <algorithm>

#include "diagnostic_node.h"
#include "message.h"
#include "qvsim.h"
#include "simulator.h"

using qvsim::Simulator;

namespace {

Simulator& sim() { return Simulator::instance(); }

// Runs `body` on a port, or answers QVSIM_E_UNKNOWN when there is none.
template <class Body>
int32_t onPort(int32_t adapter, uint32_t number, Body&& body) {
    // The lookup and the body share one control call, so the pointer is found and used under the
    // same locks. It must not be kept past the lambda. An unknown port is reported before the body
    // looks at its own arguments.
    return sim().control([&]() -> int32_t {
        qvsim::Port* port = sim().port(adapter, number);
        if (!port) return QVSIM_E_UNKNOWN;
        return body(*port);
    });
}

// Runs `body` on a bus's diagnostic node, or answers QVSIM_E_UNKNOWN.
template <class Body>
int32_t onNode(const char* bus, uint32_t index, Body&& body) {
    return sim().control([&]() -> int32_t {
        const qvsim::Bus* b = sim().bus(bus);
        qvsim::DiagnosticNode* node = b ? b->node(index) : nullptr;
        if (!node) return QVSIM_E_UNKNOWN;
        return body(*node);
    });
}

// Arms one of the bootloader's faults for QVSIM_SetNodeFault, which comes here with each fault
// number it does not handle itself. Both checks come before editFaults, so a rejected call changes
// none of the bootloader's faults.
int32_t setBootFault(qvsim::DiagnosticNode& n, uint32_t fault, uint32_t value) {
    qvsim::Bootloader* boot = n.bootloader();
    // The fault numbers accepted here form one run from QVSIM_FAULT_NEGATIVE_AT_BLOCK to
    // QVSIM_FAULT_RESET_AT_BLOCK. A new bootloader fault must lie inside that run and get its own
    // case, or it is refused or taken for the reset fault.
    if (!boot || fault < QVSIM_FAULT_NEGATIVE_AT_BLOCK || fault > QVSIM_FAULT_RESET_AT_BLOCK)
        return QVSIM_E_UNKNOWN;
    // A negative code is 0x10 to 0xFF without 0x78, which promises a later answer and so cannot be
    // the final one. Zero passes because it selects the default below.
    if (fault == QVSIM_FAULT_NEGATIVE_CODE && value != 0 && (value < 0x10 || value > 0xFF || value == 0x78))
        return QVSIM_E_INVALID;
    qvsim::BootFaults& f = boot->editFaults();
    switch (fault) {
        case QVSIM_FAULT_NEGATIVE_AT_BLOCK:
            f.negativeAtBlock = value;
            break;
        case QVSIM_FAULT_NEGATIVE_CODE:
            // Zero is replaced by 0x72, so this call never stores a code of 0; 0x31 is kept as
            // given.
            f.negativeCode = value ? value : 0x72;
            break;
        case QVSIM_FAULT_PENDING_AT_BLOCK:
            f.pendingAtBlock = value;
            break;
        case QVSIM_FAULT_PENDING_COUNT:
            // Zero means 20 response-pending answers, so this call cannot set a count of 0.
            f.pendingCount = value ? value : 20;
            break;
        case QVSIM_FAULT_PENDING_INTERVAL:
            // Taken in microseconds, unlike the bench file's pending_interval_ms: 50 ms is 50000
            // here.
            f.pendingIntervalUs = value;
            break;
        case QVSIM_FAULT_LOST_ANSWER_AT_BLOCK:
            f.lostAnswerAtBlock = value;
            break;
        default:
            f.resetAtBlock = value;
            break;
    }
    return 0;
}

}  // namespace

// Only these are visible; Windows takes its export list from QVAPI.def.
#if !defined(_WIN32)
#pragma GCC visibility push(default)
#endif
extern "C" {

int32_t QVAPI_CALL QVSIM_Reset(void) {
    return sim().controlReplacing([] { return sim().reset(); });
}

int32_t QVAPI_CALL QVSIM_LoadBench(const char* json) {
    return sim().controlReplacing([&] { return sim().loadBench(json); });
}

uint32_t QVAPI_CALL QVSIM_GetLastError(char* buffer, uint32_t size) {
    return sim().local([&] { return sim().lastError(buffer, size); });
}

uint32_t QVAPI_CALL QVSIM_GetBenchName(char* buffer, uint32_t size) {
    return sim().local([&] { return sim().benchName(buffer, size); });
}

uint64_t QVAPI_CALL QVSIM_RepairCount(void) {
    // A negative failure is widened into an unsigned 64-bit count, so -3 becomes
    // 0xFFFFFFFFFFFFFFFD. The comparison below casts the constant the same way and turns it into
    // QVSIM_NO_COUNT.
    const uint64_t count = sim().control([] { return sim().repairs(); });
    // The control failure (-3) must not read as a count.
    return count == static_cast<uint64_t>(QVSIM_E_LIMIT) ? QVSIM_NO_COUNT : count;
}

int32_t QVAPI_CALL QVSIM_HoldNextStep(uint32_t milliseconds, QvsimHeldCallback held, void* context) {
    return sim().local([&] {
        sim().holdNextStep(milliseconds, held, context);
        return int32_t{0};
    });
}

int32_t QVAPI_CALL QVSIM_FindAdapter(const char* uidHex) {
    return sim().control([&] { return sim().findAdapter(uidHex); });
}

int32_t QVAPI_CALL QVSIM_SetPlugged(int32_t adapter, int32_t plugged) {
    return sim().control([&] { return sim().setPlugged(adapter, plugged != 0); });
}

int32_t QVAPI_CALL QVSIM_SetAdapterLatency(int32_t adapter, uint32_t latencyUs, uint32_t usbIntervalUs) {
    return sim().control([&]() -> int32_t {
        qvsim::Adapter* a = sim().adapter(adapter);
        if (!a) return QVSIM_E_UNKNOWN;
        // Both values are checked before edit is called, so a call with one bad value changes
        // neither. Exactly kMaxLatencyUs is still allowed.
        if (latencyUs > qvsim::kMaxLatencyUs || usbIntervalUs > qvsim::kMaxLatencyUs) return QVSIM_E_INVALID;
        qvsim::AdapterState& s = a->edit();
        s.latencyUs = latencyUs;
        s.usbIntervalUs = usbIntervalUs;
        return 0;
    });
}

int32_t QVAPI_CALL QVSIM_FailNext(const char* functionName, uint32_t status, uint32_t count) {
    return sim().control([&] { return sim().failNext(functionName, status, count); });
}

int64_t QVAPI_CALL QVSIM_CallCount(const char* functionName) {
    return sim().control([&] { return sim().callCount(functionName); });
}

uint32_t QVAPI_CALL QVSIM_OpenHandleCount(void) {
    return sim().control([] { return sim().openHandles(); });
}

int32_t QVAPI_CALL QVSIM_IsInitialised(void) {
    return sim().control([] { return int32_t{sim().initialised() ? 1 : 0}; });
}

int32_t QVAPI_CALL QVSIM_SetEnumerateCount(int32_t count, uint32_t calls) {
    return sim().control([&] {
        sim().setEnumerateCount(count, calls);
        return int32_t{0};
    });
}

int32_t QVAPI_CALL QVSIM_SetVersion(uint32_t version) {
    return sim().control([&] {
        sim().setVersion(version);
        return int32_t{0};
    });
}

int32_t QVAPI_CALL QVSIM_InjectRecord(int32_t adapter, uint32_t port, const QvCanRecord* record) {
    return sim().control([&] { return sim().injectRecord(adapter, port, record); });
}

int32_t QVAPI_CALL QVSIM_SendOnBus(const char* bus, const QvCanRecord* frame) {
    return sim().control([&] { return sim().sendOnBus(bus, frame); });
}

uint32_t QVAPI_CALL QVSIM_TransmittedCount(int32_t adapter, uint32_t port) {
    return sim().control([&] {
        const qvsim::Port* p = sim().port(adapter, port);
        // An unknown port reads as 0, the same as a port that has sent nothing. The 64-bit total
        // is cut to its low 32 bits, so it starts again from 0 after 4294967295.
        return p ? static_cast<uint32_t>(p->state().transmittedTotal) : 0u;
    });
}

// Indexes count from the first record in transmittedTotal, not from the oldest one kept, so an
// index keeps naming the same record while newer ones arrive.
int32_t QVAPI_CALL QVSIM_GetTransmitted(int32_t adapter, uint32_t port, uint32_t index,
                                        QvCanRecord* record) {
    return onPort(adapter, port, [&](qvsim::Port& p) -> int32_t {
        if (!record) return QVSIM_E_INVALID;
        // Only the newest records are kept; older indexes are gone.
        const uint64_t total = p.state().transmittedTotal;
        // With a total of 10 and 4 records kept, indexes 6 to 9 are readable and index 7 is slot 1
        // of transmitted. The min keeps total - kept from wrapping below zero should the buffer
        // hold more than the total.
        const uint64_t kept = std::min<uint64_t>(p.transmitted.size(), total);
        if (index < total - kept || index >= total) return QVSIM_E_UNKNOWN;
        *record = p.transmitted[static_cast<uint32_t>(index - (total - kept))];
        return 0;
    });
}

uint32_t QVAPI_CALL QVSIM_ReceiveQueueLength(int32_t adapter, uint32_t port) {
    return sim().control([&] {
        const qvsim::Port* p = sim().port(adapter, port);
        return p ? p->receive.size() : 0u;
    });
}

int32_t QVAPI_CALL QVSIM_SetConfirmationDelay(int32_t adapter, uint32_t port, int64_t delayUs) {
    return onPort(adapter, port, [&](qvsim::Port& p) {
        p.edit().confirmationDelayUs = delayUs;
        return 0;
    });
}

int32_t QVAPI_CALL QVSIM_SetPortStatus(int32_t adapter, uint32_t port, const uint8_t status[8]) {
    return onPort(adapter, port, [&](qvsim::Port& p) {
        qvsim::PortState& s = p.edit();
        // Clearing first means that a null status leaves the port's status all zero. A status that
        // is given must have eight readable bytes.
        std::fill(std::begin(s.status), std::end(s.status), 0);
        if (status) std::copy(status, status + 8, s.status);
        return 0;
    });
}

int32_t QVAPI_CALL QVSIM_SetBusOff(int32_t adapter, uint32_t port, int32_t busOff) {
    return sim().control([&] { return sim().setBusOff(adapter, port, busOff != 0); });
}

int32_t QVAPI_CALL QVSIM_SetReadBackTiming(int32_t adapter, uint32_t port,
                                           const QvBitrate* timing) {
    return onPort(adapter, port, [&](qvsim::Port& p) {
        qvsim::PortState& s = p.edit();
        // A null timing clears the flag as well as the value, so no stale timing stays behind in
        // the port's state.
        s.readBackSet = timing ? 1 : 0;
        s.readBack = timing ? *timing : QvBitrate{};
        return 0;
    });
}

int32_t QVAPI_CALL QVSIM_GetPortState(int32_t adapter, uint32_t port, QvBitrate* programmed,
                                      uint32_t* terminal, uint32_t* canMode, int32_t* open) {
    return onPort(adapter, port, [&](qvsim::Port& p) {
        // Each output pointer may be null, so a caller can ask for just the values it wants. An
        // unknown port leaves them all unwritten.
        if (programmed) *programmed = p.state().programmed;
        if (terminal) *terminal = p.state().terminal;
        if (canMode) *canMode = p.state().canMode;
        if (open) *open = p.open() ? 1 : 0;
        return 0;
    });
}

int32_t QVAPI_CALL QVSIM_GetPortBus(int32_t adapter, uint32_t port, char* buffer, uint32_t size) {
    return onPort(adapter, port, [&](qvsim::Port& p) {
        return static_cast<int32_t>(qvsim::copyOut(buffer, size, p.bus.name()));
    });
}

int32_t QVAPI_CALL QVSIM_SetNodeIsoTp(const char* bus, uint32_t node,
                                      const QvsimIsoTpSettings* settings) {
    return onNode(bus, node, [&](qvsim::DiagnosticNode& n) -> int32_t {
        // The settings are checked at full width before they are narrowed to bytes: a blockSize of
        // 0x100 would otherwise be cut to 0. All four must pass, so a refused call leaves the
        // node's old settings whole.
        if (!settings || settings->blockSize > 0xFF || !qvsim::validStMin(settings->stMin) ||
            settings->waitFrames > 0xFF || !qvsim::validTxDl(settings->txDl))
            return QVSIM_E_INVALID;
        n.setIsoTp(
            {static_cast<uint8_t>(settings->blockSize), static_cast<uint8_t>(settings->stMin),
             static_cast<uint8_t>(settings->waitFrames), static_cast<uint8_t>(settings->txDl)});
        return 0;
    });
}

int32_t QVAPI_CALL QVSIM_SetNodeFault(const char* bus, uint32_t node, uint32_t fault,
                                      uint32_t value) {
    return onNode(bus, node, [&](qvsim::DiagnosticNode& n) -> int32_t {
        // The transport faults are set here and the bootloader's in setBootFault, so a node
        // without a bootloader still takes the first five and answers QVSIM_E_UNKNOWN for the
        // rest.
        qvsim::IsoTpFaults& f = n.editFaults();
        switch (fault) {
            case QVSIM_FAULT_DROP_FLOW_CONTROL:
                f.dropFlowControls = value;
                return 0;
            case QVSIM_FAULT_DELAY_FLOW_CONTROL:
                f.flowControlDelayUs = value;
                return 0;
            case QVSIM_FAULT_OVERFLOW:
                f.overflows = value;
                return 0;
            case QVSIM_FAULT_WRONG_SEQUENCE:
                f.wrongSequenceAt = value;
                return 0;
            case QVSIM_FAULT_STOP_AFTER:
                f.stopAfter = value;
                return 0;
            default:
                return setBootFault(n, fault, value);
        }
    });
}

int32_t QVAPI_CALL QVSIM_ReadNodeMemory(const char* bus, uint32_t node, uint32_t address, uint8_t* buffer,
                                        uint32_t length) {
    return onNode(bus, node, [&](qvsim::DiagnosticNode& n) -> int32_t {
        const qvsim::Bootloader* boot = n.bootloader();
        if (!boot) return QVSIM_E_UNKNOWN;
        if (!buffer) return QVSIM_E_INVALID;
        // offsetOf turns the node's address into an offset in the image, and gives nothing for a
        // range it cannot place. The copy below relies on length having been part of that check.
        const auto offset = boot->image().offsetOf(address, length);
        if (!offset) return QVSIM_E_INVALID;
        std::copy_n(boot->image().at(*offset), length, buffer);
        return 0;
    });
}

int32_t QVAPI_CALL QVSIM_SetBusTiming(const char* bus, int32_t wireTimed) {
    return sim().control([&]() -> int32_t {
        qvsim::Bus* b = sim().bus(bus);
        if (!b) return QVSIM_E_UNKNOWN;
        b->setWireTimed(wireTimed != 0);
        return 0;
    });
}

int32_t QVAPI_CALL QVSIM_GetBusTiming(const char* bus) {
    return sim().control([&]() -> int32_t {
        const qvsim::Bus* b = sim().bus(bus);
        if (!b) return QVSIM_E_UNKNOWN;
        return b->wireTimed() ? 1 : 0;
    });
}

int32_t QVAPI_CALL QVSIM_FreezeClock(int32_t frozen) {
    return sim().control([&] {
        sim().clock().freeze(frozen != 0);
        return int32_t{0};
    });
}

int32_t QVAPI_CALL QVSIM_AdvanceClock(uint64_t microseconds) {
    return sim().control([&] {
        // The clock counts nanoseconds: 250 microseconds go in as 250000. A running clock can be
        // moved as well as a frozen one, by shifting its origin.
        sim().clock().advance(microseconds * 1000);
        return int32_t{0};
    });
}

uint64_t QVAPI_CALL QVSIM_Now(void) {
    // Cut down to whole microseconds: a reading of 1999 ns gives 1.
    return sim().control([] { return sim().clock().nowNs() / 1000; });
}

}  // extern "C"
#if !defined(_WIN32)
#pragma GCC visibility pop
#endif
