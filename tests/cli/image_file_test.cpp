// The flash command's file readers against files srec_cat wrote (fixtures/,
// made from three byte patterns; see fixtures/README) and against faults.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "image_file.h"
#include "test_env.h"

namespace qvj::test {
namespace {

using client::Image;
using client::ImageFormat;

// The middle term changes the values from one 256-byte page to the next. With seed 7 byte 0 is 7
// and byte 256 is 8; without that term both would be 7, and data misplaced by a multiple of 256
// would look right.
std::vector<uint8_t> pattern(unsigned seed, size_t n) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = uint8_t(i * seed + (i >> 8) + seed);
    return out;
}

// The fixtures are looked up beside the test program, so the tests do not depend on the folder
// they are started from.
std::string fixture(const char* name) { return (binaryFolder() / "cli-fixtures" / name).string(); }

// What srec_cat was given: 5000 bytes at 0x10000, 4096 at 0x1F800 (across a
// 64 KiB boundary, so the HEX file changes its linear address inside it), 300 at 0x200000.
void expectGaps(const Image& image) {
    // Guards the indexing below. In a helper an ASSERT returns from the helper only, so the
    // calling test carries on after a failure here.
    ASSERT_EQ(image.segments.size(), 3u);
    EXPECT_EQ(image.segments[0].address, 0x10000u);
    EXPECT_EQ(image.segments[0].bytes, pattern(7, 5000));
    EXPECT_EQ(image.segments[1].address, 0x1F800u);
    // Half of these bytes lie below 0x20000 and half above. They must still come out as one
    // segment, since the change of base address in the file leaves no gap in the data.
    EXPECT_EQ(image.segments[1].bytes, pattern(13, 4096));
    EXPECT_EQ(image.segments[2].address, 0x200000u);
    EXPECT_EQ(image.segments[2].bytes, pattern(29, 300));
    EXPECT_EQ(image.size(), 5000u + 4096u + 300u);
}

// One Image takes all three reads in turn, so each read must replace what the one before it left.
// Were segments added up, the second call would find six and not three.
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
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is read back.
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
    // Only 256 bytes lie between 0xFFFFFF00 and the end of the address space, and the file holds
    // 1000.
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
    // The record for 0x1002 comes before the one for 0x1000. The reader has to sort them and then
    // join them, as the first ends at 0x1001, right below where the second begins.
    ASSERT_TRUE(client::readIntelHex(in, "t.hex", image, error)) << error;
    ASSERT_EQ(image.segments.size(), 1u);
    EXPECT_EQ(image.segments[0].address, 0x1000u);
    EXPECT_EQ(image.segments[0].bytes, (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44}));
    // An extended segment address (02): the base is the value times 16.
    std::istringstream segment(":020000021000EC\n:01001000559A\n:00000001FF\n");
    ASSERT_TRUE(client::readIntelHex(segment, "s.hex", image, error)) << error;
    // The base is 0x1000 times 16, or 0x10000, to which the record's own address 0x0010 is added.
    // The image still held the segment at 0x1000 from the read above, so this also shows it was
    // replaced.
    EXPECT_EQ(image.segments[0].address, 0x10010u);
}

// An Intel HEX record with its checksum.
std::string record(uint8_t type, uint16_t address, const std::vector<uint8_t>& data) {
    // Byte count, address with the high byte first, then type, which is the order the format asks
    // for. The count is a single byte, so data may hold at most 255. For example, type 0 at 0x1000
    // with 11 22 gives ":021000001122BB".
    std::vector<uint8_t> b{uint8_t(data.size()), uint8_t(address >> 8), uint8_t(address), type};
    b.insert(b.end(), data.begin(), data.end());
    uint8_t sum = 0;
    for (const uint8_t v : b) sum = uint8_t(sum + v);
    // The checksum brings the sum of all bytes to 0 modulo 256. For a sum of 0x45 it is 0xBB; for
    // a sum of 0 the cast turns 0x100 into 0.
    b.push_back(uint8_t(0x100 - sum));
    std::string line = ":";
    // Room for the two digits and the terminating NUL that snprintf writes.
    char digits[4];
    for (const uint8_t v : b) {
        std::snprintf(digits, sizeof digits, "%02X", v);
        line += digits;
    }
    return line + "\n";
}
const std::string kEnd = ":00000001FF\n";

// What srec_cat 1.64 reads from each (srec_cat F -intel -o - -motorola
// -address-length=4): its segments, or its refusal.
TEST(ImageFile, IntelHexAddressesAsSrecCatReadsThem) {
    // Expected segments are listed by rising address, not in the order of the data, so a tail that
    // wraps comes first. In the second case the base is 0xFFFF0 and the record starts at offset
    // 0xFFF0, which is 0x10FFE0. Sixteen bytes reach offset 0xFFFF, and the last two go on at
    // offset 0, back at 0xFFFF0.
    const struct {
        std::string text;
        std::vector<client::Segment> segments;  // none: refused
        const char* message;
    } cases[] = {
        // After an extended segment address (02) a record's tail wraps to the
        // start of its 64 KiB segment: 03 04 at 0x10000, 01 02 at 0x1FFFE.
        {record(2, 0, {0x10, 0x00}) + record(0, 0xFFFE, {1, 2, 3, 4}) + kEnd,
         {{0x10000, {3, 4}}, {0x1FFFE, {1, 2}}}, ""},
        {record(2, 0, {0xFF, 0xFF}) + record(0, 0xFFF0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}) + kEnd,
         {{0xFFFF0, {16, 17}}, {0x10FFE0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}}}, ""},
        {record(2, 0, {0x00, 0x00}) + record(0, 0xFFFF, {1, 2}) + kEnd, {{0x0, {2}}, {0xFFFF, {1}}}, ""},
        // An extended linear address (04), or none, runs on across 64 KiB; the
        // last of 02 and 04 counts.
        {record(4, 0, {0x00, 0x01}) + record(0, 0xFFFE, {1, 2, 3, 4}) + kEnd, {{0x1FFFE, {1, 2, 3, 4}}}, ""},
        {record(0, 0xFFFE, {1, 2, 3, 4}) + kEnd, {{0xFFFE, {1, 2, 3, 4}}}, ""},
        {record(2, 0, {0x10, 0x00}) + record(4, 0, {0x00, 0x02}) + record(0, 0xFFFE, {1, 2, 3, 4}) + kEnd,
         {{0x2FFFE, {1, 2, 3, 4}}}, ""},
        {record(4, 0, {0x00, 0x02}) + record(2, 0, {0x10, 0x00}) + record(0, 0xFFFE, {1, 2, 3, 4}) + kEnd,
         {{0x10000, {3, 4}}, {0x1FFFE, {1, 2}}}, ""},
        // srec_cat: "address field must be zero" for 02 to 05; an end-of-file
        // record's address is a start address to it.
        {record(2, 0x0010, {0x10, 0x00}) + record(0, 0, {1}) + kEnd, {},
         "line 1: the address field of an extended segment address (02) must be 0000, not 0010"},
        {record(0, 0, {1}) + record(3, 0x0100, {0, 0, 0, 0}) + kEnd, {},
         "line 2: the address field of a start segment address (03) must be 0000, not 0100"},
        {record(4, 0x8000, {0x00, 0x01}) + record(0, 0, {1}) + kEnd, {},
         "line 1: the address field of an extended linear address (04) must be 0000, not 8000"},
        {record(0, 0, {1}) + record(5, 0x0001, {0, 0, 0, 0}) + kEnd, {},
         "line 2: the address field of a start linear address (05) must be 0000, not 0001"},
        {record(0, 0, {1}) + record(1, 0x0010, {}), {{0x0, {1}}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::istringstream in(c.text);
        Image image;
        std::string error;
        const bool read = client::readIntelHex(in, "x.hex", image, error);
        // An empty segment list stands for a refusal, so this one comparison covers both
        // directions. It is an ASSERT because the checks below differ for the two outcomes.
        ASSERT_EQ(read, !c.segments.empty()) << error;
        if (!read) {
            EXPECT_NE(error.find(c.message), std::string::npos) << error;
            continue;
        }
        // The counts must agree before the loop indexes both lists with the same i.
        ASSERT_EQ(image.segments.size(), c.segments.size());
        for (size_t i = 0; i < c.segments.size(); ++i) {
            EXPECT_EQ(image.segments[i].address, c.segments[i].address) << i;
            EXPECT_EQ(image.segments[i].bytes, c.segments[i].bytes) << i;
        }
    }
}

TEST(ImageFile, FaultsNameTheFileTheLineAndTheReason) {
    // Where a fault is not about the checksum, the record often carries the right one for its
    // bytes, so that the reader gets as far as the fault meant. BA, for instance, is correct for
    // the record that claims 3 data bytes and holds 2. In the case beyond 32 bits the data starts
    // at 0xFFFFFFFE, where two of its four bytes still fit. The S-record literal is split after
    // \xFF because the digits that follow would otherwise be taken into the escape.
    const struct {
        bool hex;
        std::string text;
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
        // Cut at a line's end: neither a count record after the last data
        // record nor a termination record (srec_cat writes one or both).
        {false, "S10510001122B7\n", "line 1: neither a count record (S5/S6) after the last data record nor a "
                                    "termination record (S7 to S9): the file may be cut short"},
        {false, "S10510001122B7\nS5030001FB\nS10510021122B5\n", "line 3: neither a count record"},
        // Lines no record is as long as, however long the file.
        {true, ":" + std::string(5000, '0') + "\n", "line 1: longer than any Intel HEX record (more than 1024 characters)"},
        {false, "S1" + std::string(1023, '0') + "\r\n", "line 1: longer than any S-record"},
        // Bytes a terminal would act on, or that would end the text, escaped.
        {true, std::string(":02100000\0\x01", 11) + "22BB\n", "line 1: \"\\x00\" is not a hex digit"},
        {true, ":021000001122BB\n\x1B[2J\n", "line 2: a record starts with ':', not \"\\x1B\""},
        {false, "S\xFF" "0510001122B7\n", "line 1: \"S\\xFF\" is not an S-record type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A stream in memory takes the place of a file, and the name passed with it is used for
        // the messages only, so no file of that name has to exist.
        std::istringstream in(c.text);
        Image image;
        std::string error;
        const bool read = c.hex ? client::readIntelHex(in, "x.hex", image, error)
                                : client::readSRecord(in, "x.s19", image, error);
        EXPECT_FALSE(read);
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        // Holds for every case, not just those with odd bytes in them: no raw NUL, escape or 0xFF
        // from the input may reach the error text. The length is spelled out because the set
        // begins with a NUL.
        EXPECT_EQ(error.find_first_of(std::string("\0\x1B\xFF", 3)), std::string::npos) << error;
    }
}

TEST(ImageFile, AnSRecordFileWithoutCountOrEndIsTakenWhenAsked) {
    std::istringstream in("S0030000FC\nS10510001122B7\n");
    Image image;
    std::string error;
    // The last argument accepts a file that has neither a count nor a termination record. The same
    // data line without it is refused in the faults test above.
    ASSERT_TRUE(client::readSRecord(in, "x.s19", image, error, true)) << error;
    // The S0 header carries no data for the memory, so it adds no segment.
    ASSERT_EQ(image.segments.size(), 1u);
    EXPECT_EQ(image.segments[0].bytes, (std::vector<uint8_t>{0x11, 0x22}));
}

// What the file system tells is checked before anything is read, and no more
// is read than an image can hold.
TEST(ImageFile, FilesAreCheckedBeforeTheyAreRead) {
    const auto folder = freshFolder("kinds");
    const auto empty = folder / "empty.hex";
    std::ofstream(empty, std::ios::binary).close();
    // Writes the first bytes and then lets resize_file extend the file, which fills the rest with
    // zeros. File systems that support sparse files store next to nothing for the 2 GiB ones. The
    // stream is closed before the resize, so its buffered bytes are already in place.
    const auto sparse = [&](const char* name, const std::string& start, uint64_t size) {
        const auto file = folder / name;
        std::ofstream(file, std::ios::binary) << start;
        std::filesystem::resize_file(file, size);
        return file.string();
    };
    const std::string big = sparse("big.bin", "", uint64_t(2) << 30);
    // A colon followed by zero bytes and no line end: it passes for Intel HEX by its first
    // character, and the reader has to give up at the length limit instead of gathering 2 GiB into
    // one line.
    const std::string line = sparse("line.hex", ":", uint64_t(2) << 30);
    // The literal is split because E is a hex digit and would be read as part of the \x7F escape.
    const std::string binary = sparse("app.bin", "\x7F" "ELF", 100);
    using client::ImageRead;
    // An address of 0 is a given address and differs from none at all. The 2 GiB file is too large
    // at either address, but at 0xC0000000 only 1 GiB is left below 4 GiB, and that is the reason
    // to be reported there. At 0 it would fit, so the 256 MiB limit is what refuses it.
    const struct {
        std::string path;
        std::optional<uint32_t> address;
        ImageRead read;
        std::string message;
    } cases[] = {
        {folder.string(), std::nullopt, ImageRead::Refused, folder.string() + " is a folder, not a file"},
        {folder.string(), 0, ImageRead::Refused, folder.string() + " is a folder, not a file"},
        {empty.string(), std::nullopt, ImageRead::Refused, empty.string() + ": the file is empty"},
        {empty.string(), 0x1000, ImageRead::Refused, empty.string() + ": the file is empty"},
        {binary, std::nullopt, ImageRead::NeedsAddress,
         "is neither Intel HEX (':' first) nor S-record ('S' first) but begins with \"\\x7FELF\\x00\\x00\\x00\\x00\"; a "
         "binary file needs --address"},
        {big, 0xC0000000u, ImageRead::Refused,
         big + ": 2147483648 bytes at --address 0xC0000000 go beyond the 32-bit address space (1073741824 bytes fit there)"},
        {big, 0, ImageRead::Refused, big + ": 2147483648 bytes, more than the 256 MiB j2534 flash takes"},
        {line, std::nullopt, ImageRead::Refused, line + ", line 1: longer than any Intel HEX record"},
#if !defined(_WIN32)
        // Devices and pipes tell no size: reading stops at what may fit.
        {"/dev/zero", 0xFFFF0000u, ImageRead::Refused,
         "/dev/zero: more than 65536 bytes, which is all that fits at --address 0xFFFF0000 below 4 GiB; stopped "
         "reading there"},
        {"/dev/zero", 0, ImageRead::Refused,
         "/dev/zero: more than 268435456 bytes, the most j2534 flash takes (256 MiB); stopped reading there"},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Image image;
        std::string error;
        // The result has more than two values: a file of unknown format that could be read as
        // binary gives NeedsAddress, apart from Refused, so a caller can treat it as a fault of
        // the command line.
        EXPECT_EQ(client::readImage(c.path, {c.address, false}, image, error), c.read);
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

TEST(ImageFile, Crc32IsTheIeeeOne) {
    const std::string text = "123456789";
    // 0xCBF43926 is the published check value of this CRC for the nine digits, so it settles
    // polynomial, bit order, start value and final inversion at once.
    EXPECT_EQ(client::crc32(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0xCBF43926u);
    // Continued over two pieces as over one.
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    // The third argument is the finished CRC of the bytes before. The function must undo its own
    // final inversion when it takes that up, or the two pieces of 4 and 5 bytes would not give the
    // value of the whole.
    EXPECT_EQ(client::crc32(p + 4, 5, client::crc32(p, 4)), 0xCBF43926u);
}

}  // namespace
}  // namespace qvj::test
