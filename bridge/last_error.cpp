#include "last_error.h"

#include <cstring>

#include "j2534/j2534.h"
#include "platform.h"
#include "wire.h"

namespace qvj::bridge {
namespace {

struct Text {
    char text[wire::kTextBytes] = "No error";
};
thread_local Text tlsText;

}  // namespace

void setLastError(const char* text) {
    const size_t n = strnlen(text, wire::kTextBytes - 1);
    std::memcpy(tlsText.text, text, n);
    tlsText.text[n] = '\0';
}

uint32_t failBridge(uint32_t status, const std::string& text) {
    setLastError((kTextPrefix + text).c_str());
    return status;
}

uint32_t failArgument(uint32_t status, const char* text) {
    setLastError(text);
    return status;
}

uint32_t copyLastError(char* pErrorDescription) {
    if (pErrorDescription == nullptr) return j2534::ERR_NULL_PARAMETER;
    // A buffer we cannot write is refused rather than crashing the caller.
    return platform::guardedWrite(pErrorDescription, tlsText.text, std::strlen(tlsText.text) + 1)
               ? j2534::STATUS_NOERROR
               : j2534::ERR_NULL_PARAMETER;
}

}  // namespace qvj::bridge
