// Runs in both flavours: list headers are byte-packed, the pointer as wide as the build's.
#include <gtest/gtest.h>

#include <cstring>

#include "flavour.h"
#include "list_header.h"

namespace qvj {
namespace {

TEST(ListHeader, PointerFollowsTheCountDirectly) {
    uint8_t bytes[12] = {3, 0, 0, 0, 0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55};
    const ListHeader h = decodeListHeader(bytes);
    EXPECT_EQ(h.count, 3u);
    EXPECT_EQ(listHeaderSize(), kFlavour32 ? 8u : 12u);
    if (kFlavour32) {
        EXPECT_EQ(h.elements, uintptr_t(0x11223344u));
    } else {
        EXPECT_EQ(uint64_t(h.elements), 0x5566778811223344ull);
    }
}

TEST(ListHeader, UnreadableListIsRefused) {
    ListHeader h;
    EXPECT_FALSE(readListHeader(nullptr, h));
    EXPECT_FALSE(readListHeader(reinterpret_cast<const void*>(uintptr_t(0x10)), h));
}

}  // namespace
}  // namespace qvj
