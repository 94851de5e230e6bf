// The frame record QV_Read and QV_Write exchange, and its conversion to and
// from PASSTHRU_MSG. Pure functions: no clock, no lock, no adapter.
#pragma once

#include <cstdint>

#include "j2534/j2534.h"
#include "native_api.h"

namespace qvj {

inline constexpr uint16_t kRecordTypeMask = 0x7;
inline constexpr uint16_t kRecordTypeCan = 2;
inline constexpr uint16_t kRecordConfirmation = 0x8;
inline constexpr uint16_t kRecordWriteLength = 72;

inline constexpr uint32_t kControlDlcMask = 0xF;
inline constexpr uint32_t kControlIde = 1u << 4;
inline constexpr uint32_t kControlIgnored = 1u << 5;
inline constexpr uint32_t kControlBrs = 1u << 6;
inline constexpr uint32_t kControlFdf = 1u << 7;
inline constexpr uint32_t kControlEsi = 1u << 8;
inline constexpr uint32_t kControlSequenceShift = 9;

// Payload length of each DLC code.
inline constexpr uint8_t kDlcTable[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};

// DLC code of a payload length; 15 for a length not in the table.
uint32_t dlcCode(uint32_t length);
bool isDlcLength(uint32_t length);

// 29-bit identifiers travel with their top 11 bits in 0-10 and the low 18 in 11-28.
uint32_t identifierWord(uint32_t identifier, bool extended);
uint32_t identifierFromWord(uint32_t word, bool extended);

uint32_t readBigEndian32(const uint8_t* bytes);
void writeBigEndian32(uint8_t* bytes, uint32_t value);

// A frame to write: header 2, length 72, the identifier, DLC, IDE/FDF/BRS and sequence.
NativeCanRecord buildTransmitRecord(uint32_t identifier, bool extended, const uint8_t* payload, uint32_t length,
                                    bool fdf, bool brs, uint8_t sequence);

uint8_t recordSequence(const NativeCanRecord& record);

}  // namespace qvj
