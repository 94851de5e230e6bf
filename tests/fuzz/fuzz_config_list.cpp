// SCONFIG lists handed to GET_CONFIG and SET_CONFIG, against a channel whose
// adapter calls answer from the input (success, a refusal or the adapter
// gone). Any count, pointer and values are answered with a status; GET_CONFIG
// never writes past the caller's array.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include "channel.h"
#include "configuration.h"
#include "device.h"
#include "fuzz_input.h"
#include "native_api.h"
#include "provider.h"

namespace {

using namespace qvj;

// What the next adapter calls answer.
uint32_t gAnswer = 0;
// The last timing set successfully, which getBitrate gives back. It carries over from one input to
// the next.
NativeBitTiming gTiming{500, 2000, 75, 80, {}};

QvStatus QVAPI_CALL setBitrate(QvHandle, const NativeBitTiming* t) {
    if (gAnswer == 0) gTiming = *t;
    return gAnswer;
}
// The output is filled even when the answer is a refusal, so the caller has to go by the status
// and not by the data.
QvStatus QVAPI_CALL getBitrate(QvHandle, NativeBitTiming* t) {
    *t = gTiming;
    return gAnswer;
}
QvStatus QVAPI_CALL setValue(QvHandle, uint32_t) { return gAnswer; }
QvStatus QVAPI_CALL getValue(QvHandle, uint32_t* v) {
    *v = 0;
    return gAnswer;
}
QvStatus QVAPI_CALL handleOnly(QvHandle) { return gAnswer; }
QvStatus QVAPI_CALL clearBuffers(QvHandle, uint32_t) { return gAnswer; }
QvStatus QVAPI_CALL timestamp(QvHandle, uint32_t* t) {
    *t = 0;
    return gAnswer;
}

void fakeAdapter() {
    NativeApi& api = provider().native;
    api.QV_SetBitrate = setBitrate;
    api.QV_GetBitrate = getBitrate;
    api.QV_SetCanMode = setValue;
    api.QV_GetCanMode = getValue;
    api.QV_SetTerminalRegister = setValue;
    api.QV_GetTerminalRegister = getValue;
    api.QV_ClearBufferEx = clearBuffers;
    api.QV_ClearBuffer = handleOnly;
    api.QV_RecoverBusOff = handleOnly;
    api.QV_GetTimestamp = timestamp;
}

#pragma pack(push, 1)
// Packed, so the pointer follows the count at offset 4 with no padding, as the core expects a list
// header to be laid out.
struct PackedList {
    uint32_t count;
    const void* elements;
};
#pragma pack(pop)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ::j2534;
    // The initializer of a static runs once per process, so the fakes are in place before the
    // first list is handled.
    static const bool faked = (fakeAdapter(), true);
    (void)faked;
    fuzz::Input in(data, size);
    constexpr uint32_t kProtocols[] = {CAN, ISO15765, CAN_FD_PS, ISO15765_FD_PS, GM_CAN_FD, GM_ISO15765_FD};
    // 0 is listed three times so that half of the picks succeed and get past the first adapter
    // call.
    constexpr uint32_t kAnswers[] = {0, 0, 0, 0x8000, 0x1400, 0x2000};
    constexpr uint32_t kParameters[] = {0x01, 0x03, 0x17, 0x1E, 0x1F, 0x22, 0x23, 0x25, 0x8001, 0x805C, 0x805D,
                                        0x805E, 0x805F, 0x8060, 0x10010, 0x10011, 0x10012, 0x10013, 0x10014};
    // Channels are large: one per protocol, kept across inputs.
    static std::unique_ptr<Channel> channels[std::size(kProtocols)];
    const size_t protocol = in.byte() % std::size(kProtocols);
    if (!channels[protocol]) channels[protocol] = std::make_unique<Channel>(kProtocols[protocol], 0);
    Channel& channel = *channels[protocol];
    Device device;
    device.handle = reinterpret_cast<QvHandle>(uintptr_t{0x1000});
    device.canFd = in.byte() & 1;
    device.info.capabilities = device.canFd ? (kCapCan | kCapCanFd) : kCapCan;
    gAnswer = in.pick(kAnswers);

    while (in.more()) {
        const bool write = in.byte() & 1;
        // Runs from 0 to three past the limit, so empty, full and oversized lists all occur.
        const uint32_t count = in.byte() % (kConfigListLimit + 4);
        // One spare element behind the list catches a write past its end.
        std::vector<SCONFIG> elements(count + 1);
        for (uint32_t i = 0; i < count; ++i) {
            // About one parameter in eight is an arbitrary 32-bit number, and the rest come from
            // the table. Values are mostly one byte, since large ones would rarely be accepted.
            elements[i].Parameter = (in.byte() & 7) ? in.pick(kParameters) : in.u32();
            elements[i].Value = (in.byte() & 3) ? in.byte() : in.u32();
        }
        const SCONFIG spare{0xA5A5A5A5, 0x5A5A5A5A};
        // Placed after the filling loop at index count, the first element the list does not own.
        // With a count of 0 that is elements[0].
        elements[count] = spare;
        // The count stays as it is when the pointer is null, so a non-empty list without elements
        // is tried too.
        const PackedList list{count, (in.byte() % 16 == 0) ? nullptr : elements.data()};
        const void* input = (in.byte() % 32 == 0) ? nullptr : &list;
        {
            // configureChannel is called with the channel's lock held; the block releases it
            // before the check.
            std::lock_guard held(channel.lock);
            (void)configureChannel(channel, device, input, write);
        }
        QVJ_FUZZ_CHECK(std::memcmp(&elements[count], &spare, sizeof spare) == 0);
        // Changing the answer between lists lets an adapter that worked start refusing on a
        // channel already configured.
        if (in.byte() % 8 == 0) gAnswer = in.pick(kAnswers);
    }
    return 0;
}
