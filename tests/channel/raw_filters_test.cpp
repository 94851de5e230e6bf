/*
 * Checks how a table of raw CAN filters decides whether a received frame is delivered: it takes a
 * matching pass filter and no matching block filter. filter() and frame() build the two sides,
 * with the identifier in the first four data bytes and its format as a flag, in TxFlags on the
 * filter and in RxStatus on the frame.
 */
#include "raw_filters.h"

#include <gtest/gtest.h>

#include "native_record.h"

namespace qvj {
namespace {

using namespace j2534;

RawFilter filter(uint32_t type, uint32_t mask, uint32_t pattern, bool extended = false, uint32_t size = 4) {
    RawFilter f;
    f.type = type;
    f.mask.DataSize = f.pattern.DataSize = size;
    f.mask.TxFlags = f.pattern.TxFlags = extended ? CAN_29BIT_ID : 0;
    writeBigEndian32(f.mask.Data, mask);
    writeBigEndian32(f.pattern.Data, pattern);
    return f;
}

PASSTHRU_MSG frame(uint32_t id, bool extended = false, uint32_t payload = 0) {
    PASSTHRU_MSG m{};
    m.RxStatus = extended ? CAN_29BIT_ID : 0;
    m.DataSize = 4 + payload;
    writeBigEndian32(m.Data, id);
    return m;
}

TEST(RawFilters, EmptyTableAcceptsNothing) { EXPECT_FALSE(rawFilterAccepts({}, frame(0x7E8))); }

TEST(RawFilters, PassMatchesByMaskAndFormat) {
    RawFilterTable t{{1, filter(PASS_FILTER, 0x7FF, 0x7E8)}};
    EXPECT_TRUE(rawFilterAccepts(t, frame(0x7E8)));
    EXPECT_FALSE(rawFilterAccepts(t, frame(0x7E9)));
    EXPECT_FALSE(rawFilterAccepts(t, frame(0x7E8, true)));  // other identifier format

    // A zero mask ignores the identifier bits but not the format, so this accepts an 11-bit frame
    // and still refuses a 29-bit one.
    RawFilterTable all{{1, filter(PASS_FILTER, 0, 0)}};
    EXPECT_TRUE(rawFilterAccepts(all, frame(0x123, false, 8)));
    EXPECT_FALSE(rawFilterAccepts(all, frame(0x123, true)));
}

TEST(RawFilters, BlockWinsWhateverTheOrder) {
    RawFilterTable t{{1, filter(PASS_FILTER, 0, 0)}, {2, filter(BLOCK_FILTER, 0x7FF, 0x7E8)}};
    EXPECT_FALSE(rawFilterAccepts(t, frame(0x7E8)));
    EXPECT_TRUE(rawFilterAccepts(t, frame(0x7E0)));
    RawFilterTable reversed{{1, filter(BLOCK_FILTER, 0x7FF, 0x7E8)}, {2, filter(PASS_FILTER, 0, 0)}};
    EXPECT_FALSE(rawFilterAccepts(reversed, frame(0x7E8)));
}

TEST(RawFilters, LongerPatternNeedsPayload) {
    // The pattern is 6 bytes long, so even with a zero mask a bare 4-byte frame is too short,
    // while 4 + 2 payload bytes just suffice.
    RawFilter f = filter(PASS_FILTER, 0, 0, false, 6);
    RawFilterTable t{{1, f}};
    EXPECT_FALSE(rawFilterAccepts(t, frame(0x100)));
    EXPECT_TRUE(rawFilterAccepts(t, frame(0x100, false, 2)));
    EXPECT_EQ(countFilters(t, PASS_FILTER), 1u);
    EXPECT_EQ(countFilters(t, BLOCK_FILTER), 0u);
}

}  // namespace
}  // namespace qvj
