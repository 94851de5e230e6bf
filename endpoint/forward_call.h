// The one road of every forwarded export: bind the core, call its export of
// the same name with the caller's arguments, take its detail text on failure,
// release it.
#pragma once

#include <cstdint>
#include <new>

#include "core_binding.h"
#include "error_text.h"
#include "j2534/j2534.h"

namespace qvj::endpoint {

inline constexpr const char* kTextMemory = "Memory limit exceeded";
inline constexpr const char* kTextForwardingFailed = "Endpoint entry forwarding failed";

// `Entry` is the export's position in CoreBinding, e.g. &CoreBinding::PassThruClose.
template <auto Entry, typename... Args>
[[nodiscard]] uint32_t forwardCall(Args... args) noexcept {
    try {
        CoreBinding core;
        if (!bindCore(core)) return j2534::ERR_FAILED;
        // Not a tail call: the core must see this module as its caller.
        const uint32_t status = (core.*Entry)(args...);
        if (status != j2534::STATUS_NOERROR) takeCoreErrorText(core);
        return status;
    } catch (const std::bad_alloc&) {
        return failEndpoint(j2534::ERR_EXCEEDED_LIMIT, kTextMemory);
    } catch (...) {
        return failEndpoint(j2534::ERR_FAILED, kTextForwardingFailed);
    }
}

}  // namespace qvj::endpoint
