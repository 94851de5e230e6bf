/*
 * Translates between text and what the J2534 interface works with: frames, messages, and the
 * numbers of parameters and protocols. Frame text passes through parseFrame, which hands the part
 * after '#' to parseHexBytes; received messages go the other way through formatMessage. Two
 * constant tables serve lookups in both directions and the name lists shown in the help. Nothing
 * here keeps state between calls.
 */
#include "frames.h"

#include <cstdio>
#include <cstdlib>

namespace qvj::client {

namespace {

struct Named {
    const char* name;
    uint32_t id;
};

// Lookup compares names exactly, so callers must supply upper case. The order here is also the
// order of parameterNames().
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

}  // namespace

std::optional<FrameSpec> parseFrame(const std::string& text) {
    const size_t hash = text.find('#');
    // One to eight digits, which is as much as the 32-bit id can take without losing bits.
    if (hash == std::string::npos || hash == 0 || hash > 8) return std::nullopt;
    FrameSpec f;
    for (size_t i = 0; i < hash; ++i) {
        const int d = hexDigit(text[i]);
        if (d < 0) return std::nullopt;
        f.id = f.id << 4 | uint32_t(d);
    }
    // The number of digits counts as well as the value: 7E0 is 11-bit, 000007E0 is 29-bit, and 800
    // is 29-bit because it exceeds 0x7FF.
    f.extended = hash > 3 || f.id > 0x7FF;
    if (f.id > 0x1FFFFFFF) return std::nullopt;
    const auto data = parseHexBytes(std::string_view(text).substr(hash + 1));
    // Together with the four identifier bytes this fills the 4128-byte Data of a J2534 message. No
    // bytes at all, as in "7E0#", is a valid frame.
    if (!data || data->size() > 4124) return std::nullopt;
    f.data.assign(data->begin(), data->end());
    return f;
}

// Separators are skipped wherever they stand, even inside a pair: "02.01" and "0 201" both give 02
// 01. Empty text gives an empty vector, not a failure.
std::optional<std::vector<uint8_t>> parseHexBytes(std::string_view text) {
    std::vector<uint8_t> out;
    // Holds the first digit of a pair; -1 means none is waiting.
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
    if (high >= 0) return std::nullopt;
    return out;
}

// J2534 puts the identifier first in Data, high byte first: 0x7E0 is 00 00 07 E0.
uint32_t messageId(const j2534::PASSTHRU_MSG& m) {
    return uint32_t(m.Data[0]) << 24 | uint32_t(m.Data[1]) << 16 | uint32_t(m.Data[2]) << 8 | m.Data[3];
}

void setMessageId(j2534::PASSTHRU_MSG& m, uint32_t id) {
    m.Data[0] = uint8_t(id >> 24), m.Data[1] = uint8_t(id >> 16), m.Data[2] = uint8_t(id >> 8), m.Data[3] = uint8_t(id);
}

std::string formatMessage(const j2534::PASSTHRU_MSG& m) {
    char line[64];
    // A message too short to hold an identifier prints as 0, and the byte count below avoids the
    // same unsigned underflow.
    const uint32_t id = m.DataSize >= 4 ? messageId(m) : 0;
    std::snprintf(line, sizeof line, "(%10.6f) %*X#", m.Timestamp / 1e6, (m.RxStatus & j2534::CAN_29BIT_ID) ? 8 : 3,
                  id);
    std::string out = line;
    // Bounded by the array as well, in case DataSize claims more than Data can hold.
    for (uint32_t i = 4; i < m.DataSize && i < sizeof m.Data; ++i) {
        std::snprintf(line, sizeof line, "%02X", m.Data[i]);
        out += line;
    }
    std::snprintf(line, sizeof line, "  [%u bytes rx=0x%X]", m.DataSize >= 4 ? m.DataSize - 4 : 0, m.RxStatus);
    return out + line;
}

// A known name wins, else the whole text must be a number. Base 0 accepts 31 and 0x1F alike, but
// reads a leading 0 as octal.
std::optional<uint32_t> parameterId(const std::string& name) {
    for (const Named& p : kParameters)
        if (name == p.name) return p.id;
    char* end = nullptr;
    const unsigned long v = std::strtoul(name.c_str(), &end, 0);
    if (!name.empty() && end != nullptr && *end == '\0') return static_cast<uint32_t>(v);
    return std::nullopt;
}

const char* parameterName(uint32_t id) {
    for (const Named& p : kParameters)
        if (p.id == id) return p.name;
    return "?";
}

// Unlike parameterId, takes no numbers.
std::optional<uint32_t> protocolId(const std::string& name) {
    for (const Named& p : kProtocols)
        if (name == p.name) return p.id;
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
    return id == j2534::CAN_FD_PS || id == j2534::ISO15765_FD_PS || id == j2534::GM_CAN_FD || id == j2534::GM_ISO15765_FD;
}

// GM_ISO15765_FD and ISO15765_FD_PS satisfy this test and isFdProtocol alike.
bool isIsoTpProtocol(uint32_t id) {
    return id == j2534::ISO15765 || id == j2534::ISO15765_PS || id == j2534::ISO15765_FD_PS ||
           id == j2534::GM_ISO15765_FD;
}

}  // namespace qvj::client
