/*
 * Loads a J2534 library and fills the object's own call table, either with exports bound from a
 * module in this process or with the bridge's forwarding functions. The route is chosen first, so
 * callers use the same table whichever way the library is reached. The helpers turn statuses and
 * paths into text for messages.
 */
#include "j2534_library.h"

namespace qvj::client {

bool J2534Library::load(const platform::NativeString& path, std::string& error, bridge::Mode mode) {
    const std::string shown = platform::toUtf8(path).value_or("(a path that is not valid text)");
    // Table, module and bridge are all reset before a route is chosen, so nothing from an earlier
    // load survives a failed route or attach.
    static_cast<bridge::ExportTable&>(*this) = {};
    module.release();
    bridge.reset();
    bridge::Route route;
    if (!bridge::chooseRoute(mode, path, route, error)) {
        error = "cannot load the J2534 library " + shown + ": " + error;
        return false;
    }
    if (route.bridged) {
        if (!bridge::attach(path, route.host, bridge, error)) {
            error = "cannot reach the J2534 library " + shown + " through the bridge: " + error;
            return false;
        }
        static_cast<bridge::ExportTable&>(*this) = bridge::forwardedExports();
        return true;
    }
    std::string reason;
    if (!platform::Module::load(path, module, reason)) {
        error = "cannot load the J2534 library " + shown + ": " + reason;
        // Only a route that is not bridged gets here, so a known machine other than our own
        // explains the failure and earns the hint.
        if (route.machine != bridge::Machine::Unknown && route.machine != bridge::ownMachine())
            error += std::string(" (a ") + bridge::machineName(route.machine) + " library in a " +
                     bridge::machineName(bridge::ownMachine()) + " program: the bridge can reach it)";
        return false;
    }
    return bridge::bindExports(module, shown, *this, error);
}

std::string J2534Library::lastError() const {
    char text[80] = {};
    // Empty when no library is bound or the call itself fails; the zeroed buffer has the 80
    // characters J2534 prescribes for this text.
    if (PassThruGetLastError == nullptr || PassThruGetLastError(text) != j2534::STATUS_NOERROR) return {};
    return text;
}

platform::NativeString defaultProviderPath() {
    return platform::directoryOf(platform::modulePath(nullptr)) + platform::toNative(kCoreFileName);
}

const char* statusName(uint32_t status) {
    // A name's position is its status value, so order matters: status 9 gives ERR_TIMEOUT, and 27
    // or more gives "unknown status".
    static const char* const names[] = {
        "STATUS_NOERROR",        "ERR_NOT_SUPPORTED",        "ERR_INVALID_CHANNEL_ID", "ERR_INVALID_PROTOCOL_ID",
        "ERR_NULL_PARAMETER",    "ERR_INVALID_IOCTL_VALUE",  "ERR_INVALID_FLAGS",      "ERR_FAILED",
        "ERR_DEVICE_NOT_CONNECTED", "ERR_TIMEOUT",           "ERR_INVALID_MSG",        "ERR_INVALID_TIME_INTERVAL",
        "ERR_EXCEEDED_LIMIT",    "ERR_INVALID_MSG_ID",       "ERR_DEVICE_IN_USE",      "ERR_INVALID_IOCTL_ID",
        "ERR_BUFFER_EMPTY",      "ERR_BUFFER_FULL",          "ERR_BUFFER_OVERFLOW",    "ERR_PIN_INVALID",
        "ERR_CHANNEL_IN_USE",    "ERR_MSG_PROTOCOL_ID",      "ERR_INVALID_FILTER_ID",  "ERR_NO_FLOW_CONTROL",
        "ERR_NOT_UNIQUE",        "ERR_INVALID_BAUDRATE",     "ERR_INVALID_DEVICE_ID",
    };
    return status < sizeof names / sizeof names[0] ? names[status] : "unknown status";
}

std::string shownPath(const platform::NativeString& path) { return platform::toUtf8(path).value_or("?"); }

}  // namespace qvj::client
