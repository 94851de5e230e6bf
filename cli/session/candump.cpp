/*
 * Converts CAN frames to and from one-line candump text and reads identifier filters. The parser
 * works from left to right through time, interface, identifier, flags and data, and stops at the
 * first broken rule with the reason in `why`. Both parsers read identifiers through one hex helper
 * with a digit limit, while the formatter does no validation of the frame it is given.
 */
#include "candump.h"

#include <algorithm>
#include <iterator>

#include <cstdio>

namespace qvj::client {
namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<uint32_t> hexNumber(std::string_view text, size_t maxDigits) {
    // Callers pass a limit of 8 digits, which fill the 32 bits exactly; a ninth would shift the
    // first one out.
    if (text.empty() || text.size() > maxDigits) return std::nullopt;
    uint32_t v = 0;
    for (char c : text) {
        const int d = hexDigit(c);
        if (d < 0) return std::nullopt;
        v = v << 4 | uint32_t(d);
    }
    return v;
}

}  // namespace

std::string formatCandump(const CandumpFrame& f) {
    char head[96];
    const int64_t seconds = f.timeUs / 1000000;
    const int64_t micro = f.timeUs % 1000000;
    // The width carries the identifier's kind: 0x123 is written as 123 when standard and as
    // 00000123 when extended, which is how parseCandump tells them apart.
    std::snprintf(head, sizeof head, "(%lld.%06lld) %s %0*X#", static_cast<long long>(seconds),
                  static_cast<long long>(micro), f.interface.c_str(), f.extended ? 8 : 3, f.id);
    std::string line = head;
    if (f.fd) {
        line += '#';
        line += "0123456789ABCDEF"[f.flags & 0x0F];
    }
    // Taking each byte as unsigned char keeps values from 0x80 up positive, so b >> 4 stays a
    // valid index from 0 to 15.
    for (unsigned char b : f.data) {
        line += "0123456789ABCDEF"[b >> 4];
        line += "0123456789ABCDEF"[b & 0x0F];
    }
    return line;
}

std::optional<CandumpFrame> parseCandump(std::string_view line, std::string& why) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    CandumpFrame f;
    // The comma operator sets `why` first and then yields nullopt; the rejections below use the
    // same form.
    if (line.empty() || line.front() != '(') return why = "no \"(time)\" at the start", std::nullopt;
    const size_t close = line.find(')');
    const size_t dot = line.find('.');
    // Exactly six digits must follow the dot because they are read as a plain count of
    // microseconds: .123456 gives 123456.
    if (close == std::string_view::npos || dot == std::string_view::npos || dot > close || close - dot - 1 != 6)
        return why = "the time is not \"(seconds.microseconds)\"", std::nullopt;
    int64_t seconds = 0, micro = 0;
    for (size_t i = 1; i < dot; ++i) {
        if (line[i] < '0' || line[i] > '9' || i > 13) return why = "the time is not a number", std::nullopt;
        seconds = seconds * 10 + (line[i] - '0');
    }
    for (size_t i = dot + 1; i < close; ++i) {
        if (line[i] < '0' || line[i] > '9') return why = "the time is not a number", std::nullopt;
        micro = micro * 10 + (line[i] - '0');
    }
    // "(.123456)" passes both loops with zero seconds, so the empty seconds part is refused here.
    if (dot == 1) return why = "the time is not a number", std::nullopt;
    f.timeUs = seconds * 1000000 + micro;

    std::string_view rest = line.substr(close + 1);
    if (rest.empty() || rest.front() != ' ') return why = "no interface name after the time", std::nullopt;
    rest.remove_prefix(1);
    const size_t space = rest.find(' ');
    if (space == 0 || space == std::string_view::npos) return why = "no interface name and frame", std::nullopt;
    f.interface = std::string(rest.substr(0, space));
    std::string_view frame = rest.substr(space + 1);
    // candump -L may add " R" / " T" for the direction.
    if (frame.size() > 2 && frame[frame.size() - 2] == ' ') frame.remove_suffix(2);

    const size_t hash = frame.find('#');
    if (hash == std::string_view::npos) return why = "no '#' between identifier and data", std::nullopt;
    const auto id = hexNumber(frame.substr(0, hash), 8);
    if (!id) return why = "the identifier is not 3 or 8 hex digits", std::nullopt;
    // The digit count decides, not the value: 123 is standard, 00000123 is extended with the same
    // number.
    f.extended = hash > 3;
    if ((f.extended && *id > 0x1FFFFFFF) || (!f.extended && *id > 0x7FF))
        return why = "the identifier is out of range", std::nullopt;
    f.id = *id;
    std::string_view data = frame.substr(hash + 1);
    // A second '#' marks CAN FD. In 123##1112233 the digit 1 becomes the flags and 112233 stays as
    // three data bytes.
    if (!data.empty() && data.front() == '#') {
        if (data.size() < 2 || hexDigit(data[1]) < 0) return why = "no flags digit after \"##\"", std::nullopt;
        f.fd = true;
        f.flags = uint32_t(hexDigit(data[1]));
        data.remove_prefix(2);
    }
    // Comes before the length and hex checks, which would refuse the R with a less telling reason.
    if (!data.empty() && (data.front() == 'R' || data.front() == 'r'))
        return why = "a remote frame (J2534 sends none)", std::nullopt;
    // The size counts hex digits, two to a byte; an even count is also what lets the loop below
    // read data[i + 1].
    if (data.size() % 2 != 0 || data.size() / 2 > (f.fd ? 64u : 8u))
        return why = f.fd ? "the data is not 0 to 64 whole bytes" : "the data is not 0 to 8 whole bytes", std::nullopt;
    static constexpr size_t kFdLengths[] = {12, 16, 20, 24, 32, 48, 64};
    if (f.fd && data.size() / 2 > 8 &&
        std::find(std::begin(kFdLengths), std::end(kFdLengths), data.size() / 2) == std::end(kFdLengths))
        return why = std::to_string(data.size() / 2) +
                     " data bytes is no CAN FD frame length (0 to 8, 12, 16, 20, 24, 32, 48 or 64)",
               std::nullopt;
    for (size_t i = 0; i < data.size(); i += 2) {
        const int hi = hexDigit(data[i]), lo = hexDigit(data[i + 1]);
        if (hi < 0 || lo < 0) return why = "the data is not hex", std::nullopt;
        f.data.push_back(static_cast<char>(hi << 4 | lo));
    }
    return f;
}

// Without a slash, substr takes the whole text and the mask covers all 29 bits, so "7E0" matches
// that one identifier. Among 11-bit identifiers "7E0/7F0" matches 7E0 to 7EF. A slash with nothing
// after it is refused.
std::optional<IdFilter> parseIdFilter(std::string_view text) {
    const size_t slash = text.find('/');
    const auto id = hexNumber(text.substr(0, slash), 8);
    if (!id || *id > 0x1FFFFFFF) return std::nullopt;
    IdFilter f{*id, 0x1FFFFFFF};
    if (slash != std::string_view::npos) {
        const auto mask = hexNumber(text.substr(slash + 1), 8);
        if (!mask || *mask > 0x1FFFFFFF) return std::nullopt;
        f.mask = *mask;
    }
    return f;
}

}  // namespace qvj::client
