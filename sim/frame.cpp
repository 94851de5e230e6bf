/*
 * Converts between the adapter's record format and the plain CanFrame the simulation works with,
 * and maps DLC codes to byte counts. frameFromRecord() checks and unpacks what a caller wants to
 * send; receivedRecord() packs a frame for a reader. They rely on decodeIdentifier() and
 * encodeIdentifier(), which undo each other for identifiers within range.
 */
#include "frame.h"

#include <algorithm>
#include <cstring>

namespace qvsim {
namespace {

// Indexed by DLC code. fdDlcFor() needs the ascending order, as it takes the first entry that is
// long enough.
constexpr std::array<uint8_t, 16> kFdLengths{0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
constexpr uint32_t kStandardIdMask = 0x7FF;
constexpr uint32_t kExtendedIdMask = 0x1FFFFFFF;
constexpr unsigned kExtendedLowBits = 18;
constexpr uint32_t kExtendedLowMask = (1u << kExtendedLowBits) - 1;

}  // namespace

uint8_t CanFrame::length() const { return payloadLength(dlc, fd); }

uint8_t payloadLength(uint8_t dlc, bool fd) {
    dlc &= 0xF;
    return fd ? kFdLengths[dlc] : std::min<uint8_t>(dlc, 8);
}

uint8_t fdDlcFor(uint8_t length) {
    for (uint8_t code = 0; code < kFdLengths.size(); ++code)
        if (kFdLengths[code] >= length) return code;
    return 15;
}

// Extended 0x18DA10F1 splits into base 0x636 and low part 0x210F1, which gives 0x10878E36.
uint32_t encodeIdentifier(uint32_t id, bool extended) {
    if (!extended) return id & kStandardIdMask;
    // The base (top 11 bits) sits where a standard identifier would, so both
    // forms arbitrate alike on the bits they share.
    return ((id >> kExtendedLowBits) & kStandardIdMask) | ((id & kExtendedLowMask) << 11);
}

uint32_t decodeIdentifier(uint32_t encoded, bool extended) {
    if (!extended) return encoded & kStandardIdMask;
    return ((encoded & kStandardIdMask) << kExtendedLowBits) | ((encoded >> 11) & kExtendedLowMask);
}

// A false result can leave the frame partly filled, so its content counts only on true.
bool frameFromRecord(const QvCanRecord& record, CanFrame& frame) {
    if ((record.header & kRecordTypeMask) != kRecordTypeCan) return false;
    const uint32_t control = record.control;
    frame.extended = (control & kControlIde) != 0;
    frame.fd = (control & kControlFdf) != 0;
    frame.brs = (control & kControlBrs) != 0;
    frame.dlc = static_cast<uint8_t>(control & kControlDlcMask);
    if (frame.brs && !frame.fd) return false;
    const uint32_t limit = frame.extended ? kExtendedIdMask : kStandardIdMask;
    if ((record.identifier & ~limit) != 0) return false;
    frame.id = decodeIdentifier(record.identifier, frame.extended);
    const uint8_t n = frame.length();
    // The record length counts 8 bytes besides the payload: an FD frame with DLC 9 carries 12
    // bytes and needs at least 20.
    if (record.length < 8u + n || record.length > kRecordLength) return false;
    frame.data.fill(0);
    std::memcpy(frame.data.data(), record.data, n);
    return true;
}

QvCanRecord receivedRecord(const CanFrame& frame, uint32_t timestampUs) {
    QvCanRecord r{};
    r.header = kRecordTypeCan;
    r.length = kRecordLength;
    r.timestamp = timestampUs;
    r.identifier = encodeIdentifier(frame.id, frame.extended);
    r.control = frame.dlc | (frame.extended ? kControlIde : 0) | (frame.fd ? kControlFdf : 0) |
                (frame.brs ? kControlBrs : 0);
    std::memcpy(r.data, frame.data.data(), frame.length());
    return r;
}

}  // namespace qvsim
