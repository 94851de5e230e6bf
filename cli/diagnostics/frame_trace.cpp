/*
 * Opens a second, raw CAN channel beside the tester's ISO 15765 channel and later prints the
 * frames it received, with times counted from the first and the transport header in words. start
 * has to succeed before the exchange begins, since print shows nothing without a channel and reads
 * only what arrived since. The device, channel and port are stored together once a candidate is
 * fully set up, and the destructor releases them.
 */
#include "frame_trace.h"

#include <cstdio>

#include "data_rate.h"
#include "diagnostic_client.h"
#include "frames.h"

namespace qvj::client {

using namespace j2534;

namespace {

constexpr uint32_t kQuietMs = 100;  // longer than any gap inside one exchange at its end

}  // namespace

// 0 marks a handle that was not opened. The channel goes before the device it belongs to, and the
// library must outlive this object.
FrameTrace::~FrameTrace() {
    if (channel_ != 0) (void)lib_.PassThruDisconnect(channel_);
    if (device_ != 0) (void)lib_.PassThruClose(device_);
}

// After several failures `why` names the last candidate tried; with an empty list it keeps the
// caller's text.
bool FrameTrace::start(const Options& o, const std::vector<std::string>& candidates, bool fd, std::string& why) {
    for (const std::string& uid : candidates) {
        uint32_t device = 0;
        if (lib_.PassThruOpen(uid.c_str(), &device) != STATUS_NOERROR) {
            why = uid + ": " + lib_.lastError();
            continue;
        }
        const uint32_t protocol = fd ? CAN_FD_PS : CAN;
        uint32_t channel = 0;
        bool ready = lib_.PassThruConnect(device, protocol, CAN_ID_BOTH, o.baud, &channel) == STATUS_NOERROR;
        if (ready && fd) {
            SCONFIG params[] = {{0x805C, dataPhaseRateFor(o, uid)}, {0x8001, 0x060E}};
            SCONFIG_LIST list{2, params};
            ready = lib_.PassThruIoctl(channel, SET_CONFIG, &list, nullptr) == STATUS_NOERROR;
        }
        // A J2534 channel delivers nothing until a pass filter is set. The zero mask over the four
        // ID bytes matches any ID, once for 11-bit and once for 29-bit frames. `ready &&` skips
        // the calls after a failure, so lastError() still tells of the first one.
        for (uint32_t flags : {0u, CAN_29BIT_ID}) {
            PASSTHRU_MSG mask{};
            mask.ProtocolID = protocol;
            mask.TxFlags = flags;
            mask.DataSize = 4;
            PASSTHRU_MSG pattern = mask;
            uint32_t id = 0;
            ready = ready && lib_.PassThruStartMsgFilter(channel, PASS_FILTER, &mask, &pattern, nullptr, &id) ==
                                 STATUS_NOERROR;
        }
        if (!ready) {
            // Fetched before the cleanup calls, which may replace the last error.
            why = uid + ": " + lib_.lastError();
            if (channel != 0) (void)lib_.PassThruDisconnect(channel);
            (void)lib_.PassThruClose(device);
            continue;
        }
        device_ = device;
        channel_ = channel;
        port_ = uid;
        return true;
    }
    return false;
}

void FrameTrace::print(uint32_t requestId, uint32_t responseId) {
    if (channel_ == 0) return;
    std::vector<PASSTHRU_MSG> frames;
    // Each frame restarts the quiet time, so the loop ends after 100 ms without one, or on a read
    // error.
    for (;;) {
        PASSTHRU_MSG m{};
        uint32_t n = 1;
        if (lib_.PassThruReadMsgs(channel_, &m, &n, kQuietMs) != STATUS_NOERROR || n == 0) break;
        // Drops this port's own transmit indications. The first four bytes are the ID, so a
        // shorter message would make the data range below run backwards.
        if ((m.RxStatus & TX_MSG_TYPE) == 0 && m.DataSize >= 4) frames.push_back(m);
    }
    std::printf("frames on the bus, seen from %s (time from the first, adapter time stamps):\n", port_.c_str());
    if (frames.empty()) std::printf("  none\n");
    for (const PASSTHRU_MSG& m : frames) {
        const uint32_t id = messageId(m) & 0x1FFFFFFF;
        const std::vector<uint8_t> data(m.Data + 4, m.Data + m.DataSize);
        const char* arrow = id == requestId ? "->" : id == responseId ? "<-" : "  ";
        // The unsigned subtraction survives a wrap of the 32-bit microsecond stamp: from
        // 0xFFFFFF00 to 0x000002E8 is 1000, printed as 1.000 ms.
        std::printf("  %9.3f ms  %*X %s %-24s %s%s\n", static_cast<uint32_t>(m.Timestamp - frames.front().Timestamp) / 1000.0,
                    (m.RxStatus & CAN_29BIT_ID) ? 8 : 3, id, arrow, hexBytes(data, 8).c_str(),
                    (m.RxStatus & (FD_FRAME | GM_FD_FRAME)) ? "FD " : "", describeIsoTpFrame(data).c_str());
    }
}

std::string describeIsoTpFrame(const std::vector<uint8_t>& d) {
    if (d.empty()) return "empty";
    char text[96];
    switch (d[0] >> 4) {
        case 0:
            // A zero low nibble is the CAN FD escape, with the length in the next byte: 00 14 is
            // 20 bytes, while 03 22 F1 90 is 3.
            if ((d[0] & 0x0F) == 0 && d.size() > 1)
                std::snprintf(text, sizeof text, "single frame, %u bytes", d[1]);
            else
                std::snprintf(text, sizeof text, "single frame, %u bytes", d[0] & 0x0F);
            break;
        case 1: {
            // Twelve bits of length: 1F FF gives 4095. Zero there means a 32-bit length follows:
            // 10 00 00 00 20 00 gives 8192.
            uint32_t length = (d[0] & 0x0Fu) << 8 | (d.size() > 1 ? d[1] : 0);
            if (length == 0 && d.size() >= 6) length = uint32_t(d[2]) << 24 | uint32_t(d[3]) << 16 | uint32_t(d[4]) << 8 | d[5];
            std::snprintf(text, sizeof text, "first frame, %u bytes", length);
            break;
        }
        case 2:
            std::snprintf(text, sizeof text, "consecutive frame %u", d[0] & 0x0F);
            break;
        case 3: {
            static const char* const kStatus[] = {"continue", "wait", "overflow"};
            const unsigned status = d[0] & 0x0F;
            // Status values from 3 up have no entry in kStatus, so they are caught before
            // indexing. Bytes the frame lacks print as 0.
            std::snprintf(text, sizeof text, "flow control %s, BS %u, STmin 0x%02X",
                          status < 3 ? kStatus[status] : "(reserved)", d.size() > 1 ? d[1] : 0,
                          d.size() > 2 ? d[2] : 0);
            break;
        }
        default:
            std::snprintf(text, sizeof text, "not ISO 15765");
    }
    return text;
}

}  // namespace qvj::client
