// What a flash tool programs: Intel HEX, Motorola S-record or a raw binary
// read into contiguous segments, sorted by address.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "uds/crc32.h"

namespace qvj::client {

struct Segment {
    uint32_t address = 0;
    std::vector<uint8_t> bytes;
    uint64_t end() const { return uint64_t(address) + bytes.size(); }
};

enum class ImageFormat { IntelHex, SRecord, Binary };
const char* imageFormatName(ImageFormat format);

struct Image {
    ImageFormat format = ImageFormat::Binary;
    std::vector<Segment> segments;  // sorted, none touching or overlapping another
    uint64_t size() const;
};

// The most data an image may hold: over CAN a flash of it takes hours already.
inline constexpr uint64_t kLargestImage = uint64_t(256) << 20;
inline constexpr uint64_t kAddressSpace = uint64_t(1) << 32;  // what an image's addresses reach

// Each reader refuses the whole file at its first fault; `error` names the
// file (`name`), the line and the reason. An S-record file needs a count
// record (S5/S6) after its last data record or a termination record (S7-S9),
// as srec_cat writes it, unless `unterminated` accepts a file with neither.
bool readIntelHex(std::istream& in, const std::string& name, Image& image, std::string& error);
bool readSRecord(std::istream& in, const std::string& name, Image& image, std::string& error,
                 bool unterminated = false);

struct ImageOptions {
    std::optional<uint32_t> binaryAddress;  // a binary file, placed there
    bool unterminatedSRecord = false;
};
enum class ImageRead {
    Read,
    Refused,       // the file: unreadable, not an image, or faulty (`error` says which)
    NeedsAddress,  // the command line: a file of neither text format without an address
};

// The file at `path`: a binary placed at `binaryAddress` when that is given,
// otherwise Intel HEX or S-record as its first character says. The kind and
// size of the file are checked before it is read, and no more is read than
// an image of kLargestImage can take.
ImageRead readImage(const std::string& path, const ImageOptions& options, Image& image, std::string& error);
inline bool readImageFile(const std::string& path, std::optional<uint32_t> binaryAddress, Image& image,
                          std::string& error) {
    return readImage(path, {binaryAddress, false}, image, error) == ImageRead::Read;
}

// What the ECU checks each segment against.
using uds::crc32;

}  // namespace qvj::client
