// Text forms of frames and parameters for the command line: "7E0#0201 0C" in,
// candump-like lines out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "j2534/j2534.h"

namespace qvj::client {

struct FrameSpec {
    uint32_t id = 0;
    bool extended = false;
    std::string data;  // raw bytes
    bool fd = false;   // written ID##<flags>DATA, as candump logs CAN FD frames
    bool brs = false;  // flag 1 of that form
};

// "ID#HEX" with optional '.' or ' ' between bytes, or "ID##<flags>HEX" for a
// CAN FD frame (flags one hex digit: 1 bit rate switch, 2 error state). As in
// can-utils, the digit count decides the identifier's length: up to 3 hex
// digits 11-bit, 8 digits 29-bit (with `extended`, any 1 to 8). Nullopt with
// `why` otherwise.
std::optional<FrameSpec> parseFrame(const std::string& text, bool extended, std::string& why);
std::string formatMessage(const j2534::PASSTHRU_MSG& m);
// Bytes from hex text with optional '.', ' ' or ':' between them; nothing when
// the text is not whole bytes.
std::optional<std::vector<uint8_t>> parseHexBytes(std::string_view text);

// The CAN identifier in a message's first four data bytes, most significant first.
uint32_t messageId(const j2534::PASSTHRU_MSG& m);
void setMessageId(j2534::PASSTHRU_MSG& m, uint32_t id);

// Configuration parameters and protocols by their J2534 names, in any letter case.
std::optional<uint32_t> parameterId(const std::string& name);
const char* parameterName(uint32_t id);
std::optional<uint32_t> protocolId(const std::string& name);
const char* protocolName(uint32_t id);
// The names, for help texts, separated by blanks.
std::string parameterNames();
std::string protocolNames();
// CAN FD protocols (frames with FD_FRAME / GM_FD_FRAME) and ISO 15765 ones.
bool isFdProtocol(uint32_t id);
bool isIsoTpProtocol(uint32_t id);

}  // namespace qvj::client
