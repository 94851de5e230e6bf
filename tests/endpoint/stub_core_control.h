// The recording stub core's control interface, shared by the stub and the tests.
#pragma once

#include <cstdint>

namespace qvj::test {

// As a configured status: every export answers with its first 32-bit argument.
inline constexpr uint32_t kStubEchoFirstArgument = 0xFFFFFFFF;
// What the stub's PassThruOpen writes as device ID.
inline constexpr uint32_t kStubDeviceId = 0x5A17;

enum StubTextMode : uint32_t {
    kStubTextNamed = 0,     // "<export> <first argument>"
    kStubTextOverlong = 1,  // 80 characters, no terminator
};

struct StubConfig {
    uint32_t status = 0;           // answer of the thirteen exports
    uint32_t lastErrorStatus = 0;  // answer of PassThruGetLastError
    uint32_t textMode = kStubTextNamed;
    uint32_t fillLists = 0;  // write answers into the elements of GET_ lists
};

struct StubCall {
    uint32_t ordinal;  // 1..14 as in the export table
    uint32_t argCount;
    uint64_t args[6];  // values and pointers, widened
    uint32_t threadId;
    uint32_t listHeaderRead;  // list IOCTLs: the 12 bytes at pInput were readable
    uint8_t listHeader[12];
    uint32_t firstElementRead;  // and the first element behind them
    uint32_t firstElement[2];   // its Parameter and Value
    char callerModule[64];      // file name of the module that made the call
};

extern "C" {
using StubResetFn = void (*)();
using StubConfigureFn = void (*)(const StubConfig* config);
// Moves the calls recorded since the last take (at most 64 kept) into `out`.
using StubTakeCallsFn = uint32_t (*)(StubCall* out, uint32_t capacity);
}

}  // namespace qvj::test
