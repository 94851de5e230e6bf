// A UDS tester over an ISO 15765 channel of any J2534 provider: one device,
// one channel, one flow-control filter for the ECU's address pair.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "j2534_library.h"

namespace qvj::client {

struct DiagnosticOptions {
    std::string device;  // empty: the saved selection
    uint32_t baud = 500000;
    bool extended = false;  // 0x18DA10F1 / 0x18DAF110 instead of 0x7E0 / 0x7E8
    bool fd = false;        // ISO15765_FD_PS with FD frames and bit rate switch
    uint32_t dataRate = 2000000;
    std::optional<uint32_t> blockSize;  // what our flow controls ask of the ECU
    std::optional<uint32_t> stMin;
    std::optional<uint32_t> txDataLength;  // FD frames we send
};

struct DiagnosticAnswer {
    std::vector<uint8_t> payload;  // without the identifier
    uint32_t pendingAnswers = 0;   // 7F xx 78 seen before it
    double sentMs = 0;             // request on the wire (write returned)
    double firstFrameMs = 0;       // first-frame indication of the answer, 0 if single
    double completeMs = 0;         // whole answer read
    uint32_t timestamp = 0;        // the answer's time stamp (adapter clock, microseconds)
    bool written = false;          // the request went out whole
    bool timedOut = false;         // the exchange failed for want of an answer
    bool interrupted = false;      // `cancelled` gave up the wait
};

class DiagnosticClient {
public:
    explicit DiagnosticClient(J2534Library& lib) : lib_(lib) {}
    ~DiagnosticClient();
    DiagnosticClient(const DiagnosticClient&) = delete;
    DiagnosticClient& operator=(const DiagnosticClient&) = delete;

    // Opens the device, connects and sets the filter; `error` says what failed.
    [[nodiscard]] bool start(const DiagnosticOptions& options, std::string& error);
    // Sends one request and waits for its final answer.
    [[nodiscard]] bool exchange(const std::vector<uint8_t>& request, uint32_t timeoutMs, DiagnosticAnswer& answer,
                                std::string& error);

    // Queues a request whose answer nobody waits for (TesterPresent 3E 80);
    // false when the provider refused it.
    bool sendOnly(const std::vector<uint8_t>& request);

    // Told what an exchange is doing, a few times a second while it waits;
    // an empty text when it is over.
    std::function<void(const std::string&)> progress;

    // How long one 0x78 (response pending) extends the wait: the server's P2*,
    // which its session answer tells.
    uint32_t pendingExtensionMs = 5000;

    // Asked while waiting for an answer; true gives up the wait (the exchange
    // fails with "interrupted", `DiagnosticAnswer::interrupted` set).
    std::function<bool()> cancelled;

    // How long writing the request may take when longer than the answer's
    // time-out (a long message at the ECU's STmin, or on a slow host).
    uint32_t writeTimeoutMs = 0;

    // Passes over answers to other services (a late answer to a request given
    // up) instead of taking them for this request's.
    bool onlyThisService = false;

    uint32_t requestId() const { return requestId_; }
    uint32_t responseId() const { return responseId_; }
    uint32_t protocol() const { return protocol_; }

private:
    bool check(const char* call, uint32_t status, std::string& error) const;
    bool configure(const DiagnosticOptions& options, std::string& error);
    bool message(const std::vector<uint8_t>& request, j2534::PASSTHRU_MSG& m, std::string& error) const;

    J2534Library& lib_;
    uint32_t device_ = 0;
    uint32_t channel_ = 0;
    uint32_t protocol_ = 0;
    uint32_t txFlags_ = 0;
    uint32_t requestId_ = 0;
    uint32_t responseId_ = 0;
};

// "62 F1 90 51 56 ..." for the console.
std::string hexBytes(const std::vector<uint8_t>& bytes, size_t max = 64);

// The largest UDS message a channel carries: 4095 bytes on classic ISO 15765,
// what a J2534 message holds (4124) on CAN FD.
uint32_t largestIsoTpMessage(bool fd);

}  // namespace qvj::client
