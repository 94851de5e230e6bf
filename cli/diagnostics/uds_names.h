// UDS texts for the console: negative response codes by name, and which
// requests ask the server to suppress its positive answer.
#pragma once

#include <cstdint>
#include <vector>

namespace qvj::client {

// "serviceNotSupported" for 0x11; nullptr for a code without a name.
const char* negativeResponseName(uint8_t code);

// A request of a service with sub-functions whose sub-function byte has the
// suppressPosRspMsgIndicationBit (0x80): the server answers only negatively.
bool suppressesPositiveAnswer(const std::vector<uint8_t>& request);

}  // namespace qvj::client
