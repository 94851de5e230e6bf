// A deliberately incomplete native library: built several times, each time
// without one function or with a failing QV_Init, to check how the binding
// reports it. Counters let a test see which calls were made.
#include <cstdint>
#include <cstring>

#if defined(_WIN32)
#define STUB_EXPORT extern "C" __declspec(dllexport)
#define STUB_CALL __stdcall
#else
#define STUB_EXPORT extern "C" __attribute__((visibility("default")))
#define STUB_CALL
#endif

#ifndef STUB_INIT_STATUS
#define STUB_INIT_STATUS 0
#endif

namespace {
int initCalls = 0;
int uninitCalls = 0;
}  // namespace

STUB_EXPORT int StubInitCalls() { return initCalls; }
STUB_EXPORT int StubUnInitCalls() { return uninitCalls; }

#define STUB_FN(name, ...) STUB_EXPORT uint32_t STUB_CALL name(__VA_ARGS__)

#ifndef OMIT_QV_Init
STUB_FN(QV_Init) {
    ++initCalls;
    return STUB_INIT_STATUS;
}
#endif
STUB_FN(QV_UnInit) {
    ++uninitCalls;
    return 0;
}
STUB_FN(QV_Enumerate, void*, int32_t* count) {
    *count = 0;
    return 0;
}
STUB_FN(QV_OpenEx, void**, const void*, uint32_t, uint32_t, const void*, void*, uint32_t) { return 0x200; }
STUB_FN(QV_Close, void*) { return 0; }
STUB_FN(QV_Read, void*, void*) { return 0x20; }
STUB_FN(QV_Write, void*, const void*, uint32_t, uint32_t) { return 0; }
STUB_FN(QV_SetBitrate, void*, const void*) { return 0; }
STUB_FN(QV_GetBitrate, void*, void*) { return 0; }
STUB_FN(QV_SetCanMode, void*, uint32_t) { return 0; }
STUB_FN(QV_GetCanMode, void*, uint32_t*) { return 0; }
STUB_FN(QV_SetTerminalRegister, void*, uint32_t) { return 0; }
STUB_FN(QV_GetTerminalRegister, void*, uint32_t*) { return 0; }
STUB_FN(QV_ClearBufferEx, void*, uint32_t) { return 0; }
STUB_FN(QV_ClearBuffer, void*) { return 0; }
#ifndef OMIT_QV_RecoverBusOff
STUB_FN(QV_RecoverBusOff, void*) { return 0; }
#endif
STUB_FN(QV_GetStatus, void*, uint8_t*) { return 0; }
#ifndef OMIT_QV_GetTimestamp
STUB_FN(QV_GetTimestamp, void*, uint32_t*) { return 0; }
#endif
STUB_FN(QV_GetVersion) { return 0x01000000; }
