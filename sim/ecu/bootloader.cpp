/*
 * Simulates the diagnostic side of an ECU that can be reprogrammed. handle dispatches a request by
 * its service ID and returns the answer, if there is one. An answer that takes time is parked by
 * holdAnswer in the single pending slot; dueNs then tells when poll has work, and poll gives out
 * the response-pending answers and finally the real one. The same two methods end a session whose
 * S3 time has run out. State lives in the bench's memory: it is checked on entry to handle,
 * receiving and poll, and changed through the journal once initialise has filled it.
 */
#include "bootloader.h"

#include <algorithm>

#include "clock.h"
#include "damage.h"

namespace qvsim {
namespace {

constexpr uint8_t kObdCurrentData = 0x01;
constexpr uint8_t kSessionControl = 0x10;
constexpr uint8_t kEcuReset = 0x11;
constexpr uint8_t kClearDtc = 0x14;
constexpr uint8_t kReadDtc = 0x19;
constexpr uint8_t kReadDid = 0x22;
constexpr uint8_t kSecurityAccess = 0x27;
constexpr uint8_t kCommunicationControl = 0x28;
constexpr uint8_t kWriteDid = 0x2E;
constexpr uint8_t kRoutineControl = 0x31;
constexpr uint8_t kRequestDownload = 0x34;
constexpr uint8_t kTransferData = 0x36;
constexpr uint8_t kTransferExit = 0x37;
constexpr uint8_t kTesterPresent = 0x3E;
constexpr uint8_t kControlDtcSetting = 0x85;
constexpr uint8_t kPositive = 0x40;

constexpr uint64_t kNsPerMs = 1'000'000;

// Negative answers a functionally addressed request does not get.
bool quietWhenFunctional(const std::vector<uint8_t>& answer) {
    // A negative answer is exactly 0x7F, the service ID and the code. Codes not listed, such as
    // kBusyRepeat, are sent even to a functional request.
    if (answer.size() != 3 || answer[0] != 0x7F) return false;
    switch (answer[2]) {
        case nrc::kServiceNotSupported:
        case nrc::kSubFunctionNotSupported:
        case nrc::kOutOfRange:
        case nrc::kSubFunctionNotInSession:
        case nrc::kServiceNotInSession:
            return true;
        default:
            return false;
    }
}

}  // namespace

Bootloader::Bootloader(const NodeConfig& config, const NodeState& node, BootMemory memory, uint32_t linkCount,
                       Journal& journal)
    : config_(config),
      node_(&node),
      memory_(memory),
      linkCount_(linkCount),
      journal_(&journal),
      obd_(config),
      image_(*config.bootloader, memory.image) {}

// Must count the same DIDs as initialise copies, which packs their bytes back to back in config
// order: writable DIDs of 17 and 4 bytes need 21.
std::size_t Bootloader::didStoreSize(const NodeConfig& config) {
    std::size_t n = 0;
    for (const auto& d : config.dids)
        if (d.writable) n += d.data.size();
    return n;
}

// Writes past the journal with const_cast, so undoing a step would not take this back. Use it only
// on memory that no other process sees yet.
void Bootloader::initialise() {
    BootState& s = const_cast<BootState&>(*memory_.state);
    s = BootState{};
    // Seeds differ from one bench to the next, as an ECU's do from one power-up to the next.
    s.random = static_cast<uint32_t>(Clock::steadyNs() ^ (Clock::steadyNs() >> 32)) | 1u;
    const BootFaultConfig& f = boot().faults;
    // Filled by position, so the order must follow BootFaults, whose last field is padding. The
    // interval changes from milliseconds to microseconds: 50 becomes 50000.
    s.faults = BootFaults{f.negativeAtBlock, f.negativeCode,     f.pendingAtBlock, f.pendingCount,
                          f.pendingIntervalMs * 1000,           f.lostAnswerAtBlock, f.resetAtBlock, 0};
    for (std::size_t i = 0; i < boot().dtcs.size(); ++i) s.dtcStatus[i] = boot().dtcs[i].status;
    auto* store = const_cast<uint8_t*>(memory_.dids);
    for (const auto& d : config_.dids)
        if (d.writable) store = std::copy(d.data.begin(), d.data.end(), store);
    image_.initialise();
}

// Covers numbers later used as sizes, offsets or indexes, since another process may have damaged
// them. The download's fields count only while one is active. Sums are made in 64 bits so that a
// huge offset cannot wrap back into the image.
bool Bootloader::wellFormed(const BootState& s, const BootloaderConfig& c, uint32_t linkCount) {
    const uint64_t image = c.imageSize();
    const DownloadState& d = s.download;
    if (d.active > 1 || (d.active && (uint64_t{d.offset} + d.size > image || d.received > d.size ||
                                      d.lastLength > d.received || d.counter > 0xFF)))
        return false;
    const PendingAnswer& p = s.pending;
    if (p.kind > kHolding || p.finalLength > sizeof p.finalAnswer) return false;
    if (p.kind != kNothingPending && (p.link >= linkCount || uint64_t{p.eraseOffset} + p.eraseLength > image))
        return false;
    // An xorshift generator that reaches 0 gives 0 for ever; initialise sets the lowest bit to
    // rule that out.
    return s.random != 0;
}

void Bootloader::check() const {
    if (!wellFormed(*memory_.state, boot(), linkCount_)) throw Damaged("bootloader state");
}

const SessionTiming& Bootloader::timing() const {
    const uint8_t s = session();
    // Sessions 1 to 3 map to entries 0 to 2. Any other number falls back to the default session's
    // timing, so the index stays inside the array.
    return boot().sessions[s >= 1 && s <= 3 ? s - 1u : 0];
}

Bootloader::Reply Bootloader::handle(const IsoTpRequest& request, uint32_t link, std::size_t maxResponse,
                                     uint64_t nowNs) {
    check();
    Reply reply;
    if (request.payload.empty()) return reply;
    const Request r{request.payload, link, request.fd, request.brs, maxResponse, nowNs};
    reply.answer = dispatch(r, reply.reset);
    // A functional request is addressed to all ECUs at once, so one that does not support it stays
    // quiet. The reset flag is left as dispatch set it.
    if (reply.answer && request.functional && quietWhenFunctional(*reply.answer)) reply.answer.reset();
    return reply;
}

void Bootloader::receiving(uint64_t nowNs) {
    check();
    // With an answer pending S3 stays stopped, as holdAnswer left it; finish starts it again.
    if (state().pending.kind == kNothingPending) restartS3(nowNs);
}

Bootloader::Answer Bootloader::dispatch(const Request& r, bool& reset) {
    // Any request keeps a non-default session alive.
    if (state().pending.kind == kNothingPending) restartS3(r.nowNs);
    // One pending slot means one job at a time, so other services must ask again later.
    // TesterPresent alone gets through.
    if (state().pending.kind != kNothingPending && r.sid() != kTesterPresent)
        return refuse(r.sid(), nrc::kBusyRepeat);
    switch (r.sid()) {
        case kObdCurrentData: {
            uint8_t s = session();
            return obd_.handle(r.bytes, r.maxResponse, s);
        }
        case kSessionControl:
            return sessionControl(r);
        case kEcuReset:
            return ecuReset(r, reset);
        case kClearDtc:
            return clearDtcInformation(r);
        case kReadDtc:
            return readDtcInformation(r);
        case kReadDid:
            return readDataByIdentifier(r);
        case kSecurityAccess:
            return securityAccess(r);
        case kCommunicationControl:
            return communicationControl(r);
        case kWriteDid:
            return writeDataByIdentifier(r);
        case kRoutineControl:
            return routineControl(r);
        case kRequestDownload:
            return requestDownload(r);
        case kTransferData:
            return transferData(r, reset);
        case kTransferExit:
            return transferExit();  // a parameter record, if any, is not kept
        case kTesterPresent:
            return testerPresent(r);
        case kControlDtcSetting:
            return controlDtcSetting(r);
        default:
            return refuse(r.sid(), nrc::kServiceNotSupported);
    }
}

Bootloader::Answer Bootloader::sessionControl(const Request& r) {
    if (r.size() != 2) return refuse(kSessionControl, nrc::kIncorrectLength);
    // The top bit asks for no positive answer and is not part of the session number: 0x83 enters
    // session 3 silently. Refusals are sent either way.
    const uint8_t wanted = r.bytes[1] & static_cast<uint8_t>(~kSuppressBit);
    if (wanted < kDefaultSession || wanted > kExtendedSession)
        return refuse(kSessionControl, nrc::kSubFunctionNotSupported);
    if (wanted == kProgrammingSession && session() == kDefaultSession && !boot().programmingFromDefault)
        return refuse(kSessionControl, nrc::kSubFunctionNotInSession);
    // Must come before timing(), which reads the session just entered.
    enterSession(wanted, r.nowNs);
    if (r.bytes[1] & kSuppressBit) return std::nullopt;
    const SessionTiming& t = timing();
    // P2* goes out in steps of 10 ms: 5000 becomes 500, sent as 0x01 0xF4. P2 goes out in plain
    // milliseconds.
    const uint32_t p2Star = t.p2StarMs / 10;
    return Bytes{kSessionControl + kPositive, wanted,
                 static_cast<uint8_t>(t.p2Ms >> 8), static_cast<uint8_t>(t.p2Ms & 0xFF),
                 static_cast<uint8_t>(p2Star >> 8), static_cast<uint8_t>(p2Star & 0xFF)};
}

// Entering the same non-default session again also locks the node and drops the download. The
// wrong-key counts and delays in levels survive a session change, and so does a pending answer.
void Bootloader::enterSession(uint8_t wanted, uint64_t nowNs) {
    const uint8_t was = session();
    journal_->edit(*node_).session = wanted;
    BootState& s = edit();
    // Every change but default to default locks again and ends a download.
    if (!(was == kDefaultSession && wanted == kDefaultSession)) {
        s.unlockedLevel = 0;
        s.seedLevel = 0;
        s.download = DownloadState{};
        s.completedDownloads = 0;
        s.checkFailed = 0;
        s.communication = 0;
        s.dtcSettingOff = 0;
    }
    s.s3DueNs = 0;
    restartS3(nowNs);
}

void Bootloader::restartS3(uint64_t nowNs) {
    if (session() == kDefaultSession) {
        if (state().s3DueNs != 0) edit().s3DueNs = 0;
        return;
    }
    edit().s3DueNs = nowNs + uint64_t{boot().s3Ms} * kNsPerMs;
}

Bootloader::Answer Bootloader::ecuReset(const Request& r, bool& reset) {
    if (r.size() != 2) return refuse(kEcuReset, nrc::kIncorrectLength);
    const uint8_t type = r.bytes[1] & static_cast<uint8_t>(~kSuppressBit);
    // Hard reset, key off/on and soft reset.
    if (type < 1 || type > 3) return refuse(kEcuReset, nrc::kSubFunctionNotSupported);
    startReset(r.nowNs);
    reset = true;
    if (r.bytes[1] & kSuppressBit) return std::nullopt;
    return Bytes{kEcuReset + kPositive, type};
}

void Bootloader::startReset(uint64_t nowNs) {
    enterSession(kDefaultSession, nowNs);
    BootState& s = edit();
    // enterSession skips this clearing when the node was already in the default session, and it
    // does not drop a pending answer, so both are done here.
    s.unlockedLevel = 0;
    s.seedLevel = 0;
    s.download = DownloadState{};
    s.pending = PendingAnswer{};
    s.communication = 0;
    s.dtcSettingOff = 0;
    s.silentUntilNs = nowNs + uint64_t{boot().resetMs} * kNsPerMs;
}

Bootloader::Answer Bootloader::testerPresent(const Request& r) {
    if (r.size() != 2) return refuse(kTesterPresent, nrc::kIncorrectLength);
    if ((r.bytes[1] & static_cast<uint8_t>(~kSuppressBit)) != 0)
        return refuse(kTesterPresent, nrc::kSubFunctionNotSupported);
    if (r.bytes[1] & kSuppressBit) return std::nullopt;
    return Bytes{kTesterPresent + kPositive, 0x00};
}

void Bootloader::holdAnswer(const Request& r, uint32_t kind, Bytes finalAnswer, uint32_t pendings,
                            uint64_t intervalNs, uint64_t doneNs) {
    PendingAnswer p{};
    p.kind = kind;
    p.link = r.link;
    p.fd = r.fd ? 1 : 0;
    p.brs = r.brs ? 1 : 0;
    p.service = r.sid();
    // At most the 16 bytes of finalAnswer are kept and a longer answer is cut, so hold only short
    // ones.
    p.finalLength = static_cast<uint8_t>(std::min(finalAnswer.size(), sizeof p.finalAnswer));
    std::copy_n(finalAnswer.begin(), p.finalLength, p.finalAnswer);
    p.pendingLeft = pendings;
    p.intervalNs = intervalNs;
    // The first 0x78 is due one interval after the request, not at once. A storm of 3 at 100 ms
    // sends them at 100, 200 and 300 ms and the final answer at 400.
    p.nextPendingNs = r.nowNs + intervalNs;
    p.doneNs = doneNs;
    BootState& s = edit();
    s.pending = p;
    s.s3DueNs = 0;  // S3 waits while the node works
}

std::optional<uint64_t> Bootloader::dueNs() const {
    const PendingAnswer& p = state().pending;
    switch (p.kind) {
        case kErasing:
            return std::min(p.nextPendingNs, p.doneNs);
        case kHolding:
            return p.pendingLeft > 0 ? p.nextPendingNs : p.doneNs;
        default:
            break;
    }
    if (session() != kDefaultSession && state().s3DueNs != 0) return state().s3DueNs;
    return std::nullopt;
}

std::optional<Bootloader::Later> Bootloader::poll(uint64_t nowNs) {
    check();
    const PendingAnswer& p = state().pending;
    const auto pendingAnswer = [&] {
        return Later{p.link, p.fd != 0, p.brs != 0, refuse(p.service, nrc::kResponsePending)};
    };
    switch (p.kind) {
        case kErasing:
            // On equal times the finished erase wins over another 0x78. Late polls catch up in
            // order: with 0x78 due at 100 and 200 and the end at 250, polls at 300 give out both,
            // one a call, before the next one finishes.
            if (p.doneNs <= nowNs && p.doneNs <= p.nextPendingNs) {
                image_.erase(p.eraseOffset, p.eraseLength);
                return finish(nowNs);
            }
            if (p.nextPendingNs <= nowNs) {
                Later later = pendingAnswer();
                // Moves at least 1 ns forward, or a zero interval would keep this 0x78 due ahead
                // of doneNs for ever and the erase would not finish.
                edit().pending.nextPendingNs += std::max<uint64_t>(p.intervalNs, 1);
                return later;
            }
            return std::nullopt;
        case kHolding:
            if (p.pendingLeft > 0 && p.nextPendingNs <= nowNs) {
                Later later = pendingAnswer();
                PendingAnswer& e = edit().pending;
                --e.pendingLeft;
                e.nextPendingNs += e.intervalNs;
                // The final answer comes one interval after the last 0x78.
                if (e.pendingLeft == 0) e.doneNs = e.nextPendingNs;
                return later;
            }
            if (p.pendingLeft == 0 && p.doneNs <= nowNs) return finish(nowNs);
            return std::nullopt;
        default:
            break;
    }
    if (session() != kDefaultSession && state().s3DueNs != 0 && state().s3DueNs <= nowNs) {
        // No tester kept the session: back to the default one, locked.
        enterSession(kDefaultSession, nowNs);
    }
    return std::nullopt;
}

Bootloader::Later Bootloader::finish(uint64_t nowNs) {
    // A copy, because the next line clears the original.
    const PendingAnswer p = state().pending;
    edit().pending = PendingAnswer{};
    restartS3(nowNs);
    return Later{p.link, p.fd != 0, p.brs != 0, Bytes(p.finalAnswer, p.finalAnswer + p.finalLength)};
}

}  // namespace qvsim
