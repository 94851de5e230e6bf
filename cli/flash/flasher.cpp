/*
 * Takes an ECU through a UDS reprogramming sequence and measures how much of the time the bus
 * itself needed. Flasher::run goes through the plan's steps in a fixed order and ends at the first
 * failure. The steps all reach the ECU through request(), which repeats on silence or a busy
 * answer, sorts the answer into accepted or refused and adds the time to steps_; session(),
 * securityAccess(), routine() and download() build the bytes and read what else the answer says.
 * The client is shared state: request() sets its write limit, session() its wait after a 0x78.
 * totalMs_ is set when run() returns, so the totals are read after that.
 */
#include "flasher.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "uds_names.h"

namespace qvj::client {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kNegativeResponse = 0x7F;
constexpr uint8_t kPositiveOffset = 0x40;
constexpr uint8_t kAddressAndLengthFormat = 0x44;  // 4-byte address, 4-byte length
// The ECU may still be resetting from an earlier run (it is silent then): the
// first request is asked this many times before giving up.
constexpr uint32_t kFirstRequestTries = 3;
// What is added to the ECU's P2* for the host's and the adapter's delays.
constexpr uint32_t kPendingMarginMs = 500;
constexpr uint32_t kResetAfterInterruptMs = 500;
// The ECU's flow control goes to the provider, not to us: writing a request
// may take what any flow control can ask, the longest STmin (127 ms) before
// each consecutive frame and the longest wait (N_Bs) for the first flow
// control. An ECU that stops sending flow control is caught by the
// provider's own N_Bs long before.
constexpr uint32_t kLongestStMinMs = 127;
constexpr uint32_t kFlowControlWaitMs = 1000;
// 0x21 busyRepeatRequest (an ECU still erasing for a tester that gave up,
// say): the request goes again after a pause, for this long at most.
constexpr uint8_t kBusyRepeat = 0x21;
constexpr uint32_t kBusyPauseMs = 200;
// With a pause of 200 ms between tries this allows about 150 repeats at most.
constexpr uint32_t kBusyRepeatForMs = 30000;
// TesterPresent with no answer wanted keeps the session while the key program
// runs; ECUs leave it after S3, typically 5 s.
constexpr auto kTesterPresentEvery = std::chrono::seconds(2);

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void putWord(std::vector<uint8_t>& out, uint32_t value) {
    // Most significant byte first, as UDS wants addresses and lengths: 0x08004000 becomes 08 00 40
    // 00.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(value >> shift));
}

std::string hexByte(uint8_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

// 7F <service> 21: ask again later.
bool busyAnswer(const std::vector<uint8_t>& answer, uint8_t service) {
    // The size is tested first, so a short answer is never indexed past its end.
    return answer.size() >= 3 && answer[0] == kNegativeResponse && answer[1] == service && answer[2] == kBusyRepeat;
}

std::string busyText(const char* step, double busyMs) {
    char text[160];
    std::snprintf(text, sizeof text, "%s: the ECU is busy (0x21 busyRepeatRequest), asking again: %.1f s of up to %u s",
                  step, busyMs / 1000, kBusyRepeatForMs / 1000);
    return text;
}

// A request as messages show it; a key is shown by its length only.
std::string shown(FlashStep step, const std::vector<uint8_t>& req) {
    // In service 0x27 an even second byte sends a key and an odd one asks for a seed, so 27 02
    // with four key bytes is shown as its first two bytes and "(key, 4 bytes)".
    if (step == FlashStep::SecurityAccess && req.size() > 2 && req[1] % 2 == 0)
        return hexBytes({req[0], req[1]}) + " (key, " + std::to_string(req.size() - 2) + " bytes)";
    return hexBytes(req, step == FlashStep::TransferData ? 6 : 16);
}

}  // namespace

const char* flashStepTitle(FlashStep step) {
    // The order must follow FlashStep, whose value is the index. With kFlashSteps raised and no
    // title added, the last entry would be a null pointer, which the callers put into a
    // std::string.
    static const char* const kTitles[kFlashSteps] = {
        "extended session",     "DTC setting off", "communication control", "programming session",
        "security access",      "erase",           "request download",      "transfer data",
        "request transfer exit", "check memory",   "check dependencies",    "ECU reset"};
    return kTitles[size_t(step)];
}

const std::vector<SkipName>& skipNames() {
    // "download" names three steps because download() sends 34, 36 and 37 as one unit. The order
    // here is also the order in which parseSkip lists the names in its error text.
    static const std::vector<SkipName> kNames = {
        {"extended", {FlashStep::ExtendedSession}},
        {"dtc", {FlashStep::DtcSettingOff}},
        {"comm", {FlashStep::CommunicationOff}},
        {"programming", {FlashStep::ProgrammingSession}},
        {"security", {FlashStep::SecurityAccess}},
        {"erase", {FlashStep::Erase}},
        {"download", {FlashStep::RequestDownload, FlashStep::TransferData, FlashStep::TransferExit}},
        {"check", {FlashStep::CheckMemory}},
        {"dependencies", {FlashStep::CheckDependencies}},
        {"reset", {FlashStep::EcuReset}},
    };
    return kNames;
}

bool parseSkip(const std::string& text, std::array<bool, kFlashSteps>& skip, std::string& why) {
    size_t from = 0;
    // The comparison includes the end, so an empty name is looked up and refused as well: "" fails
    // at once and "dtc," fails at its second, empty name. After the last name, from is size + 1
    // and the loop ends.
    while (from <= text.size()) {
        const size_t comma = std::min(text.find(',', from), text.size());
        const std::string name = text.substr(from, comma - from);
        const auto& names = skipNames();
        const auto it = std::find_if(names.begin(), names.end(), [&](const SkipName& n) { return name == n.name; });
        if (it == names.end()) {
            why = "--skip: unknown step \"" + name + "\"; the steps are";
            for (const SkipName& n : names) why += std::string(" ") + n.name;
            return false;
        }
        // Flags are only ever set, so a name given twice does no harm. With "dtc,foo" the flag for
        // dtc is already set when foo makes the call return false.
        for (const FlashStep s : it->steps) skip[size_t(s)] = true;
        from = comma + 1;
    }
    return true;
}

// The erase is left out on both sides, since its time is the ECU's own work, and the key program's
// time is taken from the total. With 10000 ms in all, 4000 for the erase, 1000 for the key and
// 3500 of wire time, the share is 3500 / 5000 = 0.7. Before a run has set totalMs_ the result is
// 0.
double Flasher::shareOfWire() const {
    double ms = 0, wire = 0;
    for (size_t i = 0; i < kFlashSteps; ++i)
        if (FlashStep(i) != FlashStep::Erase) wire += steps_[i].wireMs;
    ms = totalMs_ - steps_[size_t(FlashStep::Erase)].ms - keyMs_;
    return ms > 0 ? wire / ms : 0;
}

double Flasher::downloadShareOfWire() const { return progress_.transferMs > 0 ? progress_.transferWireMs / progress_.transferMs : 0; }

bool Flasher::pause(uint32_t ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) {
        if (stop && stop()) return false;
        // Slices of 50 ms at most let a stop be noticed soon. If the end passes between the two
        // clock readings, the negative duration makes sleep_for return at once.
        std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(50)));
    }
    return true;
}

uint32_t Flasher::writeLimitMs(size_t bytes) const {
    const std::vector<uint32_t> frames = isoTpFrameLengths(uint32_t(bytes), txDl_);
    const double wireMs = double(framesWireNs(frames, bus_)) / 1e6;
    const uint32_t consecutive = frames.empty() ? 0 : uint32_t(frames.size() - 1);
    // Only a message of several frames meets flow control. For example, 11 frames with 4 ms on the
    // wire and a timeout of 1000 ms give 4 + 10 * 127 + 1000 + 1000 = 3274 ms; a single frame gets
    // its wire time and the timeout alone.
    return uint32_t(wireMs) + consecutive * kLongestStMinMs + (consecutive > 0 ? kFlowControlWaitMs : 0) + timeoutMs_;
}

// Returns true only for a positive answer that fits the request. On a refusal `answer` holds the
// negative answer; when the exchange itself fails it keeps what the caller had in it. `retries`
// counts repeats after the first try, and only for silence.
bool Flasher::request(FlashStep step, std::vector<uint8_t> req, std::vector<uint8_t>& answer, FlashFailure& failure,
                      uint32_t retries) {
    StepFigures& f = figures(step);
    lastWritten_ = false;
    client_.writeTimeoutMs = writeLimitMs(req.size());
    std::optional<Clock::time_point> busySince;
    // Called on each way out of the loop, so that a busy text handed to onWait is followed by the
    // empty one that ends it.
    const auto busyOver = [&] {
        if (busySince && onWait) onWait(std::string());
    };
    // The header has no increment on purpose: attempt grows only when an answer timed out, so busy
    // repeats do not use up the retries.
    for (uint32_t attempt = 0;;) {
        if (stop && stop()) {
            busyOver();
            failure = {step, std::nullopt, true, std::string("interrupted before ") + flashStepTitle(step)};
            return false;
        }
        DiagnosticAnswer a;
        std::string error;
        const auto start = Clock::now();
        // The answer to a block that went out is awaited after Ctrl-C too: it
        // tells whether the ECU holds the block.
        const auto cancelled = client_.cancelled;
        if (step == FlashStep::TransferData) client_.cancelled = nullptr;
        const bool ok = client_.exchange(req, timeoutMs_, a, error);
        // Put back before the result is looked at, so no path below leaves the client without its
        // cancel check.
        client_.cancelled = cancelled;
        // Failed attempts count too. The pauses between busy repeats do not; they appear in
        // totalMs_ only.
        f.ms += msSince(start);
        ++f.requests;
        f.pending += a.pendingAnswers;
        // Gathered over all attempts: one that reached the bus is enough, and a block sent three
        // times still counts as one in download().
        lastWritten_ = lastWritten_ || a.written;
        if (!ok) {
            // Only silence is worth a repeat; a failed write or an interruption ends the request.
            // With retries at 2 the request goes out three times at most.
            if (a.timedOut && attempt < retries) {
                ++f.retries;
                ++attempt;
                continue;
            }
            busyOver();
            failure = {step, std::nullopt, a.interrupted, std::string(flashStepTitle(step)) + ": " + error};
            return false;
        }
        // Only answered attempts add wire time. Each 0x78 answer received on the way is counted as
        // one frame of 8 bytes. This has to come before the move below, which empties the payload
        // whose size is used here.
        f.wireMs += isoTpExchangeWireMs(uint32_t(req.size()), uint32_t(a.payload.size()), txDl_, bus_) +
                    a.pendingAnswers * double(framesWireNs({8}, bus_)) / 1e6;
        answer = std::move(a.payload);
        if (!busyAnswer(answer, req[0])) break;
        ++f.busy;
        // Set at the first busy answer only, so the limit covers the whole stretch of busy answers
        // and does not start afresh with each one.
        if (!busySince) busySince = Clock::now();
        const double busyMs = msSince(*busySince);
        // Leaves the loop with the 0x21 still in `answer`, so the code below reports it as a
        // refusal and adds how long it was asked again.
        if (busyMs >= kBusyRepeatForMs) break;
        if (onWait) onWait(busyText(flashStepTitle(step), busyMs));
        (void)pause(kBusyPauseMs);  // a stop is taken at the top
    }
    busyOver();
    // Only this branch sets negativeCode. download() relies on that to tell a block the ECU
    // refused from one whose fate is unknown.
    if (answer.size() >= 3 && answer[0] == kNegativeResponse && answer[1] == req[0]) {
        const uint8_t code = answer[2];
        const char* name = negativeResponseName(code);
        failure = {step, code, false,
                   std::string(flashStepTitle(step)) + " (" + shown(step, req) + ") refused: " + hexByte(code) + " " +
                       (name != nullptr ? name : "(a code without a standard name)") +
                       (code == kBusyRepeat ? " (asked again for " + std::to_string(kBusyRepeatForMs / 1000) + " s)"
                                            : std::string())};
        return false;
    }
    // A positive answer carries the service plus 0x40 and repeats the request's second byte, so 10
    // 02 needs 50 02. Services 0x34, 0x36 and 0x37 are exempt from the second test: 0x34 is
    // answered with a length format there, and the counter of 0x36 is compared in download(). A
    // negative answer naming another service ends here too.
    if (answer.empty() || answer[0] != uint8_t(req[0] + kPositiveOffset) ||
        (req.size() >= 2 && req[0] != 0x36 && req[0] != 0x34 && req[0] != 0x37 &&
         (answer.size() < 2 || answer[1] != req[1]))) {
        failure = {step, std::nullopt, false,
                   std::string(flashStepTitle(step)) + " (" + shown(step, req) + "): unexpected answer " +
                       hexBytes(answer, 16)};
        return false;
    }
    if (onStep && step != FlashStep::TransferData) onStep(step, req, answer);
    return true;
}

bool Flasher::session(FlashStep step, uint8_t type, FlashFailure& failure) {
    std::vector<uint8_t> answer;
    // The constant counts tries while request() takes repeats, hence the minus one. If the
    // extended session is skipped, the step that then comes first gets no such repeats.
    const uint32_t tries = step == FlashStep::ExtendedSession ? kFirstRequestTries - 1 : 0;
    if (!request(step, {0x10, type}, answer, failure, tries)) return false;
    // 50 xx P2 (ms, 2 bytes) P2* (10 ms, 2 bytes): a 0x78 extends the wait by P2*.
    if (answer.size() >= 6) {
        // For 50 02 00 32 01 F4 the last two bytes are 500, in units of 10 ms, so the client waits
        // 5000 + 500 = 5500 ms after a 0x78. A shorter answer leaves the client's value as it was.
        const uint32_t p2Star = (uint32_t(answer[4]) << 8 | answer[5]) * 10;
        client_.pendingExtensionMs = p2Star + kPendingMarginMs;
    }
    return true;
}

bool Flasher::securityAccess(const FlashPlan& plan, FlashFailure& failure) {
    const FlashStep step = FlashStep::SecurityAccess;
    std::vector<uint8_t> answer;
    if (!request(step, {0x27, plan.securityLevel}, answer, failure)) return false;
    // The offset is valid because request() accepts an answer to a two-byte 0x27 request only with
    // at least two bytes. 67 01 12 34 gives the seed 12 34.
    const std::vector<uint8_t> seed(answer.begin() + 2, answer.end());
    // Must come before the test for a zero seed, because all_of is true for an empty range and
    // would take a missing seed for an unlocked ECU.
    if (seed.empty()) {
        failure = {step, std::nullopt, false, "security access: the ECU sent no seed (" + hexBytes(answer) + ")"};
        return false;
    }
    // A zero seed: this level is unlocked already.
    if (std::all_of(seed.begin(), seed.end(), [](uint8_t b) { return b == 0; })) return true;
    // Asked only now, so an ECU that is already unlocked needs no key source at all.
    if (!plan.key) {
        failure = {step, std::nullopt, false,
                   "security access: the ECU sent seed " + plainHex(seed) +
                       "; give --key-command or --key-algorithm for its key"};
        return false;
    }
    std::vector<uint8_t> key;
    std::string error;
    const auto start = Clock::now();
    // While a key program works the session is kept, Ctrl-C ends it, and its time is bounded.
    platform::ChildWait wait;
    wait.limitMs = plan.keyTimeoutMs;
    wait.cancelled = [this] { return stop && stop(); };
    // Both this and start are captured by reference, so the callbacks must not outlive this call.
    // The first TesterPresent goes out two seconds after the start at the earliest.
    auto lastPresent = start;
    wait.whileRunning = [&] {
        const auto now = Clock::now();
        if (now - lastPresent >= kTesterPresentEvery) {
            client_.sendOnly({0x3E, 0x80});
            lastPresent = now;
        }
        if (onWait) {
            char text[120];
            std::snprintf(text, sizeof text, "security access: waiting for the key program: %.0f s of up to %u s",
                          msSince(start) / 1000, plan.keyTimeoutMs / 1000);
            onWait(text);
        }
    };
    const KeyOutcome outcome = computeKey(*plan.key, seed, key, error, wait);
    if (onWait && plan.key->kind == KeySource::Kind::Command) onWait(std::string());
    const double keyMs = msSince(start);
    // Kept apart as well as in the step's own time, so that shareOfWire() can take it out of the
    // total.
    keyMs_ += keyMs;
    figures(step).ms += keyMs;
    if (outcome != KeyOutcome::Key) {
        failure = {step, std::nullopt, outcome == KeyOutcome::Interrupted, "security access: " + error};
        return false;
    }
    // The key goes to the sub-function after the one that gave the seed: level 01 is answered with
    // 27 02 and the key bytes.
    std::vector<uint8_t> send{0x27, uint8_t(plan.securityLevel + 1)};
    send.insert(send.end(), key.begin(), key.end());
    return request(step, send, answer, failure);
}

// Starts a routine and reads the status byte where there is one. 71 01 FF 00 01 fails with status
// 0x01, while 71 01 FF 00 00 and the four bytes 71 01 FF 00 both pass.
bool Flasher::routine(FlashStep step, std::vector<uint8_t> req, FlashFailure& failure) {
    std::vector<uint8_t> answer;
    if (!request(step, req, answer, failure)) return false;
    // 71 01 id id [status]: a status other than 0 means the routine found a fault.
    if (answer.size() >= 5 && answer[4] != 0) {
        failure = {step, std::nullopt, false,
                   std::string(flashStepTitle(step)) + " (" + hexBytes(req, 8) + ") failed: routine status " +
                       hexByte(answer[4]) + " (" + hexBytes(answer) + ")"};
        return false;
    }
    return true;
}

bool Flasher::download(const Segment& segment, const FlashPlan& plan, FlashFailure& failure) {
    const uint32_t length = uint32_t(segment.bytes.size());
    std::vector<uint8_t> answer;
    // The 0x00 says the data is neither compressed nor encrypted. A segment of 0x1000 bytes at
    // 0x08000000 gives 34 00 44 08 00 00 00 00 00 10 00.
    std::vector<uint8_t> req{0x34, 0x00, kAddressAndLengthFormat};
    putWord(req, segment.address);
    putWord(req, length);
    auto start = Clock::now();
    const bool accepted = request(FlashStep::RequestDownload, req, answer, failure);
    progress_.transferMs += msSince(start);
    progress_.transferWireMs += isoTpExchangeWireMs(uint32_t(req.size()), uint32_t(answer.size()), txDl_, bus_);
    if (!accepted) return false;
    // 74 LFID maxNumberOfBlockLength: the block's length with its SID and counter.
    const size_t lengthBytes = answer.size() >= 2 ? answer[1] >> 4 : 0;
    // More than four bytes would not fit maxBlock, and the size test keeps the loop below inside
    // the answer.
    if (lengthBytes == 0 || lengthBytes > 4 || answer.size() < 2 + lengthBytes) {
        failure = {FlashStep::RequestDownload, std::nullopt, false,
                   "request download: the answer " + hexBytes(answer) + " gives no maxNumberOfBlockLength"};
        return false;
    }
    uint32_t maxBlock = 0;
    // 74 20 0F A2 announces two length bytes, 0x0FA2 = 4002, which leaves 4000 data bytes per
    // block.
    for (size_t i = 0; i < lengthBytes; ++i) maxBlock = maxBlock << 8 | answer[2 + i];
    // Service and counter take two bytes. A limit of 2 would make perBlock 0 and the loop below
    // endless; a smaller one would wrap the subtraction.
    if (maxBlock < 3) {
        failure = {FlashStep::RequestDownload, std::nullopt, false,
                   "request download: the ECU allows blocks of " + std::to_string(maxBlock) +
                       " bytes, too short for any data"};
        return false;
    }
    blockLength_ = std::min(maxBlock, largestMessage_);
    const size_t perBlock = blockLength_ - 2;

    // Begins at 1 for each segment, since each has its own RequestDownload, and runs on from 0xFF
    // to 0x00.
    uint8_t counter = 1;
    std::vector<uint8_t> block;
    for (size_t at = 0; at < segment.bytes.size(); at += perBlock, counter = uint8_t(counter + 1)) {
        // The last block takes what is left: 10000 bytes at 4000 per block go out as 4000, 4000
        // and 2000.
        const size_t n = std::min(perBlock, segment.bytes.size() - at);
        block.assign({0x36, counter});
        block.insert(block.end(), segment.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                     segment.bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
        // The difference before and after is what this block added to the step's wire time, busy
        // repeats included.
        const double wireBefore = figures(FlashStep::TransferData).wireMs;
        start = Clock::now();
        const bool ok = request(FlashStep::TransferData, block, answer, failure, plan.transferRetries);
        progress_.transferMs += msSince(start);
        if (lastWritten_) {
            ++blocksSent_;
            bytesSent_ += n;
            // Without a negative code nothing tells whether the ECU stored the block. Plain
            // assignment is enough, because a failed block ends the download.
            if (!ok && !failure.negativeCode) bytesUnanswered_ = n;
        }
        progress_.transferWireMs += figures(FlashStep::TransferData).wireMs - wireBefore;
        if (!ok) {
            // blocks_ counts accepted blocks over all segments, so the failing one is the next
            // number.
            failure.text += " at block " + std::to_string(blocks_ + 1) + " (counter " + hexByte(counter) +
                            ", address 0x" + plainHex({uint8_t((segment.address + at) >> 24),
                                                       uint8_t((segment.address + at) >> 16),
                                                       uint8_t((segment.address + at) >> 8),
                                                       uint8_t(segment.address + at)}) +
                            ")";
            return false;
        }
        // The echo of the counter shows which block the ECU accepted. Only after this test do
        // blocks_ and progress_.done move on, so a mismatch leaves the block counted as sent but
        // not as done.
        if (answer.size() < 2 || answer[1] != counter) {
            failure = {FlashStep::TransferData, std::nullopt, false,
                       "transfer data: block counter " + hexByte(counter) + " answered with " + hexBytes(answer)};
            return false;
        }
        ++blocks_;
        progress_.done += n;
        if (onBlock) onBlock(progress_);
    }
    start = Clock::now();
    const bool ended = request(FlashStep::TransferExit, {0x37}, answer, failure);
    progress_.transferMs += msSince(start);
    progress_.transferWireMs += isoTpExchangeWireMs(1, uint32_t(answer.size()), txDl_, bus_);
    return ended;
}

bool Flasher::run(const Image& image, const FlashPlan& plan, FlashFailure& failure) {
    const auto start = Clock::now();
    timeoutMs_ = plan.timeoutMs;
    client_.onlyThisService = true;
    progress_ = FlashProgress{};
    progress_.total = image.size();
    blocks_ = blocksSent_ = 0;
    bytesSent_ = bytesUnanswered_ = 0;
    const auto skipped = [&](FlashStep s) { return plan.skip[size_t(s)]; };
    // Each return below goes through this, so totalMs_ is also set for a run that failed.
    const auto done = [&](bool ok) {
        totalMs_ = msSince(start);
        return ok;
    };
    std::vector<uint8_t> answer;
    // UDS offers services 0x85 and 0x28 outside the default session only, so this step goes ahead
    // of them.
    if (!skipped(FlashStep::ExtendedSession) && !session(FlashStep::ExtendedSession, 0x03, failure)) return done(false);
    if (!skipped(FlashStep::DtcSettingOff) && !request(FlashStep::DtcSettingOff, {0x85, 0x02}, answer, failure))
        return done(false);
    if (!skipped(FlashStep::CommunicationOff) &&
        !request(FlashStep::CommunicationOff, {0x28, 0x03, 0x01}, answer, failure))
        return done(false);
    if (!skipped(FlashStep::ProgrammingSession) && !session(FlashStep::ProgrammingSession, 0x02, failure))
        return done(false);
    // Comes after the programming session because a change of session locks the ECU again.
    if (!skipped(FlashStep::SecurityAccess) && !securityAccess(plan, failure)) return done(false);
    // Each segment is erased, written and checked before the next is touched, so a failure leaves
    // the later segments as they were.
    for (const Segment& s : image.segments) {
        const uint32_t length = uint32_t(s.bytes.size());
        if (!skipped(FlashStep::Erase)) {
            std::vector<uint8_t> erase{0x31, 0x01, 0xFF, 0x00, kAddressAndLengthFormat};
            putWord(erase, s.address);
            putWord(erase, length);
            if (!routine(FlashStep::Erase, erase, failure)) return done(false);
        }
        // This one flag decides for 34, 36 and 37 together; the flags of the other two are not
        // looked at.
        if (!skipped(FlashStep::RequestDownload) && !download(s, plan, failure)) return done(false);
        if (!skipped(FlashStep::CheckMemory)) {
            std::vector<uint8_t> check{0x31, 0x01, 0x02, 0x02};
            // Computed from the image's bytes, so with the download skipped the check still
            // compares the ECU's present content with the file. The verdict comes back as the
            // status that routine() reads.
            putWord(check, crc32(s.bytes.data(), s.bytes.size()));
            if (!routine(FlashStep::CheckMemory, check, failure)) return done(false);
        }
    }
    if (!skipped(FlashStep::CheckDependencies) &&
        !routine(FlashStep::CheckDependencies, {0x31, 0x01, 0xFF, 0x01}, failure))
        return done(false);
    if (!skipped(FlashStep::EcuReset) && !request(FlashStep::EcuReset, {0x11, 0x01}, answer, failure))
        return done(false);
    return done(true);
}

bool Flasher::resetAfterInterrupt(std::string& what) {
    // The interruption that led here would cancel this exchange too. The check is not put back
    // afterwards. request() is not used either, as it would ask stop first and give up.
    client_.cancelled = nullptr;
    client_.writeTimeoutMs = writeLimitMs(2);
    // An ECU still busy with what was interrupted (an erase) answers 0x21
    // until it is done; a second Ctrl-C ends the wait with the process.
    const auto start = Clock::now();
    for (;;) {
        DiagnosticAnswer a;
        std::string error;
        if (!client_.exchange({0x11, 0x01}, kResetAfterInterruptMs, a, error)) {
            what = error;
            break;
        }
        what = hexBytes(a.payload);
        // At the time limit the last busy answer falls through to the return, where its 0x7F gives
        // false. Only 0x51, the positive answer to 0x11, counts as a reset.
        if (!busyAnswer(a.payload, 0x11) || msSince(start) >= kBusyRepeatForMs) {
            if (onWait) onWait(std::string());
            return !a.payload.empty() && a.payload[0] == 0x51;
        }
        if (onWait) onWait(busyText("ECU reset", msSince(start)));
        // A plain sleep, since pause() asks stop and could return at once after an interruption.
        std::this_thread::sleep_for(std::chrono::milliseconds(kBusyPauseMs));
    }
    if (onWait) onWait(std::string());
    return false;
}

}  // namespace qvj::client
