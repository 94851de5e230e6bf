/*
 * Carries UDS requests and answers over one ISO 15765 channel, leaving segmentation and flow
 * control to the J2534 provider. start must succeed before an exchange: it opens the device,
 * connects, applies the settings and sets the flow-control filter, and it fixes the identifiers
 * and transmit flags that later requests are built from. exchange writes a request, then reads
 * until a final answer, a time-out, a cancellation or a provider error. Provider failures there
 * and in start become text through check. The destructor releases whatever start managed to open.
 */
#include "diagnostic_client.h"

#include <algorithm>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "frames.h"

namespace qvj::client {
namespace {

using namespace j2534;

constexpr uint32_t kJ1962Pins = 0x8001;
// One pin per byte: 0x06 is pin 6 and 0x0E is pin 14.
constexpr uint32_t kPinsCanHighLow = 0x060E;  // pins 6 and 14
constexpr uint32_t kFdDataPhaseRate = 0x805C;
constexpr uint32_t kFdTxDataLength = 0x805D;
constexpr uint32_t kIsoBlockSize = 0x1E;
constexpr uint32_t kIsoStMin = 0x1F;

constexpr uint8_t kNegativeResponse = 0x7F;
constexpr uint8_t kResponsePending = 0x78;
// The largest length that fits the 12-bit field of a classic first frame, 0xFFF.
constexpr uint32_t kClassicLargest = 4095;
constexpr uint32_t kJ2534Largest = 4124;  // PASSTHRU_MSG's data less the identifier

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

DiagnosticClient::~DiagnosticClient() {
    // Channel before device, the reverse of opening. A zero handle means that step was not
    // reached, so a start that failed halfway is cleaned up here as well.
    if (channel_ != 0) (void)lib_.PassThruDisconnect(channel_);
    if (device_ != 0) (void)lib_.PassThruClose(device_);
}

bool DiagnosticClient::check(const char* call, uint32_t status, std::string& error) const {
    if (status == STATUS_NOERROR) return true;
    char code[16];
    std::snprintf(code, sizeof code, "0x%02X", status);
    // The provider's last error describes its most recent failure, so it is fetched here before
    // another call can replace it. On success error stays untouched.
    error = std::string(call) + " failed: " + statusName(status) + " (" + code + "): " + lib_.lastError();
    return false;
}

bool DiagnosticClient::start(const DiagnosticOptions& o, std::string& error) {
    // An empty name becomes a null pointer, with which the provider chooses the device itself.
    if (!check("PassThruOpen", lib_.PassThruOpen(o.device.empty() ? nullptr : o.device.c_str(), &device_), error))
        return false;
    protocol_ = o.fd ? ISO15765_FD_PS : ISO15765;
    if (!check("PassThruConnect",
               lib_.PassThruConnect(device_, protocol_, o.extended ? CAN_29BIT_ID : 0, o.baud, &channel_), error))
        return false;
    // The 29-bit pair holds target then source in its last two bytes, so request 10 F1 and answer
    // F1 10 mirror each other.
    requestId_ = o.extended ? 0x18DA10F1 : 0x7E0;
    responseId_ = o.extended ? 0x18DAF110 : 0x7E8;
    txFlags_ = ISO15765_FRAME_PAD | (o.extended ? CAN_29BIT_ID : 0) | (o.fd ? FD_FRAME | FD_BRS : 0);
    // Comes before the filter because on the FD channel this also selects the pins, which a
    // pin-switched protocol needs before it can be used.
    if (!configure(o, error)) return false;

    PASSTHRU_MSG mask{}, pattern{}, flowControl{};
    for (PASSTHRU_MSG* m : {&mask, &pattern, &flowControl}) {
        m->ProtocolID = protocol_;
        m->TxFlags = txFlags_ & ~(FD_FRAME | FD_BRS);
        // Four bytes, the identifier alone: the all-ones mask then compares every bit of it with
        // responseId_.
        m->DataSize = 4;
    }
    flowControl.TxFlags = txFlags_;  // our flow controls go out in the request's frame format
    setMessageId(mask, 0xFFFFFFFF);
    setMessageId(pattern, responseId_);
    setMessageId(flowControl, requestId_);
    // The filter's number is not kept, since disconnecting the channel removes the filter too.
    uint32_t filter = 0;
    return check("PassThruStartMsgFilter",
                 lib_.PassThruStartMsgFilter(channel_, FLOW_CONTROL_FILTER, &mask, &pattern, &flowControl, &filter),
                 error);
}

// Collects only what applies and sends it in one call. Optional values left unset are not sent, so
// the provider's own settings stay; a classic channel without any makes no call at all.
bool DiagnosticClient::configure(const DiagnosticOptions& o, std::string& error) {
    std::vector<SCONFIG> params;
    if (o.fd) {
        params.push_back({kFdDataPhaseRate, o.dataRate});
        params.push_back({kJ1962Pins, kPinsCanHighLow});
        if (o.txDataLength) params.push_back({kFdTxDataLength, *o.txDataLength});
    }
    if (o.blockSize) params.push_back({kIsoBlockSize, *o.blockSize});
    if (o.stMin) params.push_back({kIsoStMin, *o.stMin});
    if (params.empty()) return true;
    SCONFIG_LIST list{static_cast<uint32_t>(params.size()), params.data()};
    return check("PassThruIoctl(SET_CONFIG)", lib_.PassThruIoctl(channel_, SET_CONFIG, &list, nullptr), error);
}

bool DiagnosticClient::message(const std::vector<uint8_t>& request, PASSTHRU_MSG& m, std::string& error) const {
    // Four bytes of Data go to the identifier. A 3-byte request therefore has DataSize 7.
    if (request.empty() || request.size() > sizeof(PASSTHRU_MSG::Data) - 4) {
        error = "the request must have 1 to " + std::to_string(sizeof(PASSTHRU_MSG::Data) - 4) + " bytes";
        return false;
    }
    m = PASSTHRU_MSG{};
    m.ProtocolID = protocol_;
    m.TxFlags = txFlags_;
    setMessageId(m, requestId_);
    std::memcpy(m.Data + 4, request.data(), request.size());
    m.DataSize = static_cast<uint32_t>(4 + request.size());
    return true;
}

bool DiagnosticClient::sendOnly(const std::vector<uint8_t>& request) {
    PASSTHRU_MSG m;
    std::string error;
    uint32_t count = 1;
    // Time-out 0 queues the message without waiting for it to be sent.
    return message(request, m, error) && lib_.PassThruWriteMsgs(channel_, &m, &count, 0) == STATUS_NOERROR;
}

bool DiagnosticClient::exchange(const std::vector<uint8_t>& request, uint32_t timeoutMs, DiagnosticAnswer& answer,
                                std::string& error) {
    answer = DiagnosticAnswer{};
    PASSTHRU_MSG m;
    if (!message(request, m, error)) return false;

    // All times in the answer count from here, so completeMs includes sending the request.
    const auto start = Clock::now();
    uint32_t count = 1;
    const auto tell = [&](const std::string& what) {
        if (!progress) return;
        char elapsed[32];
        std::snprintf(elapsed, sizeof elapsed, " %.1f s", millisecondsSince(start) / 1000.0);
        progress(what + elapsed);
    };
    const std::string sending = "sending " + std::to_string(request.size()) + " bytes...";
    tell(sending);
    // The longer limit wins: with an answer time-out of 50 ms and writeTimeoutMs 2000, writing may
    // take 2000 ms.
    const bool written = check("PassThruWriteMsgs", lib_.PassThruWriteMsgs(channel_, &m, &count, std::max(timeoutMs, writeTimeoutMs)), error);
    if (progress) progress(std::string());
    if (!written) return false;
    answer.written = true;
    answer.sentMs = millisecondsSince(start);
    std::string phase = "waiting for the answer...";

    // Starts only after the write returned, so a long request does not use up the time for its
    // answer.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto now = Clock::now();
        // Tested on every pass, also after a message was passed over, so foreign traffic cannot
        // prolong the wait.
        if (now >= deadline) {
            char text[80];
            std::snprintf(text, sizeof text, "no answer from 0x%X within %u ms", responseId_, timeoutMs);
            error = text;
            answer.timedOut = true;
            if (progress) progress(std::string());
            return false;
        }
        if (cancelled && cancelled()) {
            error = "interrupted while waiting for the answer";
            answer.interrupted = true;
            if (progress) progress(std::string());
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        PASSTHRU_MSG in{};
        count = 1;
        tell(phase);
        // left is rounded down, and the added 1 keeps the last fraction of a millisecond from
        // becoming a zero wait that spins. With a hook set the wait is capped at 200 ms so that
        // the hook gets its turn: 1500 ms left gives 200, otherwise 1501.
        const uint32_t wait = progress || cancelled ? std::min<uint32_t>(static_cast<uint32_t>(left) + 1, 200)
                                       : static_cast<uint32_t>(left) + 1;
        const uint32_t status = lib_.PassThruReadMsgs(channel_, &in, &count, wait);
        if (status == ERR_BUFFER_EMPTY || status == ERR_TIMEOUT) continue;
        if (!check("PassThruReadMsgs", status, error)) {
            if (progress) progress(std::string());
            return false;
        }
        // Skips transmit echoes and other senders. The size test stands before messageId because
        // the identifier takes four bytes.
        if (count == 0 || (in.RxStatus & TX_MSG_TYPE) != 0 || in.DataSize < 4 || messageId(in) != responseId_)
            continue;
        // Only announces a segmented answer; the assembled message comes in a later read.
        if (in.RxStatus & ISO15765_FIRST_FRAME) {
            answer.firstFrameMs = millisecondsSince(start);
            phase = "receiving a multi-frame answer...";
            continue;
        }
        // No payload behind the identifier; the tests below rely on payload[0] existing.
        if (in.DataSize == 4) continue;
        std::vector<uint8_t> payload(in.Data + 4, in.Data + in.DataSize);
        // For request 22 F1 90 this matches 7F 22 78. The deadline is set anew from now, not added
        // to, and each further pending answer does so again.
        if (payload.size() == 3 && payload[0] == kNegativeResponse && payload[1] == request[0] &&
            payload[2] == kResponsePending) {
            ++answer.pendingAnswers;
            deadline = Clock::now() + std::chrono::milliseconds(pendingExtensionMs);
            continue;
        }
        // For service 0x22 only 62 or 7F 22 passes. The cast keeps the sum within a byte, as the
        // payload holds it.
        if (onlyThisService && payload[0] != uint8_t(request[0] + 0x40) &&
            !(payload[0] == kNegativeResponse && payload.size() >= 2 && payload[1] == request[0]))
            continue;
        answer.payload = std::move(payload);
        answer.completeMs = millisecondsSince(start);
        answer.timestamp = in.Timestamp;
        if (progress) progress(std::string());
        return true;
    }
}

// Prints at most max bytes, then the full count: 100 bytes with max 64 end in " ... (100 bytes)".
// The buffer just fits a space, two digits and the terminator.
std::string hexBytes(const std::vector<uint8_t>& bytes, size_t max) {
    std::string out;
    char b[4];
    for (size_t i = 0; i < bytes.size() && i < max; ++i) {
        std::snprintf(b, sizeof b, i == 0 ? "%02X" : " %02X", bytes[i]);
        out += b;
    }
    if (bytes.size() > max) out += " ... (" + std::to_string(bytes.size()) + " bytes)";
    return out;
}

uint32_t largestIsoTpMessage(bool fd) { return fd ? kJ2534Largest : kClassicLargest; }

}  // namespace qvj::client
