/*
 * Reads or changes a channel's settings from a caller's list of parameter and value pairs. Each
 * call copies the current settings into a working record, and each element is first matched
 * against the channel's protocol, then read from that record or checked and staged into it. A
 * write touches neither adapter nor channel until the whole list has passed. The adapter is then
 * programmed if a staged value calls for it, and the channel takes over the record only when that
 * has succeeded, so a refused list leaves the old settings in force.
 */
#include "configuration.h"

#include <cstddef>

#include "can_configuration.h"
#include "channel.h"
#include "device.h"
#include "failure.h"
#include "list_header.h"
#include "native_record.h"
#include "platform.h"
#include "protocol.h"
#include "trace.h"

namespace qvj {

using namespace j2534;

namespace {

// One pin per byte: 0x06 is pin 6 and 0x0E is pin 14.
constexpr uint32_t kFixedPins = 0x060E;
constexpr const char* kTextInvalidValue = "ISO-TP parameter is out of range";

// configureChannel fills this by position, and most fields share one type, so a reordered member
// would take another setting's value without a compile error.
struct Working {
    uint32_t nominalBitRate;
    uint32_t dataBitRate;
    uint32_t loopback;
    uint32_t pins;
    uint32_t termination;
    uint32_t samplePoint;
    IsoTpParameters iso;
    // Set by staged values that must be programmed into the adapter. LOOPBACK, GM_FD_FORMAT and
    // the ISO-TP parameters leave it alone.
    bool needsApplying = false;
};

// Both refusals return ERR_NOT_SUPPORTED; OtherExtension only selects a different detail text and
// skips the trace event.
enum class Support { Supported, Unsupported, OtherExtension };

bool isGm(uint32_t p) { return isGmFdProtocol(p); }

Support supportOf(uint32_t parameter, uint32_t p) {
    const bool iso = isIsoTpProtocol(p);
    auto yes = [](bool b) { return b ? Support::Supported : Support::Unsupported; };
    // A miss on an ISO-TP channel is blamed on the other extension, a miss elsewhere is plain lack
    // of support. GM_FD_N_CR gives OtherExtension on ISO15765 but Unsupported on CAN.
    auto extension = [iso](bool b) { return b ? Support::Supported : iso ? Support::OtherExtension : Support::Unsupported; };
    switch (parameter) {
        case DATA_RATE:
        case LOOPBACK:
        case HS_CAN_TERMINATION: return Support::Supported;
        case BIT_SAMPLE_POINT: return yes(p == CAN || p == CAN_PS);
        // CAN and ISO15765 have no pin choice; configureChannel treats their pins as fixed and
        // always connected.
        case J1962_PINS: return yes(p != CAN && p != ISO15765);
        case FD_CAN_DATA_PHASE_RATE: return yes(p == CAN_FD_PS || p == ISO15765_FD_PS);
        case GM_FD_DATA_PHASE_RATE:
        case GM_FD_TERMINATION:
        case GM_FD_FORMAT: return yes(isGm(p));
        case ISO15765_BS:
        case ISO15765_STMIN:
        case ISO15765_WFT_MAX:
        case BS_TX:
        case STMIN_TX:
        case ISO15765_PAD_VALUE: return yes(iso);
        case ISO15765_N_CR: return extension(p == ISO15765 || p == ISO15765_PS || p == ISO15765_FD_PS);
        case GM_FD_N_CR: return extension(p == GM_ISO15765_FD);
        case FD_ISO15765_TX_DATA_LENGTH: return extension(p == ISO15765_FD_PS);
        case GM_FD_TX_DATA_LENGTH: return extension(p == GM_ISO15765_FD);
        default: return Support::Unsupported;
    }
}

// Call it only for a parameter supportOf has accepted: the default branch returns txDl for
// whatever else arrives.
uint32_t readValue(const Working& w, uint32_t parameter) {
    switch (parameter) {
        case DATA_RATE: return w.nominalBitRate;
        case BIT_SAMPLE_POINT: return w.samplePoint;
        case LOOPBACK: return w.loopback;
        case J1962_PINS: return w.pins;
        case FD_CAN_DATA_PHASE_RATE:
        case GM_FD_DATA_PHASE_RATE: return w.dataBitRate;
        // The record keeps 0 or 1 for both termination parameters, but this one is spoken of as 0
        // or 3. Setting 3 stores 1, which reads back as 3 here and as 1 through GM_FD_TERMINATION.
        case HS_CAN_TERMINATION: return w.termination ? 3 : 0;
        case GM_FD_TERMINATION: return w.termination;
        case GM_FD_FORMAT: return 0;
        case ISO15765_BS: return w.iso.bs;
        case ISO15765_STMIN: return w.iso.stmin;
        case ISO15765_WFT_MAX: return w.iso.wftMax;
        case BS_TX: return w.iso.bsTx;
        case STMIN_TX: return w.iso.stminTx;
        case ISO15765_PAD_VALUE: return w.iso.padValue;
        case ISO15765_N_CR:
        case GM_FD_N_CR: return w.iso.nCr;
        default: return w.iso.txDl;  // the two TX_DL parameters
    }
}

// Two separate ranges are valid: 0x7F and 0xF1 pass, 0x80 and 0xF0 do not.
bool validStmin(uint32_t v) { return v <= 0x7F || (v >= 0xF1 && v <= 0xF9); }

// Checks a value and stages it; on failure the detail text is set.
uint32_t stageValue(const Channel& channel, Working& w, uint32_t parameter, uint32_t v) {
    // Only the working record changes here; the channel is consulted but stays as it is, so a
    // failure halfway through a list needs no undo.
    switch (parameter) {
        case DATA_RATE:
            w.nominalBitRate = v;
            w.needsApplying = true;
            return STATUS_NOERROR;
        case BIT_SAMPLE_POINT:
            if (v > 100) return failCall(ERR_INVALID_IOCTL_VALUE, "BIT_SAMPLE_POINT must be 0..100 percent");
            w.samplePoint = v;
            w.needsApplying = true;
            return STATUS_NOERROR;
        case LOOPBACK:
            if (v > 1) return failCall(ERR_INVALID_IOCTL_VALUE, "LOOPBACK must be 0 or 1");
            w.loopback = v;
            return STATUS_NOERROR;
        case J1962_PINS:
            // An FD channel that is already on the bus cannot have its pins set again, not even to
            // the same value.
            if (channel.isFd() && channel.busEnabled) return failCall(ERR_CHANNEL_IN_USE, "Pins are already connected");
            if (v != kFixedPins)
                return failCall(ERR_PIN_INVALID, "Only the selected port's fixed CAN pins 6/14 are supported");
            // The rate may come from an earlier element of the same list, so order counts: data
            // rate then pins passes, while pins then data rate fails on a channel that has no rate
            // yet.
            if (channel.isFd() && w.dataBitRate == 0)
                return failCall(ERR_INVALID_IOCTL_VALUE, "Set the data phase rate before pins");
            w.pins = v;
            w.needsApplying = true;
            return STATUS_NOERROR;
        case FD_CAN_DATA_PHASE_RATE:
        case GM_FD_DATA_PHASE_RATE:
            w.dataBitRate = v;
            w.needsApplying = true;
            return STATUS_NOERROR;
        case HS_CAN_TERMINATION:
            if (v != 0 && v != 3)
                return failCall(ERR_INVALID_IOCTL_VALUE, "HS_CAN_TERMINATION must be 0 (off) or 3 (120 ohms)");
            w.termination = v == 3 ? 1 : 0;
            w.needsApplying = true;
            return STATUS_NOERROR;
        case GM_FD_TERMINATION:
            if (v > 1) return failCall(ERR_INVALID_IOCTL_VALUE, "GM CAN FD termination must be 0 or 1");
            w.termination = v;
            w.needsApplying = true;
            return STATUS_NOERROR;
        case GM_FD_FORMAT:
            if (v != 0) return failCall(ERR_NOT_SUPPORTED, "Only ISO CAN FD format is supported");
            return STATUS_NOERROR;
        case ISO15765_BS:
        case ISO15765_WFT_MAX:
        case ISO15765_PAD_VALUE:
            // The nested conditional yields the field itself, not a copy, so one assignment serves
            // all three parameters.
            if (v > 255) return failCall(ERR_INVALID_IOCTL_VALUE, kTextInvalidValue);
            (parameter == ISO15765_BS ? w.iso.bs : parameter == ISO15765_WFT_MAX ? w.iso.wftMax : w.iso.padValue) = v;
            return STATUS_NOERROR;
        case BS_TX:
            // 0xFFFF is the one value beyond a byte that is accepted; 256 is refused. STMIN_TX
            // makes the same exception.
            if (v > 255 && v != 0xFFFF) return failCall(ERR_INVALID_IOCTL_VALUE, kTextInvalidValue);
            w.iso.bsTx = v;
            return STATUS_NOERROR;
        case ISO15765_STMIN:
            if (!validStmin(v)) return failCall(ERR_INVALID_IOCTL_VALUE, "Invalid STmin encoding");
            w.iso.stmin = v;
            return STATUS_NOERROR;
        case STMIN_TX:
            if (!validStmin(v) && v != 0xFFFF) return failCall(ERR_INVALID_IOCTL_VALUE, "Invalid STmin encoding");
            w.iso.stminTx = v;
            return STATUS_NOERROR;
        case ISO15765_N_CR:
        case GM_FD_N_CR:
            if (v == 0 || v > 2147483647u)
                return failCall(ERR_INVALID_IOCTL_VALUE, "N_Cr must be 1..2147483647 microseconds");
            w.iso.nCr = v;
            return STATUS_NOERROR;
        default:  // the two TX_DL parameters
            // The first test removes lengths below 8 even where isDlcLength would accept them.
            if (v < 8 || !isDlcLength(v)) return failCall(ERR_INVALID_IOCTL_VALUE, "Invalid ISO-TP TX data length");
            w.iso.txDl = v;
            return STATUS_NOERROR;
    }
}

bool trafficPending(const Channel& c) {
    return c.activeJob || c.periodicJob || !c.window.empty() || !c.transmitQueue.empty();
}

}  // namespace

uint32_t configureChannel(Channel& channel, Device& device, const void* list, bool write) {
    ListHeader header;
    // An empty list may come with a null element pointer; a list with elements may not.
    if (!readListHeader(list, header) || (header.count != 0 && header.elements == 0))
        return failCall(ERR_NULL_PARAMETER, "Missing SCONFIG_LIST");
    if (header.count > kConfigListLimit) return failCall(ERR_EXCEEDED_LIMIT, "Too many configuration parameters");

    Working w{channel.nominalBitRate, channel.dataBitRate, channel.loopback,    channel.j1962Pins,
              channel.termination,    channel.nominalSamplePoint, channel.mainEngine.params};
    // The caller's array may sit at any address: bytes only, never a typed access.
    auto* elements = reinterpret_cast<unsigned char*>(header.elements);
    // Elements are handled in order, so a parameter listed twice in a write ends up with its last
    // value. A read that fails partway leaves the values already delivered in the caller's array.
    for (uint32_t i = 0; i < header.count; ++i) {
        unsigned char* at = elements + size_t{i} * sizeof(SCONFIG);
        SCONFIG element{};
        if (!platform::guardedRead(&element, at, sizeof element))
            return failCall(ERR_NULL_PARAMETER, "Missing SCONFIG_LIST");
        switch (supportOf(element.Parameter, channel.protocolId)) {
            case Support::Unsupported:
                traceEvent(write ? "SET_CONFIG_UNSUPPORTED" : "GET_CONFIG_UNSUPPORTED", element.Parameter,
                           write ? element.Value : 0, channel.protocolId);
                return failCall(ERR_NOT_SUPPORTED, "Configuration parameter is unsupported for this protocol");
            case Support::OtherExtension:
                return failCall(ERR_NOT_SUPPORTED, "Parameter belongs to another FD extension");
            case Support::Supported: break;
        }
        if (write) {
            if (const uint32_t s = stageValue(channel, w, element.Parameter, element.Value); s != STATUS_NOERROR)
                return s;
        } else {
            element.Value = readValue(w, element.Parameter);
            // Only the Value field goes back; the caller's Parameter is not rewritten.
            if (!platform::guardedWrite(at + offsetof(SCONFIG, Value), &element.Value, sizeof element.Value))
                return failCall(ERR_NULL_PARAMETER, "Missing SCONFIG_LIST");
        }
        traceEvent(write ? "SET_CONFIG" : "GET_CONFIG", element.Parameter, element.Value, 0);
    }
    if (!write) return STATUS_NOERROR;

    // An ISO-TP channel must be idle for each write, even an empty list, because the commit
    // replaces its engine's parameters as a whole. Other channels need this only when the adapter
    // is to be programmed, so LOOPBACK alone passes during traffic.
    if (w.needsApplying || channel.isIsoTp()) {
        if (trafficPending(channel))
            return failCall(ERR_CHANNEL_IN_USE, "Stop pending traffic before reconfiguring");
    }
    if (w.needsApplying) {
        const bool fixedPins = channel.protocolId == CAN || channel.protocolId == ISO15765;
        // Without fixed pins the bus is on only once pins are chosen and, for FD, a data rate is
        // set. Staging a data rate of 0 on an FD channel with pins 0x060E therefore takes it off
        // the bus.
        const bool busEnabled = fixedPins || !(w.pins == 0 || (channel.isFd() && w.dataBitRate == 0));
        // An unset data rate is replaced by the nominal one for this call only: 500000 and 0 go
        // out as 500000 and 500000, while the record keeps 0 and reads back as 0.
        const uint32_t s = applyCanConfiguration(channel, device, w.nominalBitRate,
                                                 w.dataBitRate != 0 ? w.dataBitRate : w.nominalBitRate,
                                                 w.termination != 0, busEnabled, w.samplePoint);
        if (s != STATUS_NOERROR) return s;
    }
    // Nominal rate, termination and sample point are not stored here; they left through
    // applyCanConfiguration above.
    channel.dataBitRate = w.dataBitRate;
    channel.j1962Pins = w.pins;
    channel.loopback = w.loopback;
    // The caller still holds the channel lock, so a thread that waits on the signal with that lock
    // resumes only after the ISO-TP parameters below are in place too.
    channel.signal.notify_all();
    channel.mainEngine.params = w.iso;
    return STATUS_NOERROR;
}

}  // namespace qvj
