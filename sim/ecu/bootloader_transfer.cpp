// Routines (erase, check memory, check programming dependencies) and the
// download: RequestDownload, TransferData, RequestTransferExit.
#include <algorithm>
#include <cstring>

#include "bootloader.h"

namespace qvsim {
namespace {

// Carries a download from erase to final check. RequestDownload records the target range and block
// limit in the shared DownloadState, TransferData writes blocks in counter order and moves the
// progress on, and the exit closes it once all bytes have arrived. The check routines then compare
// a CRC and report whether the programming holds together. Erase and download need an unlocked
// level, and the configured faults are played out inside TransferData.
constexpr uint8_t kRoutineControl = 0x31;
constexpr uint8_t kRequestDownload = 0x34;
constexpr uint8_t kTransferData = 0x36;
constexpr uint8_t kTransferExit = 0x37;
constexpr uint8_t kPositive = 0x40;
constexpr uint8_t kStartRoutine = 0x01;
constexpr uint16_t kEraseMemory = 0xFF00;
constexpr uint16_t kCheckDependencies = 0xFF01;
constexpr uint16_t kCheckMemory = 0x0202;
constexpr uint8_t kRoutineCorrect = 0x00;
constexpr uint8_t kRoutineIncorrect = 0x01;
constexpr uint8_t kTwoByteLength = 0x20;  // lengthFormatIdentifier of the answer

// An address and a length as addressAndLengthFormatIdentifier says: its low
// nibble the address's bytes, its high nibble the length's, 1 to 4 each.
struct MemoryRequest {
    uint32_t address = 0;
    uint32_t length = 0;
};

// Callers test this before reading any fields. 0x44 passes; 0x40 has no address bytes and 0x54 a
// five-byte length, so both fail.
bool validFormat(uint8_t alfid) {
    const uint8_t a = alfid & 0x0F, l = alfid >> 4;
    return a >= 1 && a <= 4 && l >= 1 && l <= 4;
}

std::size_t formatBytes(uint8_t alfid) { return (alfid & 0x0Fu) + (alfid >> 4); }

// Reads the address first, then the length, both big-endian. Nothing here bounds p, so the caller
// must have matched the request's size against formatBytes: 0x24 takes 4 + 2 = 6 bytes.
MemoryRequest readMemoryRequest(uint8_t alfid, const uint8_t* p) {
    MemoryRequest m;
    for (uint8_t i = 0; i < (alfid & 0x0F); ++i) m.address = m.address << 8 | *p++;
    for (uint8_t i = 0; i < (alfid >> 4); ++i) m.length = m.length << 8 | *p++;
    return m;
}

}  // namespace

Bootloader::Answer Bootloader::routineControl(const Request& r) {
    if (r.size() < 4) return refuse(kRoutineControl, nrc::kIncorrectLength);
    const uint8_t sub = r.bytes[1] & static_cast<uint8_t>(~kSuppressBit);
    if (sub != kStartRoutine) return refuse(kRoutineControl, nrc::kSubFunctionNotSupported);
    const uint16_t id = static_cast<uint16_t>(r.bytes[2] << 8 | r.bytes[3]);
    if (id != kEraseMemory && id != kCheckMemory && id != kCheckDependencies)
        return refuse(kRoutineControl, nrc::kOutOfRange);
    if (session() != kProgrammingSession) return refuse(kRoutineControl, nrc::kConditionsNotCorrect);
    Answer answer;
    // Returns past the suppression step below, since an erase answers even when asked not to.
    if (id == kEraseMemory) return eraseMemory(r, sub);
    if (id == kCheckMemory) {
        answer = checkMemory(r, sub);
    } else {
        // Needs at least one finished download and no recorded CRC mismatch.
        const bool good = state().completedDownloads > 0 && !state().checkFailed;
        answer = Bytes{kRoutineControl + kPositive, sub, r.bytes[2], r.bytes[3],
                       good ? kRoutineCorrect : kRoutineIncorrect};
    }
    // Only negative answers escape suppression. A routine result of incorrect is still a positive
    // message, so it is held back too.
    if (answer && (*answer)[0] != 0x7F && (r.bytes[1] & kSuppressBit)) return std::nullopt;
    return answer;
}

Bootloader::Answer Bootloader::eraseMemory(const Request& r, uint8_t sub) {
    // A bad format byte gives 0x31, a size that disagrees with a good one 0x13. With format 0x44
    // the request is 5 + 8 = 13 bytes long.
    if (r.size() < 5 || !validFormat(r.bytes[4]) || r.size() != 5 + formatBytes(r.bytes[4]))
        return refuse(kRoutineControl, r.size() >= 5 && !validFormat(r.bytes[4]) ? nrc::kOutOfRange
                                                                                  : nrc::kIncorrectLength);
    if (!state().unlockedLevel) return refuse(kRoutineControl, nrc::kSecurityDenied);
    if (state().download.active) return refuse(kRoutineControl, nrc::kConditionsNotCorrect);
    const MemoryRequest m = readMemoryRequest(r.bytes[4], r.bytes.data() + 5);
    // A length of 0 ends as out of range without asking the image.
    const auto offset = m.length ? image_.offsetOf(m.address, m.length) : std::nullopt;
    if (!offset) return refuse(kRoutineControl, nrc::kOutOfRange);
    // An erase always answers 0x78 first, then again each half P2* until done;
    // the positive answer goes out even when suppressed, as after any 0x78.
    const uint64_t eraseNs = (uint64_t{m.length} * boot().eraseUsPerKib * 1000 + 1023) / 1024;
    // Half of P2* in nanoseconds, so 5000 ms gives 2.5 s. The floor of 1 ms keeps a tiny P2* from
    // giving an interval of 0.
    const uint64_t intervalNs = std::max<uint64_t>(uint64_t{timing().p2StarMs} * 500'000, 1'000'000);
    holdAnswer(r, kErasing, Bytes{kRoutineControl + kPositive, sub, 0xFF, 0x00, kRoutineCorrect}, 0, intervalNs,
               r.nowNs + eraseNs);
    PendingAnswer& p = edit().pending;
    // The range is kept with the pending answer; the image is not touched in this method.
    p.eraseOffset = *offset;
    p.eraseLength = m.length;
    return refuse(kRoutineControl, nrc::kResponsePending);
}

Bootloader::Answer Bootloader::checkMemory(const Request& r, uint8_t sub) {
    // 31 01 0202 <crc:4> checks the last download's range; with
    // <alfid> <address> <length> before the CRC, that range.
    MemoryRequest m{state().lastAddress, state().lastSize};
    std::size_t crcAt = 4;
    // The long form has at least 5 + 2 + 4 = 11 bytes, so a size of 8 can only be the short one.
    if (r.size() != 8) {
        if (r.size() < 5 || !validFormat(r.bytes[4]) || r.size() != 5 + formatBytes(r.bytes[4]) + 4)
            return refuse(kRoutineControl, r.size() >= 5 && !validFormat(r.bytes[4]) ? nrc::kOutOfRange
                                                                                      : nrc::kIncorrectLength);
        m = readMemoryRequest(r.bytes[4], r.bytes.data() + 5);
        crcAt = 5 + formatBytes(r.bytes[4]);
    } else if (m.length == 0) {
        return refuse(kRoutineControl, nrc::kSequenceError);  // nothing downloaded to check
    }
    const auto offset = m.length ? image_.offsetOf(m.address, m.length) : std::nullopt;
    if (!offset) return refuse(kRoutineControl, nrc::kOutOfRange);
    uint32_t sent = 0;
    for (std::size_t i = 0; i < 4; ++i) sent = sent << 8 | r.bytes[crcAt + i];
    const bool good = image_.crc(*offset, m.length) == sent;
    // Remembered for the dependency check, which reports incorrect while this is set.
    if (!good) edit().checkFailed = 1;
    return Bytes{kRoutineControl + kPositive, sub, 0x02, 0x02, good ? kRoutineCorrect : kRoutineIncorrect};
}

Bootloader::Answer Bootloader::requestDownload(const Request& r) {
    if (session() != kProgrammingSession) return refuse(kRequestDownload, nrc::kServiceNotInSession);
    if (r.size() < 3) return refuse(kRequestDownload, nrc::kIncorrectLength);
    const uint8_t alfid = r.bytes[2];
    // Length is judged only when the format byte makes sense. A bad format goes on to the security
    // check first and is then refused as out of range.
    if (validFormat(alfid) && r.size() != 3 + formatBytes(alfid))
        return refuse(kRequestDownload, nrc::kIncorrectLength);
    if (!state().unlockedLevel) return refuse(kRequestDownload, nrc::kSecurityDenied);
    // Plain data only: no compression, no encryption.
    if (r.bytes[1] != 0x00 || !validFormat(alfid)) return refuse(kRequestDownload, nrc::kOutOfRange);
    if (state().download.active) return refuse(kRequestDownload, nrc::kConditionsNotCorrect);
    const MemoryRequest m = readMemoryRequest(alfid, r.bytes.data() + 3);
    const auto offset = m.length ? image_.offsetOf(m.address, m.length) : std::nullopt;
    if (!offset) return refuse(kRequestDownload, nrc::kOutOfRange);
    // Chosen by the kind of link the request came on and kept for the whole download.
    const uint32_t maxBlock = r.fd ? boot().maxBlockLengthFd : boot().maxBlockLength;
    BootState& s = edit();
    // Progress and counter start at 0, so the first block must carry counter 1.
    s.download = DownloadState{1, m.address, m.length, *offset, 0, 0, 0, 0, maxBlock, 0};
    // Recorded when the download is accepted, not when it ends; the short form of the memory check
    // relies on these two after the exit has cleared the download.
    s.lastAddress = m.address;
    s.lastSize = m.length;
    // A limit of 0x0FFF is answered as 74 20 0F FF.
    return Bytes{kRequestDownload + kPositive, kTwoByteLength, static_cast<uint8_t>(maxBlock >> 8),
                 static_cast<uint8_t>(maxBlock & 0xFF)};
}

Bootloader::Answer Bootloader::transferData(const Request& r, bool& reset) {
    if (session() != kProgrammingSession) return refuse(kTransferData, nrc::kServiceNotInSession);
    if (r.size() < 2) return refuse(kTransferData, nrc::kIncorrectLength);
    const DownloadState& d = state().download;
    if (!d.active) return refuse(kTransferData, nrc::kSequenceError);
    // The limit counts the service byte and the counter too: 4095 leaves 4093 bytes of data. A
    // block without data is refused.
    if (r.size() > d.maxBlock || r.size() == 2) return refuse(kTransferData, nrc::kIncorrectLength);
    const uint8_t counter = r.bytes[1];
    const auto data = r.bytes.subspan(2);
    const Bytes positive{kTransferData + kPositive, counter};
    // The block before again, as the tester sends it when our answer was lost:
    // taken without writing it twice.
    if (d.blocks > 0 && counter == d.counter && data.size() == d.lastLength &&
        std::memcmp(image_.at(d.offset + d.received - d.lastLength), data.data(), data.size()) == 0)
        return positive;
    // The counter wraps from 0xFF to 0x00.
    if (counter != ((d.counter + 1) & 0xFF)) return refuse(kTransferData, nrc::kWrongBlockSequence);
    // Subtracting avoids an overflow, as received never passes size. With 2 bytes left, 2 are
    // taken and 3 refused.
    if (data.size() > d.size - d.received) return refuse(kTransferData, nrc::kTransferSuspended);
    // Counts from 1 and does not wrap with the counter. It is fixed here because the fault checks
    // after the write still need it once d.blocks has moved on.
    const uint32_t block = d.blocks + 1;
    const BootFaults& f = state().faults;
    // This fault and the negative one come ahead of the write, so the block is neither stored nor
    // counted. After a negative answer the tester can send the same counter again.
    if (f.resetAtBlock == block) {
        editFaults().resetAtBlock = 0;
        startReset(r.nowNs);
        reset = true;
        return std::nullopt;
    }
    if (f.negativeAtBlock == block) {
        BootFaults& e = editFaults();
        e.negativeAtBlock = 0;
        return refuse(kTransferData, static_cast<uint8_t>(e.negativeCode));
    }
    image_.write(d.offset + d.received, data);
    DownloadState& e = edit().download;
    e.received += static_cast<uint32_t>(data.size());
    e.blocks = block;
    e.counter = counter;
    e.lastLength = static_cast<uint32_t>(data.size());
    // Here the block is already stored and counted, so its repeat is met by the check for the
    // block before. A pending fault set for the same block stays armed.
    if (f.lostAnswerAtBlock == block) {
        editFaults().lostAnswerAtBlock = 0;
        return std::nullopt;
    }
    if (f.pendingAtBlock == block) {
        BootFaults& ef = editFaults();
        ef.pendingAtBlock = 0;
        const uint64_t intervalNs = uint64_t{ef.pendingIntervalUs} * 1000;
        // The first 0x78 goes now; the rest one interval apart, then the answer.
        const uint32_t more = ef.pendingCount > 0 ? ef.pendingCount - 1 : 0;
        holdAnswer(r, kHolding, positive, more, intervalNs, r.nowNs + intervalNs);
        return refuse(kTransferData, nrc::kResponsePending);
    }
    return positive;
}

Bootloader::Answer Bootloader::transferExit() {
    if (session() != kProgrammingSession) return refuse(kTransferExit, nrc::kServiceNotInSession);
    const DownloadState& d = state().download;
    // An early exit is refused and leaves the download active, so the missing blocks can still
    // follow.
    if (!d.active || d.received != d.size) return refuse(kTransferExit, nrc::kSequenceError);
    BootState& s = edit();
    // Clearing the record ends the active state: further blocks get a sequence error, and an erase
    // or a new download is no longer refused on its account.
    s.download = DownloadState{};
    ++s.completedDownloads;
    return Bytes{kTransferExit + kPositive};
}

}  // namespace qvsim
