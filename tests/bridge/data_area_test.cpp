// Messages in a slot's data area: what a PASSTHRU_MSG carries across, and
// nothing past the area's end or past what the caller's memory holds.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "data_area.h"
#include "memory_regions.h"

namespace qvj::test {
namespace {

using j2534::PASSTHRU_MSG;

PASSTHRU_MSG message(uint32_t dataSize) {
    PASSTHRU_MSG m{};
    m.ProtocolID = 0x8011;
    m.RxStatus = 0x100;
    m.TxFlags = 0x180040;
    m.Timestamp = 0xDEADBEEF;
    m.DataSize = dataSize;
    m.ExtraDataIndex = dataSize / 2;
    for (size_t i = 0; i < sizeof m.Data; ++i) m.Data[i] = uint8_t(i * 7 + 1);
    return m;
}

// Each size crosses with its fields as they were, its carried bytes, and
// zeros after them; a size past what a record holds carries the whole record.
TEST(DataArea, MessagesOfEverySizeCrossWhole) {
    for (const uint32_t size : {0u, 1u, 4u, 5u, 12u, 68u, 4127u, 4128u, 4129u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(size);
        const PASSTHRU_MSG in = message(size);
        const uint32_t carried = size < 4128 ? size : 4128;
        std::vector<std::byte> area(bridge::wire::messageBytes(size));
        bridge::DataWriter writer(area.data(), area.size() - 1);
        EXPECT_FALSE(writer.putMessage(in)) << "one byte short of room";
        EXPECT_EQ(writer.used(), 0u);
        bridge::DataWriter fits(area.data(), area.size());
        ASSERT_TRUE(fits.putMessage(in));
        EXPECT_EQ(fits.used(), area.size());
        EXPECT_EQ(area.size() % 4, 0u);

        PASSTHRU_MSG out;
        std::memset(&out, 0xEE, sizeof out);
        bridge::DataReader reader(area.data(), area.size());
        ASSERT_TRUE(reader.getMessage(out));
        EXPECT_EQ(std::memcmp(&out, &in, 24 + carried), 0);
        for (uint32_t i = carried; i < sizeof out.Data; ++i) ASSERT_EQ(out.Data[i], 0) << "byte " << i;
        EXPECT_FALSE(bridge::DataReader(area.data(), area.size() - 1).getMessage(out)) << "cut short";
    }
}

// A caller's message read guarded: a head or data that runs into memory
// without access is refused, and the area keeps only whole messages.
TEST(DataArea, CallerMessagesAreReadGuarded) {
    platform::TestPages pages{platform::PageAccess::ReadWrite, platform::PageAccess::ReadWrite,
                              platform::PageAccess::NoAccess};
    ASSERT_TRUE(pages);
    char* end = pages.page(2);  // the first byte without access
    const struct {
        const char* what;
        size_t at;  // bytes before the page without access
        uint32_t dataSize;
        bool readable;
    } cases[] = {
        {"all before the hole", 24 + 8, 8, true},
        {"data into the hole", 24 + 7, 8, false},
        {"head into the hole", 20, 0, false},
        {"a huge size reads only what a record holds", sizeof(PASSTHRU_MSG), 0xFFFFFFFF, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        char* at = end - c.at;
        PASSTHRU_MSG m = message(c.dataSize);
        std::memcpy(at, &m, std::min(c.at, sizeof m));
        std::vector<std::byte> area(8192);
        bridge::DataWriter writer(area.data(), area.size());
        const auto copy = writer.putCallerMessage(at);
        EXPECT_EQ(copy, c.readable ? bridge::DataWriter::Copy::Done : bridge::DataWriter::Copy::Unreadable);
        EXPECT_EQ(writer.used(), c.readable ? size_t(bridge::wire::messageBytes(c.dataSize)) : 0u);
    }
}

}  // namespace
}  // namespace qvj::test
