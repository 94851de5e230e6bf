/*
 * Carries one command's conversation with the provider, from opening a device to closing it again.
 * The calls build on each other: open fills device_, connect uses that to fill channel_ and notes
 * protocol_, flags_ and baud_, and the configuration, filter, message and traffic methods then
 * work from those fields. Failed statuses go through check, which prints them and sets failed_,
 * and that flag decides the command's exit code. The destructor releases whatever was obtained,
 * even when a later step failed.
 */
#include "session.h"

#include <cstdio>
#include <cstring>

#include "data_rate.h"
#include "explanations.h"
#include "ports.h"

namespace qvj::client {

using namespace j2534;

Session::~Session() {
    // The channel lives on the device, so it is closed first. Zero means the handle was never
    // obtained.
    if (channel_ != 0) (void)lib_.PassThruDisconnect(channel_);
    if (device_ != 0) (void)lib_.PassThruClose(device_);
}

bool Session::open(const Options& o) {
    // Before the open: listing the ports binds and releases QVAPI, which must
    // not happen while this process has a device of it open.
    portUid_ = portOpenedBy(o);
    // Uses portUid_, so it has to come after the port lookup; preparePins sends the rate found
    // here.
    dataRate_ = dataPhaseRateFor(o, portUid_);
    if (!check("PassThruOpen", lib_.PassThruOpen(o.deviceGiven ? o.device.c_str() : nullptr, &device_))) {
        explainOpenFailure(o, lib_);
        return false;
    }
    return true;
}

bool Session::connect(uint32_t protocol, uint32_t flags, uint32_t baud) {
    // Noted before the call: the explanations below need baud_, and preparePins, the filters and
    // message() choose by protocol_ and flags_.
    protocol_ = protocol;
    flags_ = flags;
    baud_ = baud;
    if (check("PassThruConnect", lib_.PassThruConnect(device_, protocol, flags, baud, &channel_))) return true;
    // The bit rate explanation is a fallback, given only when explainConnectFailure returns false.
    if (!explainConnectFailure(portUid_, baud_, lib_)) explainBitRateFailure(baud_, 0, lib_);
    return false;
}

bool Session::preparePins() {
    std::vector<SCONFIG> params;
    // CAN_FD_PS gets both parameters in one SET_CONFIG, GM_CAN_FD only the second, and CAN or
    // ISO15765 none, which counts as success without a call.
    if (protocol_ == CAN_FD_PS || protocol_ == ISO15765_FD_PS) params.push_back({0x805C, dataRate_});
    if (protocol_ != CAN && protocol_ != ISO15765) params.push_back({0x8001, 0x060E});
    return params.empty() || setConfig(params);
}

bool Session::setConfig(std::vector<SCONFIG> params) {
    // The list merely points into params, so params must stay alive and unchanged in size until
    // the ioctl returns.
    SCONFIG_LIST list{static_cast<uint32_t>(params.size()), params.data()};
    if (check("PassThruIoctl(SET_CONFIG)", lib_.PassThruIoctl(channel_, SET_CONFIG, &list, nullptr))) return true;
    for (const SCONFIG& p : params)
        if (p.Parameter == 0x805C) explainDataRateFailure(p.Value, baud_, lib_);
    explainConnectFailure(portUid_, baud_, lib_);
    return false;
}

bool Session::passAll() {
    // An ISO 15765 channel receives only what a flow-control filter names:
    // the usual diagnostic pair, the tester's flow control going to the ECU.
    if (isIsoTpProtocol(protocol_)) {
        const bool extended = (flags_ & CAN_29BIT_ID) != 0;
        PASSTHRU_MSG mask{}, pattern{}, flowControl{};
        for (PASSTHRU_MSG* m : {&mask, &pattern, &flowControl}) {
            m->ProtocolID = protocol_;
            m->TxFlags = ISO15765_FRAME_PAD | (extended ? CAN_29BIT_ID : 0);
            m->DataSize = 4;
        }
        // All bits are compared, so a single identifier passes: 0x7E8 with flow control to 0x7E0,
        // or in the 29-bit case 0x18DAF110 with 0x18DA10F1.
        setMessageId(mask, 0xFFFFFFFF);
        setMessageId(pattern, extended ? 0x18DAF110 : 0x7E8);
        setMessageId(flowControl, extended ? 0x18DA10F1 : 0x7E0);
        std::fprintf(stderr, "j2534: receiving ISO 15765 messages from %X, flow control to %X (--29: the 29-bit "
                             "pair)\n", messageId(pattern), messageId(flowControl));
        uint32_t id = 0;
        return check("PassThruStartMsgFilter", lib_.PassThruStartMsgFilter(channel_, FLOW_CONTROL_FILTER, &mask,
                                                                           &pattern, &flowControl, &id));
    }
    // A mask of zero data bytes compares no identifier bits, so each filter passes everything of
    // its identifier length; hence one round for 11-bit and one for 29-bit identifiers.
    for (uint32_t flags : {0u, CAN_29BIT_ID}) {
        PASSTHRU_MSG mask{};
        mask.ProtocolID = protocol_;
        mask.TxFlags = flags;
        mask.DataSize = 4;
        PASSTHRU_MSG pattern = mask;
        uint32_t id = 0;
        if (!check("PassThruStartMsgFilter",
                   lib_.PassThruStartMsgFilter(channel_, PASS_FILTER, &mask, &pattern, nullptr, &id)))
            return false;
    }
    return true;
}

bool Session::passOnly(uint32_t identifier) {
    PASSTHRU_MSG mask{};
    mask.ProtocolID = protocol_;
    mask.DataSize = 4;
    PASSTHRU_MSG pattern = mask;
    // The identifier fills the first four data bytes, highest first, so an 11-bit one sits in
    // bytes 2 and 3: 0x7E8 becomes 07 E8, compared under 07 FF.
    mask.Data[2] = 0x07, mask.Data[3] = 0xFF;
    pattern.Data[2] = uint8_t(identifier >> 8), pattern.Data[3] = uint8_t(identifier);
    uint32_t id = 0;
    return check("PassThruStartMsgFilter",
                 lib_.PassThruStartMsgFilter(channel_, PASS_FILTER, &mask, &pattern, nullptr, &id));
}

PASSTHRU_MSG Session::message(const FrameSpec& f, const Options& o) const {
    PASSTHRU_MSG m{};
    m.ProtocolID = protocol_;
    // The GM protocols have FD flag bits of their own. The bit rate switch is asked for only
    // together with FD.
    const bool gm = protocol_ == GM_CAN_FD || protocol_ == GM_ISO15765_FD;
    m.TxFlags = (f.extended || o.extended ? CAN_29BIT_ID : 0) | (o.fd ? (gm ? GM_FD_FRAME : FD_FRAME) : 0) |
                (o.fd && o.brs ? (gm ? GM_FD_BRS : FD_BRS) : 0);
    setMessageId(m, f.id);
    std::memcpy(m.Data + 4, f.data.data(), f.data.size());
    // DataSize counts the four identifier bytes too: a frame with 8 data bytes gives 12.
    m.DataSize = static_cast<uint32_t>(4 + f.data.size());
    return m;
}

bool Session::send(const PASSTHRU_MSG& m, uint32_t timeout) {
    uint32_t n = 1;
    return check("PassThruWriteMsgs", lib_.PassThruWriteMsgs(channel_, &m, &n, timeout));
}

std::vector<PASSTHRU_MSG> Session::receive(uint32_t max, uint32_t timeout) {
    std::vector<PASSTHRU_MSG> out(max);
    uint32_t n = max;
    const uint32_t s = lib_.PassThruReadMsgs(channel_, out.data(), &n, timeout);
    // Running out of messages or time is a normal end of a read, so it must not set failed_, which
    // would stop the loops that poll here.
    if (s != STATUS_NOERROR && s != ERR_BUFFER_EMPTY && s != ERR_TIMEOUT) (void)check("PassThruReadMsgs", s);
    // The provider has replaced n with the number it delivered; the unused tail is cut off, also
    // after a time-out with only some messages read.
    out.resize(n);
    return out;
}

bool Session::check(const char* call, uint32_t status) {
    if (status == STATUS_NOERROR) return true;
    std::fprintf(stderr, "j2534: %s failed: %s (0x%02X): %s\n", call, statusName(status), status,
                 lib_.lastError().c_str());
    // Stays set for the rest of the session: later successful calls do not clear it.
    failed_ = true;
    return false;
}

bool loadProvider(const Options& o, J2534Library& lib) {
    std::string error;
    if (!lib.load(o.provider, error, o.bridge)) {
        std::fprintf(stderr, "j2534: %s\n", error.c_str());
        return false;
    }
    return true;
}

// CAN_ID_BOTH is set in either case, so the channel takes both identifier lengths; passAll later
// reads CAN_29BIT_ID back to pick its pair.
uint32_t flagsFor(const Options& o) { return o.extended ? CAN_29BIT_ID | CAN_ID_BOTH : CAN_ID_BOTH; }

}  // namespace qvj::client
