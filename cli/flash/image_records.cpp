// Intel HEX and Motorola S-record files read line by line into segments:
// each record checked, addresses as srec_cat reads them, and no more kept
// than an image may hold.
#include <algorithm>
#include <array>
#include <cstdio>
#include <ios>

#include "image_file.h"
#include "shown_text.h"

namespace qvj::client {
namespace {

constexpr size_t kLongestLine = 1024;  // both formats carry at most 255 bytes a line
// The text of kLargestImage in records of 16 bytes is 2.9 times as long.
constexpr uint64_t kLongestText = 4 * kLargestImage;
constexpr uint32_t kSegmentSize = 0x10000;

// GCC 12 at -O3 warns wrongly (-Wrestrict) on "x" + string + "y"; appending
// to a string built first does not trip it.
std::string quoted(std::string_view text) {
    std::string out(1, '"');
    out.append(shownText(text)).push_back('"');
    return out;
}

std::string hex2(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02X", value & 0xFFu);
    return text;
}

std::string mib(uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// Data records as read, each with its line, before they become segments.
struct Piece {
    uint64_t address;
    std::vector<uint8_t> bytes;
    size_t line;
};

class Reader {
  public:
    Reader(std::istream& in, const std::string& name, std::string& error)
        : in_(*in.rdbuf()), name_(name), error_(error) {}

    bool fail(size_t line, const std::string& reason) {
        error_ = name_ + ", line " + std::to_string(line) + ": " + reason;
        return false;
    }
    // A read the system refused (a file streams throw from inside the buffer).
    bool readError(size_t line, const std::ios_base::failure& e) {
        return fail(line, "read error: " + (e.code().value() != 0 ? e.code().message() : std::string(e.what())));
    }

    // The next line without its line break into `text`; false at the end, or
    // with `error` set when the line or the file is longer than any image's.
    bool nextLine(std::string& text, size_t& line, const char* format) {
        text.clear();
        int c = in_.sbumpc();
        if (c == std::char_traits<char>::eof()) return false;
        ++line;
        while (c != std::char_traits<char>::eof() && c != '\n') {
            if (text.size() == kLongestLine) {
                tooLong_ = true;
                return fail(line, std::string("longer than any ") + format + " (more than " +
                                      std::to_string(kLongestLine) + " characters)");
            }
            text.push_back(static_cast<char>(c));
            c = in_.sbumpc();
        }
        textRead_ += text.size() + 1;
        if (textRead_ > kLongestText) {
            tooLong_ = true;
            return fail(line, "the file goes on past " + mib(kLongestText) + " of text, more than any image of " +
                                  mib(kLargestImage) + " needs; stopped reading there");
        }
        if (!text.empty() && text.back() == '\r') text.pop_back();
        return true;
    }
    // nextLine returned false for a fault, not for the end.
    bool stopped() const { return tooLong_; }

    // The line's hex digits after its first character(s), as bytes.
    bool bytesOf(const std::string& text, size_t from, size_t line, std::vector<uint8_t>& out) {
        out.clear();
        if ((text.size() - from) % 2 != 0) return fail(line, "an odd number of hex digits");
        for (size_t i = from; i < text.size(); i += 2) {
            const int high = digit(text[i]), low = digit(text[i + 1]);
            if (high < 0 || low < 0)
                return fail(line, quoted(std::string_view(text).substr(high < 0 ? i : i + 1, 1))
                                      .append(" is not a hex digit"));
            out.push_back(uint8_t(high << 4 | low));
        }
        return true;
    }

    bool add(uint64_t address, std::vector<uint8_t> bytes, size_t line) {
        if (bytes.empty()) return true;
        if (address + bytes.size() > kAddressSpace) return fail(line, "data beyond the 32-bit address space");
        // Overlaps show only once all is read: what may be kept is bounded meanwhile.
        total_ += bytes.size();
        if (total_ > kLargestImage)
            return fail(line, "more than " + mib(kLargestImage) + " of data, the most j2534 flash takes; stopped "
                                  "reading there");
        pieces_.push_back({address, std::move(bytes), line});
        return true;
    }

    // Sorted, adjacent pieces joined; two that overlap are a fault.
    bool finish(ImageFormat format, size_t lastLine, Image& image) {
        if (pieces_.empty()) return fail(lastLine, "the file holds no data");
        std::stable_sort(pieces_.begin(), pieces_.end(),
                         [](const Piece& a, const Piece& b) { return a.address < b.address; });
        image = Image{};
        image.format = format;
        const Piece* previous = nullptr;
        for (Piece& p : pieces_) {
            if (previous != nullptr && p.address < previous->address + previous->bytes.size()) {
                char text[96];
                std::snprintf(text, sizeof text, "data at 0x%08llX overlaps what line %zu gave",
                              static_cast<unsigned long long>(p.address), previous->line);
                return fail(std::max(p.line, previous->line), text);
            }
            if (image.segments.empty() || image.segments.back().end() != p.address)
                image.segments.push_back({uint32_t(p.address), {}});
            auto& into = image.segments.back().bytes;
            into.insert(into.end(), p.bytes.begin(), p.bytes.end());
            previous = &p;
        }
        return true;
    }

  private:
    static int digit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    }

    std::streambuf& in_;
    const std::string& name_;
    std::string& error_;
    std::vector<Piece> pieces_;
    uint64_t total_ = 0;
    uint64_t textRead_ = 0;
    bool tooLong_ = false;
};

bool intelHex(Reader& r, size_t& line, Image& image) {
    std::string text;
    std::vector<uint8_t> b;
    uint64_t base = 0;
    // After an extended segment address (02) a record's addresses wrap within
    // its 64 KiB segment; after an extended linear address (04) they run on.
    bool segmented = false;
    bool ended = false;
    while (r.nextLine(text, line, "Intel HEX record")) {
        if (text.empty()) continue;
        if (ended) return r.fail(line, "a record after the end-of-file record (01)");
        if (text[0] != ':')
            return r.fail(line, std::string("a record starts with ':', not ").append(quoted(std::string_view(text).substr(0, 1))));
        if (!r.bytesOf(text, 1, line, b)) return false;
        if (b.size() < 5) return r.fail(line, "too short for a record");
        if (b.size() != size_t(b[0]) + 5)
            return r.fail(line, "the length byte says " + std::to_string(b[0]) + " data bytes, the line holds " +
                                    std::to_string(b.size() - 5));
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
        static const char* const kNames[] = {"", "", "an extended segment address (02)", "a start segment address (03)",
                                             "an extended linear address (04)", "a start linear address (05)"};
        if (type >= 0x02 && type <= 0x05 && offset != 0)
            return r.fail(line, std::string("the address field of ") + kNames[type] + " must be 0000, not " +
                                    hex2(offset >> 8) + hex2(offset));
        const auto needs = [&](size_t n, const char* what) {
            return data.size() == n ? true : r.fail(line, std::string(what) + " takes " + std::to_string(n) +
                                                              " data bytes, not " + std::to_string(data.size()));
        };
        switch (type) {
            case 0x00:
                if (segmented && offset + data.size() > kSegmentSize) {
                    const auto head = static_cast<std::ptrdiff_t>(kSegmentSize - offset);
                    std::vector<uint8_t> tail(data.begin() + head, data.end());
                    data.erase(data.begin() + head, data.end());
                    if (!r.add(base + offset, std::move(data), line) || !r.add(base, std::move(tail), line))
                        return false;
                } else if (!r.add(base + offset, std::move(data), line)) {
                    return false;
                }
                break;
            case 0x01:
                if (!needs(0, "the end-of-file record (01)")) return false;
                ended = true;
                break;
            case 0x02:
                if (!needs(2, kNames[type])) return false;
                base = uint64_t(uint32_t(data[0]) << 8 | data[1]) << 4;
                segmented = true;
                break;
            case 0x04:
                if (!needs(2, kNames[type])) return false;
                base = uint64_t(uint32_t(data[0]) << 8 | data[1]) << 16;
                segmented = false;
                break;
            case 0x03:  // start addresses: where a program begins, nothing to program
            case 0x05:
                if (!needs(4, kNames[type])) return false;
                break;
            default:
                return r.fail(line, "unknown record type " + hex2(type));
        }
    }
    if (r.stopped()) return false;
    if (!ended) return r.fail(line, "no end-of-file record (01): the file is cut short");
    return r.finish(ImageFormat::IntelHex, line, image);
}

bool sRecord(Reader& r, size_t& line, Image& image, bool unterminated) {
    std::string text;
    std::vector<uint8_t> b;
    size_t dataRecords = 0;
    bool ended = false;
    bool counted = false;  // a count record came after the last data record
    while (r.nextLine(text, line, "S-record")) {
        if (text.empty()) continue;
        if (ended) return r.fail(line, "a record after the termination record");
        if (text.size() < 2 || text[0] != 'S' || text[1] < '0' || text[1] > '9' || text[1] == '4')
            return r.fail(line, quoted(std::string_view(text).substr(0, 2)).append(" is not an S-record type (S0 to S9, S4 reserved)"));
        const int type = text[1] - '0';
        if (!r.bytesOf(text, 2, line, b)) return false;
        if (b.empty() || b.size() != size_t(b[0]) + 1)
            return r.fail(line, "the count byte says " + std::to_string(b.empty() ? 0 : b[0]) +
                                    " bytes follow, the line holds " + std::to_string(b.empty() ? 0 : b.size() - 1));
        uint8_t sum = 0;
        for (size_t i = 0; i + 1 < b.size(); ++i) sum = uint8_t(sum + b[i]);
        if (uint8_t(~sum) != b.back())
            return r.fail(line, "checksum " + hex2(b.back()) + " where the record's bytes give " + hex2(uint8_t(~sum)));
        static constexpr std::array<size_t, 10> kAddressBytes = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};
        const size_t width = kAddressBytes[size_t(type)];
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
                counted = false;
                if (!r.add(address, std::move(data), line)) return false;
                break;
            case 5:
            case 6:
                if (!data.empty()) return r.fail(line, "a count record carries no data");
                if (address != dataRecords)
                    return r.fail(line, "the count record says " + std::to_string(address) + " data records, " +
                                            std::to_string(dataRecords) + " came before it");
                counted = true;
                break;
            default:  // 7, 8, 9: termination with the start address
                if (!data.empty()) return r.fail(line, "a termination record carries no data");
                ended = true;
                break;
        }
    }
    if (r.stopped()) return false;
    // srec_cat ends every file with a count record, and a termination record
    // when it has a start address: without either the file may be cut short
    // at a line's end, which no record shows otherwise.
    if (!ended && !counted && !unterminated)
        return r.fail(line, "neither a count record (S5/S6) after the last data record nor a termination record "
                            "(S7 to S9): the file may be cut short (--accept-unterminated takes it as it is)");
    return r.finish(ImageFormat::SRecord, line, image);
}

}  // namespace

bool readIntelHex(std::istream& in, const std::string& name, Image& image, std::string& error) {
    Reader r(in, name, error);
    size_t line = 0;
    try {
        return intelHex(r, line, image);
    } catch (const std::ios_base::failure& e) {
        return r.readError(line, e);
    }
}

bool readSRecord(std::istream& in, const std::string& name, Image& image, std::string& error, bool unterminated) {
    Reader r(in, name, error);
    size_t line = 0;
    try {
        return sRecord(r, line, image, unterminated);
    } catch (const std::ios_base::failure& e) {
        return r.readError(line, e);
    }
}

}  // namespace qvj::client
