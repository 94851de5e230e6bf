// A native library for the tool's tests. The ports it reports come from a
// named bench: QVAPI_STUB_BENCH holds the name, or "@" and a file holding it,
// read at every QV_Enumerate so a test can plug and unplug ports. Calls are
// appended to the file QVAPI_STUB_LOG when it is set.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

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

#pragma pack(push, 1)
struct Port {
    char modelName[64];
    char serialNumber[16];
    uint8_t deviceUid[12];
    uint8_t firmware[4];
    uint16_t vendorId;
    uint16_t productId;
    uint16_t port;
    uint16_t capabilities;
    uint8_t reserved[4];
};
#pragma pack(pop)
static_assert(sizeof(Port) == 108);

void logCall(const char* call) {
    const char* path = std::getenv("QVAPI_STUB_LOG");
    if (path == nullptr || *path == '\0') return;
    std::ofstream(path, std::ios::app) << call << '\n';
}

[[maybe_unused]] std::string benchName() {
    const char* value = std::getenv("QVAPI_STUB_BENCH");
    std::string name = value != nullptr ? value : "two";
    if (!name.empty() && name[0] == '@') {
        std::ifstream in(name.substr(1));
        name.clear();
        in >> name;
    }
    return name;
}

// Device d, port p: UID bytes C0+d, 01 .. 0B.
Port makePort(int device, uint16_t port, uint16_t capabilities, const char* name) {
    Port p{};
    std::memcpy(p.modelName, name,
                std::min(std::strlen(name), sizeof p.modelName));  // 64 bytes stay unterminated
    std::snprintf(p.serialNumber, sizeof p.serialNumber, "SN%04d", device);
    p.deviceUid[0] = static_cast<uint8_t>(0xC0 + device);
    for (int k = 1; k < 12; ++k) p.deviceUid[k] = static_cast<uint8_t>(k);
    const uint8_t firmware[4] = {1, 2, 0, 7};
    std::memcpy(p.firmware, firmware, 4);
    p.vendorId = 0x1D50;
    p.productId = 0x6099;
    p.port = port;
    p.capabilities = capabilities;
    return p;
}

constexpr int kMaxPorts = 100;

// Fills `ports` for the bench; returns the count, or -1 for an unknown bench.
[[maybe_unused]] int fillBench(const std::string& bench, Port* ports) {
    if (bench == "zero") return 0;
    if (bench == "one") {
        ports[0] = makePort(0, 1, 0x0006, "QV USB-CANFD");
        return 1;
    }
    if (bench == "two") {  // one adapter: a CAN FD port and a classic port of the same name
        ports[0] = makePort(0, 1, 0x0006, "QV USB-CANFD");
        ports[1] = makePort(0, 2, 0x0002, "QV USB-CANFD");
        return 2;
    }
    if (bench == "second-only") {  // "two" after its first port went
        ports[0] = makePort(0, 2, 0x0002, "QV USB-CANFD");
        return 1;
    }
    if (bench == "classic") {  // one port without CAN FD
        ports[0] = makePort(1, 1, 0x0002, "QV USB-CAN");
        return 1;
    }
    if (bench == "many") {  // 70 entries, four ports an adapter; some are not CAN ports
        for (int i = 0; i < 70; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "QV-%02d", i);
            uint16_t caps = (i % 2) ? 0x0006 : 0x0002;
            if (i % 10 == 9) caps |= 0xC000;  // excluded
            if (i == 33) caps = 0x0001;       // not a CAN port
            ports[i] = makePort(i / 4, static_cast<uint16_t>(i % 4 + 1), caps, name);
        }
        return 70;
    }
    if (bench == "odd") {
        ports[0] = makePort(0, 65535, 0x3FFF, "Q\"B\\T\tX\x01\x7F \xCE\xA9 \xE4\xB8\xAD");
        std::memset(ports[0].serialNumber, 0xFF, sizeof ports[0].serialNumber);
        std::memset(ports[0].firmware, 0xFF, sizeof ports[0].firmware);
        ports[0].vendorId = 0xFFFF;
        ports[0].productId = 0;
        std::string full(63, 'N');
        full += 'Z';
        ports[1] = makePort(1, 0, 0x0004, full.c_str());  // 64 bytes, no NUL
        return 2;
    }
    if (bench == "empty-name" || bench == "stray-byte" || bench == "cut-sequence" ||
        bench == "empty-only") {
        ports[0] = makePort(0, 1, 0x0006, "QV USB-CANFD");
        if (bench == "empty-only") {
            ports[0].modelName[0] = '\0';
            return 1;
        }
        if (bench == "empty-name") ports[1] = makePort(0, 2, 0x0002, "");
        if (bench == "stray-byte") ports[1] = makePort(0, 2, 0x0002, "QV \x80 CAN");
        if (bench ==
            "cut-sequence") {  // 64 bytes ending in the first byte of a three-byte sequence
            std::string name(63, 'C');
            name += '\xE4';
            ports[1] = makePort(0, 2, 0x0002, name.c_str());
        }
        return 2;
    }
    return -1;
}

}  // namespace

#define STUB_FN(name, ...) STUB_EXPORT uint32_t STUB_CALL name(__VA_ARGS__)

STUB_FN(QV_Init) {
    logCall("init");
    return STUB_INIT_STATUS;
}
STUB_FN(QV_UnInit) {
    logCall("uninit");
    return 0;
}
#ifndef OMIT_QV_Enumerate
STUB_FN(QV_Enumerate, Port* infos, int32_t* count) {
    logCall("enumerate");
    const std::string bench = benchName();
    if (bench == "enum-fails") return 0x1400;
    if (bench == "bad-count" || bench == "over-count") {
        *count = bench == "bad-count" ? -1 : *count + 1;
        return 0;
    }
    static Port ports[kMaxPorts];
    const int n = fillBench(bench, ports);
    if (n < 0) return 0x0100;
    const int room = *count;
    const int written = n < room ? n : room;
    std::memcpy(infos, ports, static_cast<size_t>(written) * sizeof(Port));
    *count = written;
    return 0;
}
#endif
STUB_FN(QV_OpenEx, void**, const void*, uint32_t, uint32_t, const void*, void*, uint32_t) {
    return 0x200;
}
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
STUB_FN(QV_RecoverBusOff, void*) { return 0; }
STUB_FN(QV_GetStatus, void*, uint8_t*) { return 0; }
STUB_FN(QV_GetTimestamp, void*, uint32_t*) { return 0; }
STUB_FN(QV_GetVersion) { return 0x02010003; }
