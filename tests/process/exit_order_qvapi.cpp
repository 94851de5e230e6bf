// A stand-in QVAPI with a static object, as a maker's library may have: its
// destructor runs when the C library ends the process (POSIX) or detaches the
// library (Windows). Every call that arrives after it is counted, and the
// destructor writes the count to the file named by QVAPI_EXIT_REPORT:
// "destroyed late=N". One CAN FD port; nothing is ever received.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#if defined(_WIN32)
#define STANDIN_EXPORT extern "C" __declspec(dllexport)
#define STANDIN_CALL __stdcall
#else
#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))
#define STANDIN_CALL
#endif

namespace {

// Plain data: still readable after the destructor below has run.
std::atomic<bool> destroyed{false};
std::atomic<long> lateCalls{0};
char reportPath[4096];

struct Lifetime {
    Lifetime() {
        if (const char* path = std::getenv("QVAPI_EXIT_REPORT")) std::snprintf(reportPath, sizeof reportPath, "%s", path);
    }
    ~Lifetime() {
        destroyed.store(true);
        // A real library releases its USB handles and threads here; meanwhile
        // any worker still calling in would be counted.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (reportPath[0] == '\0') return;
        if (FILE* f = std::fopen(reportPath, "w")) {
            std::fprintf(f, "destroyed late=%ld\n", lateCalls.load());
            std::fclose(f);
        }
    }
};
Lifetime lifetime;

void enter() {
    if (destroyed.load()) lateCalls.fetch_add(1);
}

#pragma pack(push, 1)
struct Timing {
    uint16_t nominalKbps, dataKbps;
    uint8_t nominalSample, dataSample, reserved[6];
};
#pragma pack(pop)

Timing programmed{500, 500, 75, 80, {}};
uint32_t terminal = 0xFFFF;
uint32_t canMode = 1;

}  // namespace

#define STANDIN_FN(name, ...) STANDIN_EXPORT uint32_t STANDIN_CALL name(__VA_ARGS__)

STANDIN_FN(QV_Init) { return enter(), 0; }
STANDIN_FN(QV_UnInit) { return enter(), 0; }
STANDIN_FN(QV_Enumerate, unsigned char* infos, int32_t* count) {
    enter();
    if (*count < 1) return 0;
    std::memset(infos, 0, 108);
    std::memcpy(infos, "Exit order stand-in", 19);
    for (int i = 0; i < 12; ++i) infos[80 + i] = static_cast<unsigned char>(0xE0 + i);
    infos[100] = 1;     // port 1
    infos[102] = 0x06;  // CAN and CAN FD
    *count = 1;
    return 0;
}
STANDIN_FN(QV_OpenEx, void** handle, const void*, uint32_t, uint32_t, const void*, void*, uint32_t) {
    enter();
    *handle = &programmed;
    return 0;
}
STANDIN_FN(QV_Close, void*) { return enter(), 0; }
STANDIN_FN(QV_Read, void*, void*) { return enter(), 0x20; }
STANDIN_FN(QV_Write, void*, const void*, uint32_t, uint32_t) { return enter(), 0; }
STANDIN_FN(QV_SetBitrate, void*, const Timing* t) {
    enter();
    programmed = *t;
    return 0;
}
STANDIN_FN(QV_GetBitrate, void*, Timing* t) {
    enter();
    *t = programmed;
    return 0;
}
STANDIN_FN(QV_SetCanMode, void*, uint32_t mode) {
    enter();
    canMode = mode;
    return 0;
}
STANDIN_FN(QV_GetCanMode, void*, uint32_t* mode) {
    enter();
    *mode = canMode;
    return 0;
}
STANDIN_FN(QV_SetTerminalRegister, void*, uint32_t value) {
    enter();
    terminal = value;
    return 0;
}
STANDIN_FN(QV_GetTerminalRegister, void*, uint32_t* value) {
    enter();
    *value = terminal;
    return 0;
}
STANDIN_FN(QV_ClearBufferEx, void*, uint32_t) { return enter(), 0; }
STANDIN_FN(QV_ClearBuffer, void*) { return enter(), 0; }
STANDIN_FN(QV_RecoverBusOff, void*) { return enter(), 0; }
STANDIN_FN(QV_GetStatus, void*, uint8_t* status) {
    enter();
    std::memset(status, 0, 8);
    return 0;
}
STANDIN_FN(QV_GetTimestamp, void*, uint32_t* timestamp) {
    enter();
    *timestamp = 0;
    return 0;
}
STANDIN_FN(QV_GetVersion) { return enter(), 0x01000000; }
