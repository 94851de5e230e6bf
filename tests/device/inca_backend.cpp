// Stands for INCA's J2534 backend module: calls the provider from a module of that name.
#include "j2534/j2534.h"

#if defined(_WIN32)
#define BACKEND_EXPORT extern "C" __declspec(dllexport)
#else
#define BACKEND_EXPORT extern "C" __attribute__((visibility("default")))
#endif

BACKEND_EXPORT uint32_t BackendOpen(PTOPEN open, const char* name, uint32_t* deviceId) {
    volatile uint32_t status = open(name, deviceId);  // a real call, not a tail jump
    return status;
}

BACKEND_EXPORT uint32_t BackendIoctl(PTIOCTL ioctl, uint32_t channelId, uint32_t ioctlId) {
    volatile uint32_t status = ioctl(channelId, ioctlId, nullptr, nullptr);
    return status;
}
