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

// Each reader refuses the whole file at its first fault; `error` names the
// file (`name`), the line and the reason.
bool readIntelHex(std::istream& in, const std::string& name, Image& image, std::string& error);
bool readSRecord(std::istream& in, const std::string& name, Image& image, std::string& error);

// The file at `path`: a binary placed at `binaryAddress` when that is given,
// otherwise Intel HEX or S-record as its first character says.
bool readImageFile(const std::string& path, std::optional<uint32_t> binaryAddress, Image& image, std::string& error);

// What the ECU checks each segment against.
using uds::crc32;

}  // namespace qvj::client
