// An image file as the file system has it: its kind and size checked before
// anything is read, a binary read in bounded pieces, a text file handed to
// the reader of the format its first character names.
#include "image_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ios>

#include "shown_text.h"

namespace qvj::client {
namespace {

std::string hex32(uint64_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(value));
    return text;
}

std::string largest() { return std::to_string(kLargestImage >> 20) + " MiB"; }

// A binary file, whose size the file system may not know (a pipe, a device):
// no more than `limit` bytes are taken.
ImageRead readBinary(std::ifstream& in, const std::string& path, uint32_t address, uint64_t limit,
                     const std::string& limitReason, Image& image, std::string& error) {
    // Read in pieces that are never moved, and one byte past the limit at most
    // (which shows the file is longer): memory stays at what was read.
    constexpr size_t kPiece = 1 << 20;
    std::vector<std::vector<uint8_t>> pieces;
    uint64_t total = 0;
    // Runs while total is within the limit, so it can reach limit + 1 but never go beyond.
    while (total <= limit) {
        // Each piece reserves its full size at once, so the resizes below never reallocate it.
        if (pieces.empty() || pieces.back().size() == kPiece) pieces.emplace_back().reserve(kPiece);
        std::vector<uint8_t>& piece = pieces.back();
        // With a limit of 100 bytes the first read asks for 101. A file of 100 comes up short and
        // ends the loop; a longer one brings total to 101 and is refused below.
        const size_t wanted = size_t(std::min<uint64_t>(kPiece - piece.size(), limit + 1 - total));
        const size_t at = piece.size();
        piece.resize(at + wanted);
        in.read(reinterpret_cast<char*>(piece.data() + at), std::streamsize(wanted));
        const auto got = size_t(in.gcount());
        piece.resize(at + got);
        total += got;
        if (got < wanted) break;
    }
    if (total > limit) {
        error = path + ": more than " + std::to_string(limit) + " bytes, " + limitReason + "; stopped reading there";
        return ImageRead::Refused;
    }
    // Tested before the empty case, so that an error at the first byte is not reported as an empty
    // file.
    if (in.bad()) {
        error = "cannot read " + path + ": read error";
        return ImageRead::Refused;
    }
    if (total == 0) {
        error = path + ": the file is empty";
        return ImageRead::Refused;
    }
    // The caller's image is replaced only here, once no check can refuse the file any more.
    image = Image{};
    image.segments.push_back({address, {}});
    std::vector<uint8_t>& bytes = image.segments.back().bytes;
    bytes.reserve(size_t(total));
    for (std::vector<uint8_t>& piece : pieces) {
        bytes.insert(bytes.end(), piece.begin(), piece.end());
        // The swap gives the piece's memory back at once, which clear() would not do, so the
        // pieces shrink away while the copy is filled.
        std::vector<uint8_t>().swap(piece);
    }
    return ImageRead::Read;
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

// Counts the bytes held, without the gaps between segments; Flasher::run takes it as the total of
// its progress.
uint64_t Image::size() const {
    uint64_t total = 0;
    for (const Segment& s : segments) total += s.bytes.size();
    return total;
}

ImageRead readImage(const std::string& path, const ImageOptions& options, Image& image, std::string& error) {
    namespace fs = std::filesystem;
    // What the file system tells first: a folder or a size is no reason to read.
    std::error_code failed;
    const fs::file_status status = fs::status(fs::path(path), failed);
    if (failed) {
        error = "cannot read " + path + ": " + failed.message();
        return ImageRead::Refused;
    }
    if (fs::is_directory(status)) {
        error = path + " is a folder, not a file";
        return ImageRead::Refused;
    }
    const bool regular = fs::is_regular_file(status);
    // Only a regular file has a size to rely on; for a pipe or a device 0 means unknown, hence the
    // test of regular next to it. If file_size fails, the size checks are passed over and the
    // reading itself decides.
    const uint64_t size = regular ? fs::file_size(fs::path(path), failed) : 0;
    if (regular && !failed && size == 0) {
        error = path + ": the file is empty";
        return ImageRead::Refused;
    }
    // How many bytes fit from the address up to the end of the 32-bit space: 0xFFFFF000 leaves
    // 4096.
    const uint64_t room = options.binaryAddress ? kAddressSpace - *options.binaryAddress : kAddressSpace;
    if (regular && !failed && options.binaryAddress) {
        // Refuses before the file is opened. readBinary() still counts for itself, since a size
        // may be unknown or change before the reading.
        if (size > room) {
            error = path + ": " + std::to_string(size) + " bytes at --address " + hex32(*options.binaryAddress) +
                    " go beyond the 32-bit address space (" + std::to_string(room) + " bytes fit there)";
            return ImageRead::Refused;
        }
        if (size > kLargestImage) {
            error = path + ": " + std::to_string(size) + " bytes, more than the " + largest() +
                    " j2534 flash takes";
            return ImageRead::Refused;
        }
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return ImageRead::Refused;
    }
    // A given address settles the format: even a file that begins with ':' is then taken as
    // binary. The smaller of the two bounds becomes the limit, and its reason goes along for the
    // error text.
    if (options.binaryAddress) {
        const bool byRoom = room < kLargestImage;
        return readBinary(in, path, *options.binaryAddress, byRoom ? room : kLargestImage,
                          byRoom ? "which is all that fits at --address " + hex32(*options.binaryAddress) +
                                       " below 4 GiB"
                                 : "the most j2534 flash takes (" + largest() + ")",
                          image, error);
    }
    int first = std::char_traits<char>::eof();
    try {
        // Peeks without taking the character, so the format's reader still gets the whole file.
        // Asking the buffer directly lets its exception through with the reason; the stream's own
        // functions would turn it into a state bit.
        first = in.rdbuf()->sgetc();
    } catch (const std::ios_base::failure& e) {
        error = "cannot read " + path + ": " + e.code().message();
        return ImageRead::Refused;
    }
    // Catches an empty pipe or device, which the size check above cannot see.
    if (first == std::char_traits<char>::eof()) {
        error = path + ": the file is empty";
        return ImageRead::Refused;
    }
    if (first == ':') return readIntelHex(in, path, image, error) ? ImageRead::Read : ImageRead::Refused;
    if (first == 'S')
        return readSRecord(in, path, image, error, options.unterminatedSRecord) ? ImageRead::Read : ImageRead::Refused;
    char start[8];
    in.read(start, sizeof start);
    // gcount() keeps a file shorter than eight bytes from showing unread parts of the array. The
    // separate result lets the caller tell a missing --address from a file that was refused.
    error = path + " is neither Intel HEX (':' first) nor S-record ('S' first) but begins with " +
            "\"" + shownText(std::string_view(start, size_t(in.gcount()))) + "\"; a binary file needs --address";
    return ImageRead::NeedsAddress;
}

}  // namespace qvj::client
