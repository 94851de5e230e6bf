// DIDs (read, and write where the bench allows), DTCs, and the two services a
// flashing tool sends to quieten the vehicle: CommunicationControl and
// ControlDTCSetting.
#include <algorithm>
#include <cstring>

#include "bootloader.h"

namespace qvsim {
namespace {

// Answers reads and writes of data identifiers, reads and clears of trouble codes, and the
// switches for communication and DTC setting. A handler takes a whole request, checks it step by
// step and returns a negative answer, a positive one, or nothing where the suppress bit asks for
// silence. What a request can change lives in the shared BootState and in the packed DID store;
// sizes, codes and read-only data come from the configuration. The two sides are matched by
// position, so their order must agree.
constexpr uint8_t kClearDtc = 0x14;
constexpr uint8_t kReadDtc = 0x19;
constexpr uint8_t kReadDid = 0x22;
constexpr uint8_t kCommunicationControl = 0x28;
constexpr uint8_t kWriteDid = 0x2E;
constexpr uint8_t kControlDtcSetting = 0x85;
constexpr uint8_t kPositive = 0x40;
constexpr uint8_t kByStatusMask = 0x02;
constexpr uint8_t kSupportedDtcs = 0x0A;
constexpr uint32_t kAllGroups = 0xFFFFFF;
// What a clear leaves: test not completed since the clear, nor this cycle.
constexpr uint8_t kClearedStatus = 0x50;
constexpr uint16_t kDidActiveSession = 0xF186;

}  // namespace

// Besides finding the DID, this adds up the sizes of the writable ones passed on the way, which
// gives its place in the packed store. With writable DIDs of 4 and 17 bytes in front, storeOffset
// ends at 21; read-only ones add nothing. The offset has a meaning only when the DID found is
// writable.
const DidConfig* Bootloader::did(uint16_t id, std::size_t& storeOffset) const {
    storeOffset = 0;
    for (const auto& d : config_.dids) {
        if (d.id == id) return &d;
        if (d.writable) storeOffset += d.data.size();
    }
    return nullptr;
}

Bootloader::Answer Bootloader::readDataByIdentifier(const Request& r) {
    // The service byte and then whole pairs: 3 or 5 bytes pass, 4 do not.
    if (r.size() < 3 || (r.size() - 1) % 2 != 0) return refuse(kReadDid, nrc::kIncorrectLength);
    Bytes answer{kReadDid + kPositive};
    for (std::size_t i = 1; i + 1 < r.size(); i += 2) {
        const uint16_t id = static_cast<uint16_t>(r.bytes[i] << 8 | r.bytes[i + 1]);
        answer.insert(answer.end(), {r.bytes[i], r.bytes[i + 1]});
        // Taken from the running session ahead of the lookup, so a configured DID with this id is
        // not consulted on a read.
        if (id == kDidActiveSession) {
            answer.push_back(session());
            continue;
        }
        std::size_t at = 0;
        const DidConfig* d = did(id, at);
        // One unknown id refuses the whole request; the data gathered so far is dropped.
        if (!d) return refuse(kReadDid, nrc::kOutOfRange);
        if (d->writable)
            answer.insert(answer.end(), memory_.dids + at, memory_.dids + at + d->data.size());
        else
            answer.insert(answer.end(), d->data.begin(), d->data.end());
    }
    if (answer.size() > r.maxResponse) return refuse(kReadDid, nrc::kResponseTooLong);
    return answer;
}

Bootloader::Answer Bootloader::writeDataByIdentifier(const Request& r) {
    if (r.size() < 4) return refuse(kWriteDid, nrc::kIncorrectLength);
    const uint16_t id = static_cast<uint16_t>(r.bytes[1] << 8 | r.bytes[2]);
    std::size_t at = 0;
    const DidConfig* d = did(id, at);
    if (!d || !d->writable) return refuse(kWriteDid, nrc::kOutOfRange);
    // A write replaces the DID whole. The configured size is also its room in the store, so a
    // longer value would run into the next DID.
    if (r.size() != 3 + d->data.size()) return refuse(kWriteDid, nrc::kIncorrectLength);
    if (!state().unlockedLevel) return refuse(kWriteDid, nrc::kSecurityDenied);
    // This has to come before the copy, while the old bytes are still in place.
    journal_->save(memory_.dids + at, d->data.size());
    std::memcpy(const_cast<uint8_t*>(memory_.dids) + at, r.bytes.data() + 3, d->data.size());
    return Bytes{kWriteDid + kPositive, r.bytes[1], r.bytes[2]};
}

Bootloader::Answer Bootloader::readDtcInformation(const Request& r) {
    if (r.size() < 2) return refuse(kReadDtc, nrc::kIncorrectLength);
    const uint8_t sub = r.bytes[1];
    if (sub != kByStatusMask && sub != kSupportedDtcs) return refuse(kReadDtc, nrc::kSubFunctionNotSupported);
    if (r.size() != (sub == kByStatusMask ? 3u : 2u)) return refuse(kReadDtc, nrc::kIncorrectLength);
    const uint8_t available = boot().dtcAvailability;
    Bytes answer{kReadDtc + kPositive, sub, available};
    for (std::size_t i = 0; i < boot().dtcs.size(); ++i) {
        // Bits outside the availability mask neither match nor get reported. With all bits
        // available, status 0x50 is listed for mask 0x40 and skipped for mask 0x08.
        const uint8_t status = state().dtcStatus[i] & available;
        if (sub == kByStatusMask && (status & r.bytes[2]) == 0) continue;
        const uint32_t code = boot().dtcs[i].code;
        answer.insert(answer.end(), {static_cast<uint8_t>(code >> 16), static_cast<uint8_t>(code >> 8),
                                     static_cast<uint8_t>(code), status});
    }
    return answer;
}

Bootloader::Answer Bootloader::clearDtcInformation(const Request& r) {
    if (r.size() != 4) return refuse(kClearDtc, nrc::kIncorrectLength);
    const uint32_t group = uint32_t{r.bytes[1]} << 16 | uint32_t{r.bytes[2]} << 8 | r.bytes[3];
    const auto& dtcs = boot().dtcs;
    const auto one = std::find_if(dtcs.begin(), dtcs.end(), [&](const DtcConfig& d) { return d.code == group; });
    // Refused ahead of edit(), so an unknown group leaves the state untouched.
    if (group != kAllGroups && one == dtcs.end()) return refuse(kClearDtc, nrc::kOutOfRange);
    BootState& s = edit();
    for (std::size_t i = 0; i < dtcs.size(); ++i)
        if (group == kAllGroups || dtcs[i].code == group) s.dtcStatus[i] = kClearedStatus;
    return Bytes{kClearDtc + kPositive};
}

Bootloader::Answer Bootloader::communicationControl(const Request& r) {
    if (session() == kDefaultSession) return refuse(kCommunicationControl, nrc::kServiceNotInSession);
    if (r.size() < 2) return refuse(kCommunicationControl, nrc::kIncorrectLength);
    // The suppress bit is stripped for the check and looked at again after the change: 0x83 sets
    // control 3 and gets no answer. Refusals go out whether it is set or not.
    const uint8_t control = r.bytes[1] & static_cast<uint8_t>(~kSuppressBit);
    // Enable or disable reception and transmission; the forms naming a node are not kept.
    if (control > 3) return refuse(kCommunicationControl, nrc::kSubFunctionNotSupported);
    if (r.size() != 3) return refuse(kCommunicationControl, nrc::kIncorrectLength);
    // The low two bits pick the kinds of message concerned; a request that picks none is refused.
    if ((r.bytes[2] & 0x03) == 0) return refuse(kCommunicationControl, nrc::kOutOfRange);
    edit().communication = control;
    if (r.bytes[1] & kSuppressBit) return std::nullopt;
    return Bytes{kCommunicationControl + kPositive, control};
}

Bootloader::Answer Bootloader::controlDtcSetting(const Request& r) {
    if (session() == kDefaultSession) return refuse(kControlDtcSetting, nrc::kServiceNotInSession);
    if (r.size() < 2) return refuse(kControlDtcSetting, nrc::kIncorrectLength);
    const uint8_t setting = r.bytes[1] & static_cast<uint8_t>(~kSuppressBit);
    if (setting != 1 && setting != 2) return refuse(kControlDtcSetting, nrc::kSubFunctionNotSupported);
    // The flag is the inverse of on: setting 2 stores 1, setting 1 stores 0. Bytes after the
    // sub-function are accepted and not read.
    edit().dtcSettingOff = setting == 2 ? 1 : 0;
    if (r.bytes[1] & kSuppressBit) return std::nullopt;
    return Bytes{kControlDtcSetting + kPositive, setting};
}

}  // namespace qvsim
