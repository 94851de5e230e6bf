// CAN frames as the simulation sees them, and their record encoding.
#pragma once

#include <array>
#include <cstdint>

#include "qvapi.h"

namespace qvsim {

static_assert(sizeof(QvChannelInfo) == 108);
static_assert(sizeof(QvCanRecord) == 96);
static_assert(sizeof(QvBitrate) == 12);

inline constexpr uint16_t kRecordTypeMask = 0x7;
inline constexpr uint16_t kRecordTypeCan = 2;
inline constexpr uint16_t kHeaderConfirmation = 0x8;
inline constexpr uint16_t kRecordLength = 72;

inline constexpr uint32_t kControlDlcMask = 0xF;
inline constexpr uint32_t kControlIde = 1u << 4;
inline constexpr uint32_t kControlBrs = 1u << 6;
inline constexpr uint32_t kControlFdf = 1u << 7;
inline constexpr uint32_t kControlEsi = 1u << 8;
inline constexpr unsigned kSequenceShift = 9;
inline constexpr uint32_t kSequenceMask = 0xFFu << kSequenceShift;

inline constexpr uint16_t kCapabilityCan = 0x0002;
inline constexpr uint16_t kCapabilityCanFd = 0x0004;

struct CanFrame {
    uint32_t id = 0;  // plain identifier, not the record's split form
    bool extended = false;
    bool fd = false;
    bool brs = false;
    uint8_t dlc = 0;  // the code as sent; classic codes 9-15 carry 8 bytes
    std::array<uint8_t, 64> data{};

    uint8_t length() const;
};

uint8_t payloadLength(uint8_t dlc, bool fd);
// Smallest DLC code of an FD frame that carries `length` bytes.
uint8_t fdDlcFor(uint8_t length);

uint32_t encodeIdentifier(uint32_t id, bool extended);
uint32_t decodeIdentifier(uint32_t encoded, bool extended);

// Reads a record the caller wants to transmit; false when it is no valid frame.
[[nodiscard]] bool frameFromRecord(const QvCanRecord& record, CanFrame& frame);
// A received-frame record (type 2, no confirmation bit, sequence 0).
QvCanRecord receivedRecord(const CanFrame& frame, uint32_t timestampUs);

}  // namespace qvsim
