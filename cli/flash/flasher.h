// Reprogramming an ECU over UDS: the usual sequence of a flash tool, each
// step switchable, with the time and the wire's share of every step.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "diagnostic_client.h"
#include "image_file.h"
#include "security_key.h"
#include "wire_ideal.h"

namespace qvj::client {

enum class FlashStep {
    ExtendedSession,    // 10 03
    DtcSettingOff,      // 85 02
    CommunicationOff,   // 28 03 01
    ProgrammingSession, // 10 02
    SecurityAccess,     // 27 level, 27 level+1
    Erase,              // 31 01 FF00 44 address length, per segment
    RequestDownload,    // 34 00 44 address length, per segment
    TransferData,       // 36 counter data...
    TransferExit,       // 37
    CheckMemory,        // 31 01 0202 CRC-32, per segment
    CheckDependencies,  // 31 01 FF01
    EcuReset,           // 11 01
};
inline constexpr size_t kFlashSteps = 12;

// "extended session" and the like, for messages and the summary.
const char* flashStepTitle(FlashStep step);

// The names --skip takes: every step by itself, "download" for 34/36/37 together.
struct SkipName {
    const char* name;
    std::vector<FlashStep> steps;
};
const std::vector<SkipName>& skipNames();
// "dtc,comm" into the steps it leaves out; false with `why` naming the unknown one.
bool parseSkip(const std::string& text, std::array<bool, kFlashSteps>& skip, std::string& why);

struct FlashPlan {
    std::array<bool, kFlashSteps> skip{};
    uint8_t securityLevel = 0x01;
    std::optional<KeySource> key;  // needed unless security access is skipped
    uint32_t keyTimeoutMs = 60000; // how long a key program may take
    uint32_t timeoutMs = 1000;     // for an answer (0x78 extends it by the ECU's P2*)
    uint32_t transferRetries = 2;  // a TransferData left without answer is sent again, same counter
};

struct StepFigures {
    uint32_t requests = 0;
    uint32_t pending = 0;  // 0x78 answers
    uint32_t busy = 0;     // 0x21 answers, each followed by the request again
    uint32_t retries = 0;
    double ms = 0;
    double wireMs = 0;  // the wire's own time for its requests and answers
};

struct FlashProgress {
    uint64_t done = 0, total = 0;  // bytes of the image
    double transferMs = 0;         // 34/36/37 so far
    double transferWireMs = 0;
};

struct FlashFailure {
    FlashStep step = FlashStep::ExtendedSession;
    std::optional<uint8_t> negativeCode;  // the ECU's NRC
    bool interrupted = false;
    std::string text;  // what happened, for the user
};

class Flasher {
  public:
    Flasher(DiagnosticClient& client, const BusShape& bus, uint32_t txDl, uint32_t largestMessage)
        : client_(client), bus_(bus), txDl_(txDl), largestMessage_(largestMessage) {}

    // Runs the plan on `image`; false with `failure` set at the first fault.
    bool run(const Image& image, const FlashPlan& plan, FlashFailure& failure);
    // After an interruption: ECUReset, so the ECU leaves its programming
    // session at once rather than after its S3 time. False when it refused.
    bool resetAfterInterrupt(std::string& what);

    std::function<void(const FlashProgress&)> onBlock;  // after each TransferData
    // After each accepted request but TransferData (those come to onBlock).
    std::function<void(FlashStep, const std::vector<uint8_t>& request, const std::vector<uint8_t>& answer)> onStep;
    std::function<bool()> stop;                         // asked before each request
    // What the flash waits for besides an answer (a busy ECU, the key
    // program), a few times a second; an empty text when that is over.
    std::function<void(const std::string&)> onWait;

    const std::array<StepFigures, kFlashSteps>& steps() const { return steps_; }
    double totalMs() const { return totalMs_; }
    double keyMs() const { return keyMs_; }
    uint32_t blockLength() const { return blockLength_; }  // what the ECU allowed (SID and counter included)
    uint32_t blocks() const { return blocks_; }  // TransferData the ECU answered
    uint64_t bytesDone() const { return progress_.done; }
    // TransferData that went out, answered or not (a retransmission counts
    // once), and their data bytes.
    uint32_t blocksSent() const { return blocksSent_; }
    uint64_t bytesSent() const { return bytesSent_; }
    // The data bytes of the last block when it went out and no answer came.
    uint64_t bytesUnanswered() const { return bytesUnanswered_; }
    double downloadMs() const { return progress_.transferMs; }  // 34/36/37
    // The share of the wire's own time for all but the erase (and the key
    // program), and for the download (34/36/37) alone.
    double shareOfWire() const;
    double downloadShareOfWire() const;

  private:
    bool request(FlashStep step, std::vector<uint8_t> request, std::vector<uint8_t>& answer, FlashFailure& failure,
                 uint32_t retries = 0);
    bool session(FlashStep step, uint8_t type, FlashFailure& failure);
    bool securityAccess(const FlashPlan& plan, FlashFailure& failure);
    bool routine(FlashStep step, std::vector<uint8_t> request, FlashFailure& failure);
    bool download(const Segment& segment, const FlashPlan& plan, FlashFailure& failure);
    StepFigures& figures(FlashStep step) { return steps_[size_t(step)]; }
    uint32_t writeLimitMs(size_t bytes) const;
    bool pause(uint32_t ms);

    DiagnosticClient& client_;
    BusShape bus_;
    uint32_t txDl_;
    uint32_t largestMessage_;
    uint32_t timeoutMs_ = 1000;
    std::array<StepFigures, kFlashSteps> steps_{};
    FlashProgress progress_;
    double totalMs_ = 0, keyMs_ = 0;
    uint32_t blockLength_ = 0, blocks_ = 0, blocksSent_ = 0;
    uint64_t bytesSent_ = 0, bytesUnanswered_ = 0;
    bool lastWritten_ = false;  // the last request() put its request on the bus
};

}  // namespace qvj::client
