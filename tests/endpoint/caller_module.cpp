// Calls the provider from a module of its own, built under INCA's backend
// name in several letter cases and under other names.
#include "j2534/j2534.h"

#if defined(_WIN32)
#define CALLER_EXPORT extern "C" __declspec(dllexport)
#else
#define CALLER_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// The volatile results keep these real calls rather than tail jumps, so the
// return address lies in this module.
CALLER_EXPORT uint32_t CallerOpen(PTOPEN open, const void* name, uint32_t* deviceId) {
    volatile uint32_t status = open(name, deviceId);
    return status;
}

CALLER_EXPORT uint32_t CallerIoctl(PTIOCTL ioctl, uint32_t channelId, uint32_t ioctlId,
                                   const void* input, void* output) {
    volatile uint32_t status = ioctl(channelId, ioctlId, input, output);
    return status;
}
