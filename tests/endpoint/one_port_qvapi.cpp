// A native library with one CAN FD port that opens and closes, so the real
// core can hold a device open behind the endpoint.
#include <cstring>

#include "native_api.h"

#if defined(_WIN32)
#define QV_EXPORT extern "C" __declspec(dllexport)
#else
#define QV_EXPORT extern "C" __attribute__((visibility("default")))
#endif
#define QV_FN(name, ...) QV_EXPORT qvj::QvStatus QVAPI_CALL name(__VA_ARGS__)

using qvj::ChannelInfo;
using qvj::NativeBitTiming;
using qvj::NativeCanRecord;
using qvj::QvHandle;

namespace {
// Only the address matters: it serves as a handle that is not null, and the value is never read.
int portHandle = 0;
}

QV_FN(QV_Init) { return 0; }
QV_FN(QV_UnInit) { return 0; }
// count is the capacity of infos on entry and the number of ports on return. With 0 the call ends
// in kQvLimit and writes neither.
QV_FN(QV_Enumerate, ChannelInfo* infos, int32_t* count) {
    if (*count < 1) return qvj::kQvLimit;
    // Zeroed first and filled here, so that the copy into infos[0] leaves no stale bytes in the
    // fields not set below.
    ChannelInfo info{};
    std::strcpy(info.modelName, "Endpoint test adapter");
    std::strcpy(info.serialNumber, "EP0001");
    const uint8_t uid[12] = {0xE1, 0x02, 0x03, 0x04, 0x05, 0x06,
                             0x07, 0x08, 0x12, 0x34, 0x56, 0x78};
    std::memcpy(info.deviceUid, uid, sizeof uid);
    const uint8_t firmware[4] = {1, 2, 3, 4};
    std::memcpy(info.firmware, firmware, sizeof firmware);
    info.port = 1;
    info.capabilities = qvj::kCapCan | qvj::kCapCanFd;
    infos[0] = info;
    *count = 1;
    return 0;
}
// Each open succeeds and yields the same handle. The requested port and the bit timing are
// ignored, so neither can make an open fail.
QV_FN(QV_OpenEx, QvHandle* handle, const ChannelInfo*, uint32_t, uint32_t, const NativeBitTiming*,
      void*, uint32_t) {
    *handle = &portHandle;
    return 0;
}
QV_FN(QV_Close, QvHandle) { return 0; }
// Reads report an empty queue rather than 0, since 0 would pass the caller's untouched record off
// as a received one.
QV_FN(QV_Read, QvHandle, NativeCanRecord*) { return qvj::kQvNothingToRead; }
QV_FN(QV_Write, QvHandle, const NativeCanRecord*, uint32_t, uint32_t) { return 0; }
QV_FN(QV_SetBitrate, QvHandle, const NativeBitTiming*) { return 0; }
QV_FN(QV_GetBitrate, QvHandle, NativeBitTiming*) { return 0; }
QV_FN(QV_SetCanMode, QvHandle, uint32_t) { return 0; }
QV_FN(QV_GetCanMode, QvHandle, uint32_t*) { return 0; }
QV_FN(QV_SetTerminalRegister, QvHandle, uint32_t) { return 0; }
QV_FN(QV_GetTerminalRegister, QvHandle, uint32_t*) { return 0; }
QV_FN(QV_ClearBufferEx, QvHandle, uint32_t) { return 0; }
QV_FN(QV_ClearBuffer, QvHandle) { return 0; }
QV_FN(QV_RecoverBusOff, QvHandle) { return 0; }
QV_FN(QV_GetStatus, QvHandle, uint8_t*) { return 0; }
QV_FN(QV_GetTimestamp, QvHandle, uint32_t*) { return 0; }
QV_EXPORT uint32_t QVAPI_CALL QV_GetVersion() { return 0x01000000; }
