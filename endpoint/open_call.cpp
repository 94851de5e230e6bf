// PassThruOpen refuses a missing device ID itself, so a caller that forgot it
// never loads the core; the ID reads 0 until the core writes one.
#include <new>

#include "endpoint_calls.h"
#include "forward_call.h"
#include "platform.h"

namespace qvj::endpoint {

uint32_t forwardOpen(const void* pName, uint32_t* pDeviceID) noexcept {
    try {
        const uint32_t zero = 0;
        // An output we cannot write counts as missing, as the core counts it.
        if (pDeviceID == nullptr || !platform::guardedWrite(pDeviceID, &zero, sizeof zero))
            return failEndpoint(j2534::ERR_NULL_PARAMETER, kTextMissingDeviceId);
        return forwardCall<&CoreBinding::PassThruOpen>(pName, pDeviceID);
    } catch (const std::bad_alloc&) {
        return failEndpoint(j2534::ERR_EXCEEDED_LIMIT, kTextMemory);
    } catch (...) {
        return failEndpoint(j2534::ERR_FAILED, kTextOpenFailed);
    }
}

}  // namespace qvj::endpoint
