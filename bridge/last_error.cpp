#include "last_error.h"

#include <atomic>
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

// The first use of a thread-local brings in the threads runtime, which on
// Windows takes a thread-storage slot that unloading never gives back: from
// then on the module stays loaded, so loading it again takes no other.
Text& text() {
    static std::atomic<bool> kept{false};
    if (!kept.load(std::memory_order_relaxed) && !kept.exchange(true))
        (void)platform::keepModuleLoaded(reinterpret_cast<const void*>(&text));
    return tlsText;
}

}  // namespace

void setLastError(const char* message) {
    const size_t n = strnlen(message, wire::kTextBytes - 1);
    char* out = text().text;
    std::memcpy(out, message, n);
    out[n] = '\0';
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
    const char* current = text().text;
    return platform::guardedWrite(pErrorDescription, current, std::strlen(current) + 1)
               ? j2534::STATUS_NOERROR
               : j2534::ERR_NULL_PARAMETER;
}

}  // namespace qvj::bridge
