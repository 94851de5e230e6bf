/*
 * Keeps one detail text per thread and sends each failure to the event log and the trace. The
 * other two reporting functions end in failCall, which stores the text before passing it on and
 * returns the status, so callers can fail and return in one statement.
 */
#include "failure.h"

#include <cstdio>
#include <cstring>

#include "api_scope.h"
#include "j2534/j2534.h"
#include "sink.h"
#include "trace.h"

namespace qvj {
namespace {

struct LastErrorText {
    char text[kLastErrorBytes] = "No error";
};

thread_local LastErrorText tlsLastError;

}  // namespace

const char* lastErrorText() { return tlsLastError.text; }

void setLastErrorText(const char* text) {
    // Null becomes an empty text, and longer texts are cut to fit with their terminating zero.
    std::snprintf(tlsLastError.text, sizeof tlsLastError.text, "%s", text == nullptr ? "" : text);
}

uint32_t failCall(uint32_t status, const char* text) {
    setLastErrorText(text);
    // Passes the stored copy, which is already cut and never null, unlike the argument.
    if (currentApiScope().name != nullptr) diagnostic::recordProcessEvent("ERROR", status, 0, 0, tlsLastError.text);
    traceLine("ERROR", status, 0, 0);
    return status;
}

// Pass a failed status only, since 0 maps to STATUS_NOERROR. For example, 0x400 with "Open" gives
// "Open: QVAPI status 0x400" and ERR_DEVICE_IN_USE.
uint32_t failNative(uint32_t nativeStatus, const char* operation) {
    char text[kLastErrorBytes];
    std::snprintf(text, sizeof text, "%s: QVAPI status 0x%lX", operation, static_cast<unsigned long>(nativeStatus));
    return failCall(mapNativeStatus(nativeStatus), text);
}

uint32_t failScoped(const char* exportName, uint32_t id, uint32_t status, const char* text) {
    ApiScope scope(exportName, id);
    return failCall(status, text);
}

uint32_t mapNativeStatus(uint32_t s) {
    using namespace j2534;
    // Whole values are compared first, then single bits in order, and the first match wins. 0x400
    // is in use, but 0x401 fails that comparison and its low bit gives ERR_BUFFER_FULL. 0x90 also
    // gives ERR_BUFFER_FULL, ahead of the timeout bit, and 0x600 matches nothing and gives
    // ERR_FAILED.
    if (s == 0) return STATUS_NOERROR;
    if (s == 0x400) return ERR_DEVICE_IN_USE;
    if (s == 0x1400 || s == 0x1C00 || s == 0x1800 || s == 0x200 || s == 0x4000000) return ERR_DEVICE_NOT_CONNECTED;
    if (s & 0x81) return ERR_BUFFER_FULL;
    if (s & 0x80010) return ERR_TIMEOUT;
    if (s & 0x40) return ERR_BUFFER_OVERFLOW;
    if (s & 0x2000) return ERR_EXCEEDED_LIMIT;
    if (s & 0x8000000) return ERR_NOT_SUPPORTED;
    if (s & 0x1008000) return ERR_INVALID_IOCTL_VALUE;
    return ERR_FAILED;
}

}  // namespace qvj
