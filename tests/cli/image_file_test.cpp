// The flash command's file readers against files srec_cat wrote (fixtures/,
// made from three byte patterns; see fixtures/README) and against faults.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "image_file.h"
#include "test_env.h"

namespace qvj::test {
namespace {

using client::Image;
using client::ImageFormat;

std::vector<uint8_t> pattern(unsigned seed, size_t n) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = uint8_t(i * seed + (i >> 8) + seed);
    return out;
}

std::string fixture(const char* name) { return (binaryFolder() / "cli-fixtures" / name).string(); }

// What srec_cat was given: 5000 bytes at 0x10000, 4096 at 0x1F800 (across a
// 64 KiB boundary, so the HEX file changes its linear address inside it), 300 at 0x200000.
void expectGaps(const Image& image) {
    ASSERT_EQ(image.segments.size(), 3u);
    EXPECT_EQ(image.segments[0].address, 0x10000u);
    EXPECT_EQ(image.segments[0].bytes, pattern(7, 5000));
    EXPECT_EQ(image.segments[1].address, 0x1F800u);
    EXPECT_EQ(image.segments[1].bytes, pattern(13, 4096));
    EXPECT_EQ(image.segments[2].address, 0x200000u);
    EXPECT_EQ(image.segments[2].bytes, pattern(29, 300));
    EXPECT_EQ(image.size(), 5000u + 4096u + 300u);
}

TEST(ImageFile, ReadsWhatSrecCatWrites) {
    Image image;
    std::string error;
    ASSERT_TRUE(client::readImageFile(fixture("gaps.hex"), std::nullopt, image, error)) << error;
    EXPECT_EQ(image.format, ImageFormat::IntelHex);
    expectGaps(image);
    ASSERT_TRUE(client::readImageFile(fixture("gaps.s37"), std::nullopt, image, error)) << error;
    EXPECT_EQ(image.format, ImageFormat::SRecord);
    expectGaps(image);
    // S1 records with an S9 start address.
    ASSERT_TRUE(client::readImageFile(fixture("small.s19"), std::nullopt, image, error)) << error;
    ASSERT_EQ(image.segments.size(), 1u);
    EXPECT_EQ(image.segments[0].address, 0x1000u);
    EXPECT_EQ(image.segments[0].bytes, pattern(29, 300));
}

TEST(ImageFile, BinaryGoesWhereTheAddressSays) {
    const auto file = freshFolder("binary") / "app.bin";
    const auto bytes = pattern(3, 1000);
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    Image image;
    std::string error;
    ASSERT_TRUE(client::readImageFile(file.string(), 0x8000, image, error)) << error;
    ASSERT_EQ(image.segments.size(), 1u);
    EXPECT_EQ(image.segments[0].address, 0x8000u);
    EXPECT_EQ(image.segments[0].bytes, bytes);
    // A binary without an address is not guessed at.
    EXPECT_FALSE(client::readImageFile(file.string(), std::nullopt, image, error));
    EXPECT_NE(error.find("needs --address"), std::string::npos) << error;
    EXPECT_FALSE(client::readImageFile(file.string(), 0xFFFFFF00u, image, error));
    EXPECT_NE(error.find("beyond the 32-bit address space"), std::string::npos) << error;
    EXPECT_FALSE(client::readImageFile((freshFolder("none") / "missing.hex").string(), std::nullopt, image, error));
    EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
    EXPECT_NE(error.find("missing.hex"), std::string::npos) << error;
}

TEST(ImageFile, RecordsJoinAndSortAcrossLines) {
    // Two records out of order that touch make one segment; CR LF line ends.
    std::istringstream in(":02100200334475\r\n:021000001122BB\r\n:00000001FF\r\n");
    Image image;
    std::string error;
    ASSERT_TRUE(client::readIntelHex(in, "t.hex", image, error)) << error;
    ASSERT_EQ(image.segments.size(), 1u);
    EXPECT_EQ(image.segments[0].address, 0x1000u);
    EXPECT_EQ(image.segments[0].bytes, (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44}));
    // An extended segment address (02): the base is the value times 16.
    std::istringstream segment(":020000021000EC\n:01001000559A\n:00000001FF\n");
    ASSERT_TRUE(client::readIntelHex(segment, "s.hex", image, error)) << error;
    EXPECT_EQ(image.segments[0].address, 0x10010u);
}

TEST(ImageFile, FaultsNameTheFileTheLineAndTheReason) {
    const struct {
        bool hex;
        const char* text;
        const char* message;
    } cases[] = {
        {true, ":021000001122BA\n:00000001FF\n", "x.hex, line 1: checksum BA where the record's bytes give BB"},
        {true, ":021000001122BB\n", "x.hex, line 1: no end-of-file record (01)"},
        {true, ":021000001122BB\n:00000001FF\n:021000001122BB\n", "line 3: a record after the end-of-file record"},
        {true, ":031000001122BA\n:00000001FF\n", "line 1: the length byte says 3 data bytes, the line holds 2"},
        {true, ":02100000G122BB\n", "line 1: \"G\" is not a hex digit"},
        {true, ":021000001122BB1\n", "line 1: an odd number of hex digits"},
        {true, ":021000061122B5\n", "line 1: unknown record type 06"},
        {true, ":0100000411EA\n", "line 1: an extended linear address (04) takes 2 data bytes, not 1"},
        {true, ":021000001122BB\n;00000001FF\n", "line 2: a record starts with ':', not \";\""},
        {true, ":021000001122BB\n:02100100334476\n:00000001FF\n", "line 2: data at 0x00001001 overlaps what line 1 gave"},
        {true, ":020000040000FA\n:00000001FF\n", "line 2: the file holds no data"},
        {true, ":02000004FFFFFC\n:04FFFE001122334455\n:00000001FF\n", "line 2: data beyond the 32-bit address space"},
        {false, "S10510001122B6\n", "x.s19, line 1: checksum B6 where the record's bytes give B7"},
        {false, "S10610001122B6\n", "line 1: the count byte says 6 bytes follow, the line holds 5"},
        {false, "S4051000112298\n", "line 1: \"S4\" is not an S-record type"},
        {false, "X1051000112298\n", "line 1: \"X1\" is not an S-record type"},
        {false, "S10510001122B7\nS5030002FA\n", "line 2: the count record says 2 data records, 1 came before it"},
        {false, "S10510001122B7\nS9031000EC\nS10510001122B7\n", "line 3: a record after the termination record"},
        {false, "S2021DE0\n", "line 1: S2 needs 3 address bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::istringstream in(c.text);
        Image image;
        std::string error;
        const bool read = c.hex ? client::readIntelHex(in, "x.hex", image, error)
                                : client::readSRecord(in, "x.s19", image, error);
        EXPECT_FALSE(read);
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

TEST(ImageFile, Crc32IsTheIeeeOne) {
    const std::string text = "123456789";
    EXPECT_EQ(client::crc32(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0xCBF43926u);
    // Continued over two pieces as over one.
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    EXPECT_EQ(client::crc32(p + 4, 5, client::crc32(p, 4)), 0xCBF43926u);
}

}  // namespace
}  // namespace qvj::test
