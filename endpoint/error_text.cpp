#include "error_text.h"

#include <atomic>

#include "j2534/j2534.h"
#include "platform.h"

namespace qvj::endpoint {
namespace {

struct EndpointErrorText {
    char text[kErrorTextBytes] = "No error";
};

thread_local EndpointErrorText tlsErrorText;

// The first use of the thread-local text brings in the threads runtime, which
// on Windows (mingw's winpthreads, linked into this library) takes a
// thread-storage slot and handles that unloading never gives back: from then
// on the endpoint stays loaded, so an application that loads it for each use
// does not leak them each time.
EndpointErrorText& errorText() {
    static std::atomic<bool> kept{false};
    if (!kept.load(std::memory_order_relaxed) && !kept.exchange(true))
        (void)platform::keepModuleLoaded(reinterpret_cast<const void*>(&errorText));
    return tlsErrorText;
}

}  // namespace

const char* endpointErrorText() { return errorText().text; }

void setEndpointErrorText(const char* text, size_t available) {
    char* out = errorText().text;
    size_t i = 0;
    if (text != nullptr)
        for (; i < kErrorTextBytes - 1 && i < available && text[i] != '\0'; ++i) out[i] = text[i];
    out[i] = '\0';
}

uint32_t failEndpoint(uint32_t status, const char* text) {
    setEndpointErrorText(text);
    return status;
}

uint32_t copyEndpointErrorText(char* pErrorDescription) noexcept {
    if (pErrorDescription == nullptr) return j2534::ERR_NULL_PARAMETER;
    const char* text = endpointErrorText();
    size_t length = 0;
    while (text[length] != '\0') ++length;
    // A buffer we cannot write is refused rather than crashing the caller.
    return platform::guardedWrite(pErrorDescription, text, length + 1) ? j2534::STATUS_NOERROR
                                                                       : j2534::ERR_NULL_PARAMETER;
}

}  // namespace qvj::endpoint
