/*
 * Converts lengths, identifiers and sequence numbers to and from the bit fields of the adapter's
 * frame record. buildTransmitRecord combines the helpers into a complete record to write.
 * recordSequence reads back the number that ties a confirmation to its window entry.
 */
#include "native_record.h"

#include <cstring>

namespace qvj {

uint32_t dlcCode(uint32_t length) {
    for (uint32_t code = 0; code < 16; ++code)
        if (kDlcTable[code] == length) return code;
    return 15;
}

// Code 15 also stands for "not found", so the table is read back: 9 gives code 15, whose length 64
// differs from 9, hence false.
bool isDlcLength(uint32_t length) { return length <= 64 && kDlcTable[dlcCode(length)] == length; }

uint32_t identifierWord(uint32_t identifier, bool extended) {
    if (!extended) return identifier & 0x7FF;
    // 0x18DAF110 splits into 0x636 (top 11 bits) and 0x2F110 (low 18), giving 0x17888636.
    return ((identifier >> 18) & 0x7FF) | ((identifier & 0x3FFFF) << 11);
}

uint32_t identifierFromWord(uint32_t word, bool extended) {
    if (!extended) return word & 0x7FF;
    return ((word & 0x7FF) << 18) | ((word >> 11) & 0x3FFFF);
}

uint32_t readBigEndian32(const uint8_t* b) {
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

void writeBigEndian32(uint8_t* b, uint32_t v) {
    b[0] = uint8_t(v >> 24);
    b[1] = uint8_t(v >> 16);
    b[2] = uint8_t(v >> 8);
    b[3] = uint8_t(v);
}

NativeCanRecord buildTransmitRecord(uint32_t identifier, bool extended, const uint8_t* payload, uint32_t length,
                                    bool fdf, bool brs, uint8_t sequence) {
    NativeCanRecord r{};
    r.header = kRecordTypeCan;
    r.length = kRecordWriteLength;
    r.identifier = identifierWord(identifier, extended);
    // BRS is set only together with FDF. Eight classic bytes with an 11-bit identifier and
    // sequence 3 give 0x608.
    r.control = dlcCode(length) | (extended ? kControlIde : 0) | (fdf ? kControlFdf : 0) |
                (fdf && brs ? kControlBrs : 0) | (uint32_t(sequence) << kControlSequenceShift);
    if (length > sizeof r.data) length = sizeof r.data;
    if (length > 0) std::memcpy(r.data, payload, length);
    return r;
}

uint8_t recordSequence(const NativeCanRecord& record) {
    return static_cast<uint8_t>(record.control >> kControlSequenceShift);
}

}  // namespace qvj
