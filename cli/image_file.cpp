/*
 * Reads a firmware file into an Image: address-sorted segments that neither overlap nor touch.
 * readImageFile takes the whole file as one segment when an address is given, and otherwise picks
 * the Intel HEX or S-record reader by the first character. Both readers check a line at a time and
 * hand its data to a shared Reader, which collects the pieces and joins them at the end. The first
 * fault stops the reading, with the reason in the error string; the image is meant for use only
 * after a true result.
 */
#include "image_file.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace qvj::client {
namespace {

// One past the last valid address, which needs 64 bits: data may end exactly here but not beyond.
constexpr uint64_t kAddressSpace = uint64_t(1) << 32;
// The longest valid Intel HEX record has 1 + 2 * (255 + 5) = 521 characters and the longest
// S-record 2 + 2 * 256 = 514, so the limit rejects nothing valid.
constexpr size_t kLongestLine = 1024;  // both formats carry at most 255 bytes a line

// GCC 12 at -O3 warns wrongly (-Wrestrict) on "x" + string + "y"; appending
// to a string built first does not trip it.
std::string quoted(const std::string& text) {
    std::string out(1, '"');
    out.append(text).push_back('"');
    return out;
}

// Data records as read, each with its line, before they become segments.
struct Piece {
    // 64 bits wide, so that adding a length near the top of the address space cannot wrap round to
    // a low address.
    uint64_t address;
    std::vector<uint8_t> bytes;
    // Kept for the overlap message, which has to name a line after sorting has lost the file's
    // order.
    size_t line;
};

// Serves one file: nextLine and bytesOf for each line, add for its data, then finish once. It
// refers to the caller's name and error strings instead of copying them, so both must outlive it.
class Reader {
  public:
    Reader(const std::string& name, std::string& error) : name_(name), error_(error) {}

    // Returning false in each case lets callers set the message and leave in a single return
    // statement.
    bool fail(size_t line, const std::string& reason) {
        error_ = name_ + ", line " + std::to_string(line) + ": " + reason;
        return false;
    }

    // The line's hex digits after its first character(s), as bytes.
    bool bytesOf(const std::string& text, size_t from, size_t line, std::vector<uint8_t>& out) {
        out.clear();
        // from must not exceed the text's length, as the subtraction is unsigned; both callers
        // check the line's start first.
        if ((text.size() - from) % 2 != 0) return fail(line, "an odd number of hex digits");
        for (size_t i = from; i < text.size(); i += 2) {
            const int high = digit(text[i]), low = digit(text[i + 1]);
            if (high < 0 || low < 0)
                return fail(line, quoted(text.substr(high < 0 ? i : i + 1, 1)).append(" is not a hex digit"));
            out.push_back(uint8_t(high << 4 | low));
        }
        return true;
    }

    bool add(uint64_t address, std::vector<uint8_t> bytes, size_t line) {
        // A data record without data is legal and gives no piece. finish relies on this, since an
        // empty piece could open an empty segment.
        if (bytes.empty()) return true;
        // The sum is the address after the last byte: 16 bytes at 0xFFFFFFF0 reach exactly 2^32
        // and pass, 17 fail.
        if (address + bytes.size() > kAddressSpace) return fail(line, "data beyond the 32-bit address space");
        pieces_.push_back({address, std::move(bytes), line});
        return true;
    }

    // Sorted, adjacent pieces joined; two that overlap are a fault.
    bool finish(ImageFormat format, size_t lastLine, Image& image) {
        if (pieces_.empty()) return fail(lastLine, "the file holds no data");
        // Records may come in any order in the file. Stability keeps those with equal addresses in
        // file order.
        std::stable_sort(pieces_.begin(), pieces_.end(),
                         [](const Piece& a, const Piece& b) { return a.address < b.address; });
        // Drops whatever the caller's image held before, so that old segments cannot mix with new
        // ones.
        image = Image{};
        image.format = format;
        const Piece* previous = nullptr;
        for (Piece& p : pieces_) {
            // Looking at the direct predecessor is enough: everything before it passed this test,
            // so its end is the highest so far.
            if (previous != nullptr && p.address < previous->address + previous->bytes.size()) {
                char text[96];
                std::snprintf(text, sizeof text, "data at 0x%08llX overlaps what line %zu gave",
                              static_cast<unsigned long long>(p.address), previous->line);
                return fail(std::max(p.line, previous->line), text);
            }
            // 16 bytes at 0x100 followed by a piece at 0x110 continue the same segment; a piece at
            // 0x120 would leave a gap and open a new one. The cast loses nothing, because add let
            // through only data below 2^32.
            if (image.segments.empty() || image.segments.back().end() != p.address)
                image.segments.push_back({uint32_t(p.address), {}});
            auto& into = image.segments.back().bytes;
            into.insert(into.end(), p.bytes.begin(), p.bytes.end());
            previous = &p;
        }
        return true;
    }

    // The next line without its line break; false at the end.
    bool nextLine(std::istream& in, std::string& text, size_t& line) {
        if (!std::getline(in, text)) return false;
        // Counted before any check, so messages number lines from 1 and blank lines count too.
        ++line;
        // The file is opened in binary mode, so the carriage return of a CR LF line end is still
        // there.
        if (!text.empty() && text.back() == '\r') text.pop_back();
        return true;
    }

  private:
    static int digit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    }

    const std::string& name_;
    std::string& error_;
    std::vector<Piece> pieces_;
};

std::string hex2(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02X", value & 0xFFu);
    return text;
}

}  // namespace

const char* imageFormatName(ImageFormat format) {
    switch (format) {
        case ImageFormat::IntelHex: return "Intel HEX";
        case ImageFormat::SRecord: return "S-record";
        case ImageFormat::Binary: return "binary";
    }
    return "?";
}

// Counts the data alone, without the gaps: 256 bytes at 0 and 256 at 0x10000 give 512.
uint64_t Image::size() const {
    uint64_t total = 0;
    for (const Segment& s : segments) total += s.bytes.size();
    return total;
}

// A record's bytes are the length, a two-byte offset, the type, the data and a checksum. Data
// records carry just the low 16 address bits; the rest comes from the latest address record.
bool readIntelHex(std::istream& in, const std::string& name, Image& image, std::string& error) {
    Reader r(name, error);
    std::string text;
    std::vector<uint8_t> b;
    size_t line = 0;
    // Stays in force from one type 02 or 04 record to the next, which replaces it. Without one,
    // offsets count from 0.
    uint64_t base = 0;
    bool ended = false;
    while (r.nextLine(in, text, line)) {
        if (text.size() > kLongestLine) return r.fail(line, "longer than any Intel HEX record");
        if (text.empty()) continue;
        if (ended) return r.fail(line, "a record after the end-of-file record (01)");
        if (text[0] != ':') return r.fail(line, std::string("a record starts with ':', not ").append(quoted(text.substr(0, 1))));
        if (!r.bytesOf(text, 1, line, b)) return false;
        // Five bytes are a record without data. This must come before the fixed positions b[0] to
        // b[3] are read.
        if (b.size() < 5) return r.fail(line, "too short for a record");
        if (b.size() != size_t(b[0]) + 5)
            return r.fail(line, "the length byte says " + std::to_string(b[0]) + " data bytes, the line holds " +
                                    std::to_string(b.size() - 5));
        // The checksum is the two's complement of the other bytes, so the sum over the whole
        // record is 0 modulo 256. For 02 00 00 04 00 01 the sum is 7 and the checksum F9.
        uint8_t sum = 0;
        for (const uint8_t v : b) sum = uint8_t(sum + v);
        if (sum != 0) {
            uint8_t expected = 0;
            for (size_t i = 0; i + 1 < b.size(); ++i) expected = uint8_t(expected + b[i]);
            return r.fail(line, "checksum " + hex2(b.back()) + " where the record's bytes give " +
                                    hex2(uint8_t(0x100 - expected)));
        }
        const uint8_t type = b[3];
        const uint32_t offset = uint32_t(b[1]) << 8 | b[2];
        std::vector<uint8_t> data(b.begin() + 4, b.end() - 1);
        const auto needs = [&](size_t n, const char* what) {
            return data.size() == n ? true : r.fail(line, std::string(what) + " takes " + std::to_string(n) +
                                                              " data bytes, not " + std::to_string(data.size()));
        };
        switch (type) {
            case 0x00:
                if (!r.add(base + offset, std::move(data), line)) return false;
                break;
            case 0x01:
                if (!needs(0, "the end-of-file record (01)")) return false;
                ended = true;
                break;
            case 0x02:
                if (!needs(2, "an extended segment address (02)")) return false;
                // A segment value is in units of 16 bytes: 0x1000 gives base 0x10000.
                base = uint64_t(uint32_t(data[0]) << 8 | data[1]) << 4;
                break;
            case 0x04:
                if (!needs(2, "an extended linear address (04)")) return false;
                // The value is the upper half of the address: 0x0801 gives base 0x08010000.
                base = uint64_t(uint32_t(data[0]) << 8 | data[1]) << 16;
                break;
            case 0x03:  // start addresses: where a program begins, nothing to program
                if (!needs(4, "a start segment address (03)")) return false;
                break;
            case 0x05:
                if (!needs(4, "a start linear address (05)")) return false;
                break;
            default:
                return r.fail(line, "unknown record type " + hex2(type));
        }
    }
    // Tested before the missing end record, so that a failing disk is not reported as a file cut
    // short.
    if (in.bad()) return r.fail(line, "read error");
    if (!ended) return r.fail(line, "no end-of-file record (01): the file is cut short");
    return r.finish(ImageFormat::IntelHex, line, image);
}

bool readSRecord(std::istream& in, const std::string& name, Image& image, std::string& error) {
    Reader r(name, error);
    std::string text;
    std::vector<uint8_t> b;
    // dataRecords counts S1, S2 and S3 lines, empty ones included, to be compared with an S5 or S6
    // record.
    size_t line = 0, dataRecords = 0;
    bool ended = false;
    while (r.nextLine(in, text, line)) {
        if (text.size() > kLongestLine) return r.fail(line, "longer than any S-record");
        if (text.empty()) continue;
        if (ended) return r.fail(line, "a record after the termination record");
        if (text.size() < 2 || text[0] != 'S' || text[1] < '0' || text[1] > '9' || text[1] == '4')
            return r.fail(line, quoted(text.substr(0, 2)).append(" is not an S-record type (S0 to S9, S4 reserved)"));
        const int type = text[1] - '0';
        if (!r.bytesOf(text, 2, line, b)) return false;
        // The count byte covers everything after itself. An S1 line with 16 data bytes has 2 + 16
        // + 1 = 19, or 0x13, and 20 bytes in all.
        if (b.empty() || b.size() != size_t(b[0]) + 1)
            return r.fail(line, "the count byte says " + std::to_string(b.empty() ? 0 : b[0]) +
                                    " bytes follow, the line holds " + std::to_string(b.empty() ? 0 : b.size() - 1));
        uint8_t sum = 0;
        for (size_t i = 0; i + 1 < b.size(); ++i) sum = uint8_t(sum + b[i]);
        // Here the checksum is the ones' complement of the sum, and it is left out of the sum,
        // unlike in Intel HEX.
        if (uint8_t(~sum) != b.back())
            return r.fail(line, "checksum " + hex2(b.back()) + " where the record's bytes give " + hex2(uint8_t(~sum)));
        // Width of the address field by type digit. The 0 for S4 is never used, as that type was
        // refused above.
        static constexpr std::array<size_t, 10> kAddressBytes = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};
        const size_t width = kAddressBytes[size_t(type)];
        // The 2 stands for the count and checksum bytes; below this size the data range would
        // start behind its end.
        if (b.size() < 2 + width)
            return r.fail(line, std::string(1, 'S').append(std::to_string(type)).append(" needs ").append(std::to_string(width)).append(" address bytes"));
        uint64_t address = 0;
        for (size_t i = 1; i <= width; ++i) address = address << 8 | b[i];
        std::vector<uint8_t> data(b.begin() + 1 + static_cast<std::ptrdiff_t>(width), b.end() - 1);
        switch (type) {
            case 0:  // header: a name, nothing to program
                break;
            case 1:
            case 2:
            case 3:
                ++dataRecords;
                if (!r.add(address, std::move(data), line)) return false;
                break;
            case 5:
            case 6:
                if (!data.empty()) return r.fail(line, "a count record carries no data");
                // In a count record the address field holds the number of data records before it.
                if (address != dataRecords)
                    return r.fail(line, "the count record says " + std::to_string(address) + " data records, " +
                                            std::to_string(dataRecords) + " came before it");
                break;
            default:  // 7, 8, 9: termination with the start address
                if (!data.empty()) return r.fail(line, "a termination record carries no data");
                ended = true;
                break;
        }
    }
    if (in.bad()) return r.fail(line, "read error");
    // No termination record is no fault: srec_cat writes one only with a start address.
    return r.finish(ImageFormat::SRecord, line, image);
}

// A given address decides for binary whatever the content, so a binary that happens to begin with
// ':' or 'S' is not parsed as text.
bool readImageFile(const std::string& path, std::optional<uint32_t> binaryAddress, Image& image, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    if (binaryAddress) {
        // The extra parentheses around the first iterator keep this from being read as a function
        // declaration.
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) {
            error = "cannot read " + path + ": read error";
            return false;
        }
        if (bytes.empty()) {
            error = path + ": the file is empty";
            return false;
        }
        if (*binaryAddress + uint64_t(bytes.size()) > kAddressSpace) {
            error = path + ": " + std::to_string(bytes.size()) + " bytes at --address " + std::to_string(*binaryAddress) +
                    " go beyond the 32-bit address space";
            return false;
        }
        image = Image{};
        image.segments.push_back({*binaryAddress, std::move(bytes)});
        return true;
    }
    // peek leaves the character in the stream, so the chosen reader still sees the complete first
    // line. An empty file matches neither and ends in the error below.
    const int first = in.peek();
    if (first == ':') return readIntelHex(in, path, image, error);
    if (first == 'S') return readSRecord(in, path, image, error);
    error = path + " is neither Intel HEX (':' first) nor S-record ('S' first); a binary file needs --address";
    return false;
}

}  // namespace qvj::client
