// A core library that records what reaches it: the arguments of every export,
// the list header behind pInput, the calling module and thread. Its statuses
// and detail texts are set by the test.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>

#include "j2534/j2534.h"
#include "module_paths.h"
#include "platform.h"
#include "stub_core_control.h"

#if defined(_WIN32)
#define STUB_EXPORT extern "C" __declspec(dllexport)
#else
#define STUB_EXPORT extern "C" __attribute__((visibility("default")))
#endif

using namespace qvj::test;
using j2534::PASSTHRU_MSG;

namespace {

constexpr uint32_t kGetDeviceInfo = 0x800C;
constexpr uint32_t kGetProtocolInfo = 0x800D;
// Once 64 calls are waiting, later ones are dropped and the earliest stay.
constexpr uint32_t kMaxCalls = 64;

std::mutex callsLock;
StubCall calls[kMaxCalls];  // guarded by callsLock
uint32_t callCount = 0;     // guarded by callsLock

// Exports may run on other threads than the one that configures them. Each value is atomic by
// itself, but the four do not change as one, so configure before the calls begin.
std::atomic<uint32_t> status{0};
std::atomic<uint32_t> lastErrorStatus{0};
std::atomic<uint32_t> textMode{kStubTextNamed};
std::atomic<uint32_t> fillLists{0};

// One text per thread: a failure's text can be fetched only on the thread where the call failed.
// Successful calls leave it as it is.
thread_local char detailText[80] = "No error";

// Used only by PassThruIoctl, so it has no user when STUB_OMIT_IOCTL drops that export.
[[maybe_unused]] bool isListIoctl(uint32_t id) {
    return id == j2534::GET_CONFIG || id == j2534::SET_CONFIG || id == kGetDeviceInfo ||
           id == kGetProtocolInfo;
}

uint64_t wide(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Every export calls this before it decides its answer, so calls that are told to fail are
// recorded too. At most six arguments fit into StubCall::args, and PassThruStartMsgFilter uses
// them all.
void record(uint32_t ordinal, const void* caller, std::initializer_list<uint64_t> args,
            const void* listInput = nullptr) {
    StubCall call{};
    call.ordinal = ordinal;
    for (uint64_t a : args) call.args[call.argCount++] = a;
    call.threadId = qvj::platform::threadId();
    if (listInput != nullptr) {
        // The pointer under test may be bad, so the read is guarded and its outcome is kept as a
        // flag for the test.
        call.listHeaderRead =
            qvj::platform::guardedRead(call.listHeader, listInput, sizeof call.listHeader);
        uint32_t count = 0;
        const void* elements = nullptr;
        std::memcpy(&count, call.listHeader, sizeof count);
        // The list header is packed: the count takes bytes 0 to 3 and the pointer follows at byte
        // 4. That is misaligned for an 8-byte pointer, hence memcpy.
        std::memcpy(&elements, call.listHeader + 4, sizeof elements);
        // With a count of 0 the element pointer means nothing and is not followed, so
        // firstElementRead stays 0.
        if (call.listHeaderRead && count > 0)
            call.firstElementRead =
                qvj::platform::guardedRead(call.firstElement, elements, sizeof call.firstElement);
    }
    char path[260];
    const size_t n = qvj::platform::moduleFileNameAnsiInto(qvj::platform::moduleContaining(caller),
                                                           path, sizeof path);
    // An empty or possibly truncated path is skipped, which leaves callerModule empty.
    if (n > 0 && n < sizeof path) {
        const char* name = path + n;
        while (name > path && name[-1] != '\\' && name[-1] != '/') --name;
        // At most 63 characters are copied into the zeroed array, so the name stays terminated.
        const size_t length = std::min<size_t>(std::strlen(name), sizeof call.callerModule - 1);
        std::memcpy(call.callerModule, name, length);
    }
    // Taken only now, so that the guarded reads and the module lookup do not run under the lock.
    std::lock_guard guard(callsLock);
    if (callCount < kMaxCalls) calls[callCount++] = call;
}

uint32_t fail(uint32_t s, const char* text) {
    std::snprintf(detailText, sizeof detailText, "%s", text);
    return s;
}

// Turns the configured status into an export's result. With kStubEchoFirstArgument,
// PassThruClose(7) returns 7 and leaves the text "PassThruClose 7", while a first argument of 0
// counts as success and sets no text.
uint32_t answer(const char* exportName, uint32_t firstArgument) {
    uint32_t s = status.load();
    if (s == kStubEchoFirstArgument) s = firstArgument;
    if (s == j2534::STATUS_NOERROR) return s;
    if (textMode.load() == kStubTextOverlong) {
        // The literal has 80 characters and a terminator, 81 bytes in all. Copying 80 fills the
        // buffer and leaves the terminator out, so readers must bound their own reads.
        std::memcpy(
            detailText,
            "0123456789012345678901234567890123456789012345678901234567890123456789012345678X",
            sizeof detailText);
        return s;
    }
    char text[80];
    std::snprintf(text, sizeof text, "%s %lu", exportName,
                  static_cast<unsigned long>(firstArgument));
    return fail(s, text);
}

// The core's own list checks, and answers written into the caller's elements.
[[maybe_unused]] uint32_t serveList(uint32_t ioctlId, const void* pInput) {
    uint8_t header[12];
    if (!qvj::platform::guardedRead(header, pInput, sizeof header))
        return j2534::ERR_NULL_PARAMETER;
    uint32_t count = 0;
    unsigned char* elements = nullptr;
    std::memcpy(&count, header, sizeof count);
    std::memcpy(&elements, header + 4, sizeof elements);
    const bool config = ioctlId == j2534::GET_CONFIG || ioctlId == j2534::SET_CONFIG;
    // Exactly 64 or 128 entries still pass; 65 or 129 do not. The check comes before any element
    // is touched.
    if (count > (config ? 64u : 128u))
        return fail(j2534::ERR_EXCEEDED_LIMIT, config ? "Too many configuration parameters"
                                                      : "Too many capability parameters");
    // SET_CONFIG elements are input and must stay as the caller wrote them.
    if (fillLists.load() == 0 || ioctlId == j2534::SET_CONFIG) return j2534::STATUS_NOERROR;
    // The elements are written directly, without a guarded access, so a test that turns on
    // fillLists must supply count real elements.
    for (uint32_t i = 0; i < count; ++i) {
        if (config) {
            auto* e = reinterpret_cast<j2534::SCONFIG*>(elements + i * sizeof(j2534::SCONFIG));
            // The answer is derived from the question, so a mixed-up element shows: Parameter 3
            // gets 0x1003 here, and 6 in a capability list.
            e->Value = e->Parameter + 0x1000;
        } else {
            auto* e = reinterpret_cast<j2534::SPARAM*>(elements + i * sizeof(j2534::SPARAM));
            e->Value = e->Parameter * 2;
            e->Supported = 1;
        }
    }
    return j2534::STATUS_NOERROR;
}

}  // namespace

// Restores the defaults and forgets the recorded calls. Detail texts belong to their threads and
// stay as they are.
STUB_EXPORT void StubReset() {
    status = 0;
    lastErrorStatus = 0;
    textMode = kStubTextNamed;
    fillLists = 0;
    std::lock_guard guard(callsLock);
    callCount = 0;
}

STUB_EXPORT void StubConfigure(const StubConfig* config) {
    status = config->status;
    lastErrorStatus = config->lastErrorStatus;
    textMode = config->textMode;
    fillLists = config->fillLists;
}

// Empties the record even if out is too small: with 5 calls waiting and a capacity of 3, it
// returns the first 3 and discards the rest. A capacity of 64 loses none.
STUB_EXPORT uint32_t StubTakeCalls(StubCall* out, uint32_t capacity) {
    std::lock_guard guard(callsLock);
    const uint32_t n = callCount < capacity ? callCount : capacity;
    for (uint32_t i = 0; i < n; ++i) out[i] = calls[i];
    callCount = 0;
    return n;
}

#define STUB_J2534 STUB_EXPORT uint32_t PTAPI
// Has to be a macro: expanded inside the export it gives the address in the calling module, while
// inside a helper such as record it would give one in this library.
#define CALLER __builtin_return_address(0)

STUB_J2534 PassThruOpen(const void* pName, uint32_t* pDeviceID) {
    record(1, CALLER, {wide(pName), wide(pDeviceID)});
    const uint32_t s = answer("PassThruOpen", 0);
    // The ID is written on success only, so a test can check that a failed open leaves the
    // caller's variable alone.
    if (s == j2534::STATUS_NOERROR && pDeviceID != nullptr) *pDeviceID = kStubDeviceId;
    return s;
}

STUB_J2534 PassThruClose(uint32_t DeviceID) {
    record(2, CALLER, {DeviceID});
    return answer("PassThruClose", DeviceID);
}

STUB_J2534 PassThruConnect(uint32_t DeviceID, uint32_t ProtocolID, uint32_t Flags,
                           uint32_t BaudRate, uint32_t* pChannelID) {
    record(3, CALLER, {DeviceID, ProtocolID, Flags, BaudRate, wide(pChannelID)});
    // pChannelID is recorded but not written, even on success.
    return answer("PassThruConnect", DeviceID);
}

STUB_J2534 PassThruDisconnect(uint32_t ChannelID) {
    record(4, CALLER, {ChannelID});
    return answer("PassThruDisconnect", ChannelID);
}

STUB_J2534 PassThruReadMsgs(uint32_t ChannelID, PASSTHRU_MSG* pMsg, uint32_t* pNumMsgs,
                            uint32_t Timeout) {
    // The message array and the count are recorded as addresses and not followed, so both keep
    // what the caller put there.
    record(5, CALLER, {ChannelID, wide(pMsg), wide(pNumMsgs), Timeout});
    return answer("PassThruReadMsgs", ChannelID);
}

STUB_J2534 PassThruWriteMsgs(uint32_t ChannelID, const PASSTHRU_MSG* pMsg, uint32_t* pNumMsgs,
                             uint32_t Timeout) {
    record(6, CALLER, {ChannelID, wide(pMsg), wide(pNumMsgs), Timeout});
    return answer("PassThruWriteMsgs", ChannelID);
}

STUB_J2534 PassThruStartPeriodicMsg(uint32_t ChannelID, const PASSTHRU_MSG* pMsg, uint32_t* pMsgID,
                                    uint32_t TimeInterval) {
    record(7, CALLER, {ChannelID, wide(pMsg), wide(pMsgID), TimeInterval});
    return answer("PassThruStartPeriodicMsg", ChannelID);
}

STUB_J2534 PassThruStopPeriodicMsg(uint32_t ChannelID, uint32_t MsgID) {
    record(8, CALLER, {ChannelID, MsgID});
    return answer("PassThruStopPeriodicMsg", ChannelID);
}

STUB_J2534 PassThruStartMsgFilter(uint32_t ChannelID, uint32_t FilterType,
                                  const PASSTHRU_MSG* pMaskMsg, const PASSTHRU_MSG* pPatternMsg,
                                  const PASSTHRU_MSG* pFlowControlMsg, uint32_t* pFilterID) {
    record(9, CALLER,
           {ChannelID, FilterType, wide(pMaskMsg), wide(pPatternMsg), wide(pFlowControlMsg),
            wide(pFilterID)});
    return answer("PassThruStartMsgFilter", ChannelID);
}

STUB_J2534 PassThruStopMsgFilter(uint32_t ChannelID, uint32_t FilterID) {
    record(10, CALLER, {ChannelID, FilterID});
    return answer("PassThruStopMsgFilter", ChannelID);
}

STUB_J2534 PassThruSetProgrammingVoltage(uint32_t DeviceID, uint32_t PinNumber, uint32_t Voltage) {
    record(11, CALLER, {DeviceID, PinNumber, Voltage});
    return answer("PassThruSetProgrammingVoltage", DeviceID);
}

STUB_J2534 PassThruReadVersion(uint32_t DeviceID, char* pFirmwareVersion, char* pDllVersion,
                               char* pApiVersion) {
    record(12, CALLER, {DeviceID, wide(pFirmwareVersion), wide(pDllVersion), wide(pApiVersion)});
    return answer("PassThruReadVersion", DeviceID);
}

STUB_J2534 PassThruGetLastError(char* pErrorDescription) {
    record(13, CALLER, {wide(pErrorDescription)});
    // Has its own status, so a test can let an export fail and still choose whether its text can
    // be fetched. On failure the buffer is untouched; otherwise all 80 bytes are copied,
    // terminated or not.
    if (const uint32_t s = lastErrorStatus.load(); s != j2534::STATUS_NOERROR) return s;
    std::memcpy(pErrorDescription, detailText, sizeof detailText);
    return j2534::STATUS_NOERROR;
}

#if !defined(STUB_OMIT_IOCTL)
STUB_J2534 PassThruIoctl(uint32_t ChannelID, uint32_t IoctlID, const void* pInput, void* pOutput) {
    // A null pInput is not treated as a list: no header is probed, and the configured status alone
    // is the answer.
    const bool list = isListIoctl(IoctlID) && pInput != nullptr;
    record(14, CALLER, {ChannelID, IoctlID, wide(pInput), wide(pOutput)}, list ? pInput : nullptr);
    const uint32_t s = answer("PassThruIoctl", ChannelID);
    // A configured failure comes before the list checks, so the caller's elements are not written.
    if (s != j2534::STATUS_NOERROR || !list) return s;
    return serveList(IoctlID, pInput);
}
#endif
