// Binding of the maker's native adapter library (QVAPI), loaded at run time
// from the folder of the module that uses it.
#pragma once

#include <cstdint>
#include <string>

#include "platform.h"

#if defined(_WIN32)
#define QVAPI_CALL __stdcall
#else
#define QVAPI_CALL
#endif

namespace qvj {

using QvStatus = uint32_t;
using QvHandle = void*;

inline constexpr QvStatus kQvOk = 0;
inline constexpr QvStatus kQvNothingToRead = 0x20;
// "Not supported": also what QV_ClearBufferEx answers when there was nothing to clear.
inline constexpr QvStatus kQvNotSupported = 0x8000000;
inline constexpr QvStatus kQvLimit = 0x2000;        // enumerateChannels: out of room or memory
inline constexpr QvStatus kQvBadCount = 0x20000;    // enumerateChannels: count out of range
// What a bound function answers once the process is exiting: "not connected".
inline constexpr QvStatus kQvExiting = 0x4000000;

// QV_ClearBufferEx masks.
inline constexpr uint32_t kQvClearTransmit = 0x2222;
inline constexpr uint32_t kQvClearReceive = 0x1111;

#pragma pack(push, 1)
// One physical port as QV_Enumerate reports it.
struct ChannelInfo {
    char modelName[64];  // UTF-8, NUL-padded, not necessarily terminated
    char serialNumber[16];
    uint8_t deviceUid[12];
    uint8_t firmware[4];
    uint16_t vendorId;
    uint16_t productId;
    uint16_t port;
    uint16_t capabilities;
    uint8_t reserved[4];
};

// One frame as QV_Read and QV_Write exchange it.
struct NativeCanRecord {
    uint16_t header;      // bits 0-2 record type (2 = CAN frame), bit 3 transmit confirmation
    uint16_t length;      // identifier + control word + data bytes
    uint32_t timestamp;   // adapter clock, microseconds
    uint32_t identifier;  // 29-bit: top 11 bits in 0-10, low 18 bits in 11-28
    uint32_t control;     // DLC 0-3, IDE 4, BRS 6, FDF 7, ESI 8, sequence 9-16
    uint8_t data[64];
    uint8_t unused[16];
};

struct NativeBitTiming {
    uint16_t nominalKbps;
    uint16_t dataKbps;
    uint8_t nominalSamplePercent;
    uint8_t dataSamplePercent;
    uint8_t reserved[6];
};
#pragma pack(pop)

static_assert(sizeof(ChannelInfo) == 108);
static_assert(sizeof(NativeCanRecord) == 96);
static_assert(sizeof(NativeBitTiming) == 12);

inline constexpr uint16_t kCapCan = 0x0002;
inline constexpr uint16_t kCapCanFd = 0x0004;
inline constexpr uint16_t kCapExcluded = 0xC000;

struct NativeApi {
    platform::Module module;
    bool loaded = false;

    QvStatus(QVAPI_CALL* QV_Init)() = nullptr;
    QvStatus(QVAPI_CALL* QV_UnInit)() = nullptr;
    QvStatus(QVAPI_CALL* QV_Enumerate)(ChannelInfo* infos, int32_t* count) = nullptr;
    QvStatus(QVAPI_CALL* QV_OpenEx)(QvHandle* handle, const ChannelInfo* info, uint32_t mode,
                                    uint32_t mask, const NativeBitTiming* timing, void* reserved,
                                    uint32_t flags) = nullptr;
    QvStatus(QVAPI_CALL* QV_Close)(QvHandle handle) = nullptr;
    QvStatus(QVAPI_CALL* QV_Read)(QvHandle handle, NativeCanRecord* record) = nullptr;
    QvStatus(QVAPI_CALL* QV_Write)(QvHandle handle, const NativeCanRecord* record, uint32_t reserved1,
                                   uint32_t reserved2) = nullptr;
    QvStatus(QVAPI_CALL* QV_SetBitrate)(QvHandle handle, const NativeBitTiming* timing) = nullptr;
    QvStatus(QVAPI_CALL* QV_GetBitrate)(QvHandle handle, NativeBitTiming* timing) = nullptr;
    QvStatus(QVAPI_CALL* QV_SetCanMode)(QvHandle handle, uint32_t mode) = nullptr;
    QvStatus(QVAPI_CALL* QV_GetCanMode)(QvHandle handle, uint32_t* mode) = nullptr;
    QvStatus(QVAPI_CALL* QV_SetTerminalRegister)(QvHandle handle, uint32_t value) = nullptr;
    QvStatus(QVAPI_CALL* QV_GetTerminalRegister)(QvHandle handle, uint32_t* value) = nullptr;
    QvStatus(QVAPI_CALL* QV_ClearBufferEx)(QvHandle handle, uint32_t mask) = nullptr;
    QvStatus(QVAPI_CALL* QV_ClearBuffer)(QvHandle handle) = nullptr;
    QvStatus(QVAPI_CALL* QV_RecoverBusOff)(QvHandle handle) = nullptr;
    QvStatus(QVAPI_CALL* QV_GetStatus)(QvHandle handle, uint8_t status[8]) = nullptr;
    QvStatus(QVAPI_CALL* QV_GetTimestamp)(QvHandle handle, uint32_t* timestamp) = nullptr;
    uint32_t(QVAPI_CALL* QV_GetVersion)() = nullptr;
};

// Failure texts of loadNativeApi.
inline constexpr const char* kTextNoModuleDirectory = "Cannot locate the QVJ2534 module directory";
inline constexpr const char* kTextCannotLoadQvapi = "Cannot load the matching private QVAPI companion";
inline constexpr const char* kTextQvapiMissing = "QVAPI is missing ";
inline constexpr const char* kTextInitFailed = "QV_Init failed";

// File name of the native library in the loading module's folder.
#if defined(_WIN32)
inline constexpr const char* kQvapiFileName = "QVAPI.dll";
#else
inline constexpr const char* kQvapiFileName = "QVAPI.so";
#endif

// Loads QVAPI and calls QV_Init unless already loaded. On failure the binding
// is left unloaded and `failureText` says why.
[[nodiscard]] bool loadNativeApi(NativeApi& api, std::string& failureText);
// The same from another folder (ending in a separator), e.g. beside a provider
// that a client loads by path.
[[nodiscard]] bool loadNativeApiFrom(const platform::NativeString& directory, NativeApi& api,
                                     std::string& failureText);
// QV_UnInit when loaded, then releases the library.
void unloadNativeApi(NativeApi& api);
// Around fork(): no call enters QVAPI from `hold` until `release`, and `hold`
// waits (boundedly) for the calls inside to return. In the child the calls
// counted inside were made by threads it does not have: they are forgotten, so
// its exit does not wait for them.
void holdNativeCallsForFork();
void releaseNativeCallsAfterFork(bool inChild);

}  // namespace qvj
