/*
 * Parses frames typed as ID#DATA, formats messages in a similar form, and maps parameter and
 * protocol names to numbers and back. A PASSTHRU_MSG carries its identifier in the first four data
 * bytes, so the payload starts at offset 4; the message functions here all keep to that layout.
 * Two constant tables serve the lookups in both directions and the lists of names.
 */
#include "frames.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace qvj::client {

namespace {

struct Named {
    const char* name;
    uint32_t id;
};

// Names must be in upper case, because sameName raises only the user's text before comparing.
const Named kParameters[] = {
    {"DATA_RATE", 0x01},          {"LOOPBACK", 0x03},
    {"BIT_SAMPLE_POINT", 0x17},   {"ISO15765_BS", 0x1E},
    {"ISO15765_STMIN", 0x1F},     {"BS_TX", 0x22},
    {"STMIN_TX", 0x23},           {"ISO15765_WFT_MAX", 0x25},
    {"J1962_PINS", 0x8001},       {"FD_CAN_DATA_PHASE_RATE", 0x805C},
    {"FD_ISO15765_TX_DATA_LENGTH", 0x805D}, {"HS_CAN_TERMINATION", 0x805E},
    {"ISO15765_N_CR", 0x805F},    {"ISO15765_PAD_VALUE", 0x8060},
    {"GM_FD_DATA_PHASE_RATE", 0x10010}, {"GM_FD_TX_DATA_LENGTH", 0x10011},
    {"GM_FD_TERMINATION", 0x10012}, {"GM_FD_FORMAT", 0x10013},
    {"GM_FD_N_CR", 0x10014},
};

const Named kProtocols[] = {
    {"CAN", 0x05},           {"ISO15765", 0x06},        {"CAN_PS", 0x8004},        {"ISO15765_PS", 0x8005},
    {"CAN_FD_PS", 0x8011},   {"ISO15765_FD_PS", 0x8012}, {"GM_ISO15765_FD", 0x1000C}, {"GM_CAN_FD", 0x1000D},
};

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool sameName(const std::string& text, const char* name) {
    size_t i = 0;
    for (; i < text.size() && name[i] != '\0'; ++i)
        if (std::toupper(static_cast<unsigned char>(text[i])) != name[i]) return false;
    // Both strings must end together, otherwise "CAN" would match CAN_PS; "loopback" matches
    // LOOPBACK.
    return i == text.size() && name[i] == '\0';
}

}  // namespace

std::optional<FrameSpec> parseFrame(const std::string& text, bool extended, std::string& why) {
    const size_t hash = text.find('#');
    if (hash == std::string::npos || hash == 0) {
        why = "expected ID#DATA, e.g. 7E0#02010C";
        return std::nullopt;
    }
    FrameSpec f;
    for (size_t i = 0; i < hash; ++i) {
        const int d = hexDigit(text[i]);
        // The position test stops a ninth digit before it is shifted in and pushes the first one
        // out of the 32 bits.
        if (d < 0 || i >= 8) {
            why = "the identifier \"" + text.substr(0, hash) + "\" is not 1 to 8 hex digits";
            return std::nullopt;
        }
        f.id = f.id << 4 | uint32_t(d);
    }
    // Eight digits mean 29-bit by themselves, so 000007E0 differs from 7E0. With `extended` set,
    // any length from 1 to 8 is taken as 29-bit.
    if (extended || hash == 8) {
        f.extended = true;
        if (f.id > 0x1FFFFFFF) {
            why = "the 29-bit identifier " + text.substr(0, hash) + " is above 1FFFFFFF";
            return std::nullopt;
        }
    } else if (hash > 3) {
        // Four to seven digits could be a mistyped identifier of either kind, so they are refused
        // unless `extended` settles it.
        why = "the identifier " + text.substr(0, hash) + " has " + std::to_string(hash) +
              " digits: write 3 for an 11-bit identifier (7E0) or 8 for a 29-bit one (000007E0, 18DA10F1), "
              "or add --29";
        return std::nullopt;
    } else if (f.id > 0x7FF) {
        why = "the 11-bit identifier " + text.substr(0, hash) + " is above 7FF; write 8 digits for a 29-bit one";
        return std::nullopt;
    }
    size_t dataStart = hash + 1;
    if (dataStart < text.size() && text[dataStart] == '#') {
        // The bounds test covers a text that ends in "##"; -1 stands for a missing digit as well
        // as for one that is not hex.
        const int flags = dataStart + 1 < text.size() ? hexDigit(text[dataStart + 1]) : -1;
        if (flags < 0) {
            why = "a CAN FD frame is written ID##<flags>DATA, the flags one hex digit (1 bit rate switch), e.g. "
                  "123##1112233";
            return std::nullopt;
        }
        f.fd = true;
        f.brs = (flags & 1) != 0;
        // Skips the second '#' and the flags digit: in 123##1112233 the data starts at index 6 and
        // reads 112233.
        dataStart += 2;
    }
    // dataStart is at most text.size(), so "7E0#" gives an empty view, and thus a frame without
    // data, instead of an exception.
    const auto data = parseHexBytes(std::string_view(text).substr(dataStart));
    if (!data) {
        why = "the data \"" + text.substr(dataStart) + "\" is not whole hex bytes";
        return std::nullopt;
    }
    if (data->size() > 4124) {
        why = "more than 4124 data bytes";
        return std::nullopt;
    }
    f.data.assign(data->begin(), data->end());
    return f;
}

std::optional<std::vector<uint8_t>> parseHexBytes(std::string_view text) {
    std::vector<uint8_t> out;
    // Holds the first digit of a pair, -1 when none is waiting. Separators are skipped even inside
    // a pair, so "1.1 22" gives the bytes 11 and 22.
    int high = -1;
    for (const char c : text) {
        if (c == '.' || c == ' ' || c == ':') continue;
        const int d = hexDigit(c);
        if (d < 0) return std::nullopt;
        if (high < 0) {
            high = d;
        } else {
            out.push_back(uint8_t(high << 4 | d));
            high = -1;
        }
    }
    // A digit still waiting means an odd count, so "112" is refused; an empty text succeeds with
    // no bytes.
    if (high >= 0) return std::nullopt;
    return out;
}

uint32_t messageId(const j2534::PASSTHRU_MSG& m) {
    // The highest byte comes first: 0x7E0 is held as 00 00 07 E0. The four bytes are read whatever
    // DataSize says, so formatMessage checks it beforehand.
    return uint32_t(m.Data[0]) << 24 | uint32_t(m.Data[1]) << 16 | uint32_t(m.Data[2]) << 8 | m.Data[3];
}

void setMessageId(j2534::PASSTHRU_MSG& m, uint32_t id) {
    m.Data[0] = uint8_t(id >> 24), m.Data[1] = uint8_t(id >> 16), m.Data[2] = uint8_t(id >> 8), m.Data[3] = uint8_t(id);
}

std::string formatMessage(const j2534::PASSTHRU_MSG& m) {
    char line[64];
    const uint32_t id = m.DataSize >= 4 ? messageId(m) : 0;
    // Dividing by 1e6 turns microseconds into seconds: a Timestamp of 1500000 prints as 1.500000,
    // padded to ten characters.
    std::snprintf(line, sizeof line, "(%10.6f) %*X#", m.Timestamp / 1e6, (m.RxStatus & j2534::CAN_29BIT_ID) ? 8 : 3,
                  id);
    std::string out = line;
    // The second bound keeps a DataSize larger than the array from reading past its end.
    for (uint32_t i = 4; i < m.DataSize && i < sizeof m.Data; ++i) {
        std::snprintf(line, sizeof line, "%02X", m.Data[i]);
        out += line;
    }
    // DataSize is unsigned, so subtracting 4 from a smaller value would wrap to a huge count; 0 is
    // shown instead.
    std::snprintf(line, sizeof line, "  [%u bytes rx=0x%X]", m.DataSize >= 4 ? m.DataSize - 4 : 0, m.RxStatus);
    return out + line;
}

std::optional<uint32_t> parameterId(const std::string& name) {
    for (const Named& p : kParameters)
        if (sameName(name, p.name)) return p.id;
    char* end = nullptr;
    // Reached when no name matched. Base 0 accepts 0x805C and 32860 alike, and reads a leading 0
    // as octal; the test below demands that the whole text was used, so "12abc" is refused.
    const unsigned long v = std::strtoul(name.c_str(), &end, 0);
    if (!name.empty() && end != nullptr && *end == '\0') return static_cast<uint32_t>(v);
    return std::nullopt;
}

const char* parameterName(uint32_t id) {
    for (const Named& p : kParameters)
        if (p.id == id) return p.name;
    return "?";
}

std::optional<uint32_t> protocolId(const std::string& name) {
    // Unlike parameterId, this accepts table names only; a number given as text yields nullopt.
    for (const Named& p : kProtocols)
        if (sameName(name, p.name)) return p.id;
    return std::nullopt;
}

const char* protocolName(uint32_t id) {
    for (const Named& p : kProtocols)
        if (p.id == id) return p.name;
    return "?";
}

std::string parameterNames() {
    std::string out;
    for (const Named& p : kParameters) {
        if (!out.empty()) out += ' ';
        out += p.name;
    }
    return out;
}

std::string protocolNames() {
    std::string out;
    for (const Named& p : kProtocols) {
        if (!out.empty()) out += ' ';
        out += p.name;
    }
    return out;
}

bool isFdProtocol(uint32_t id) {
    // ISO15765_FD_PS and GM_ISO15765_FD also satisfy isIsoTpProtocol, so the two tests do not
    // exclude each other.
    return id == j2534::CAN_FD_PS || id == j2534::ISO15765_FD_PS || id == j2534::GM_CAN_FD || id == j2534::GM_ISO15765_FD;
}

bool isIsoTpProtocol(uint32_t id) {
    return id == j2534::ISO15765 || id == j2534::ISO15765_PS || id == j2534::ISO15765_FD_PS ||
           id == j2534::GM_ISO15765_FD;
}

}  // namespace qvj::client
