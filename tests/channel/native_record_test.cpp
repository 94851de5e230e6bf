/*
 * Checks the bit layout of CAN records: how identifiers are packed into a word and back, which DLC
 * code a length gets, and what a finished transmit record holds.
 */
#include "native_record.h"

#include <gtest/gtest.h>

namespace qvj {
namespace {

TEST(NativeRecord, IdentifierWords) {
    // The upper 11 bits of a 29-bit identifier go to the bottom of the word, the lower 18 above
    // them: 0x18DAF110 splits into 0x636 and 0x2F110, and 0x2F110 << 11 | 0x636 = 0x17888636.
    EXPECT_EQ(identifierWord(0x18DAF110, true), 0x17888636u);
    EXPECT_EQ(identifierFromWord(0x17888636, true), 0x18DAF110u);
    EXPECT_EQ(identifierWord(0x7E8, false), 0x7E8u);
    EXPECT_EQ(identifierFromWord(0xFFFFF7E8, false), 0x7E8u);
    for (uint32_t id : {0u, 1u, 0x3FFFFu, 0x40000u, 0x1FFFFFFFu, 0x12345678u & 0x1FFFFFFF})
        EXPECT_EQ(identifierFromWord(identifierWord(id, true), true), id) << std::hex << id;
}

TEST(NativeRecord, DlcCodes) {
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 0},   {8, 8},   {9, 15},  {12, 9}, {16, 10}, {20, 11},
                                                   {24, 12}, {32, 13}, {48, 14}, {64, 15}, {63, 15}};
    // Lengths that no DLC can express, 9 and 63 here, still get code 15, so dlcCode alone does not
    // tell whether a length is valid; isDlcLength does.
    for (const auto& [length, code] : cases) EXPECT_EQ(dlcCode(length), code) << length;
    EXPECT_TRUE(isDlcLength(12));
    EXPECT_FALSE(isDlcLength(9));
    EXPECT_FALSE(isDlcLength(65));
}

TEST(NativeRecord, TransmitRecordLayout) {
    const uint8_t payload[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const NativeCanRecord r = buildTransmitRecord(0x18DAF110, true, payload, 12, true, true, 0xA5);
    EXPECT_EQ(r.header, 2);
    EXPECT_EQ(r.length, 72);
    EXPECT_EQ(r.timestamp, 0u);
    EXPECT_EQ(r.identifier, 0x17888636u);
    EXPECT_EQ(r.control, 9u | kControlIde | kControlFdf | kControlBrs | (0xA5u << 9));
    EXPECT_EQ(recordSequence(r), 0xA5);
    EXPECT_EQ(r.data[11], 12);
    EXPECT_EQ(r.data[12], 0);

    const NativeCanRecord classic = buildTransmitRecord(0x7E0, false, payload, 8, false, true, 0);
    EXPECT_EQ(classic.control, 8u);  // no BRS without FDF
}

}  // namespace
}  // namespace qvj
