// PassThruIoctl: the configuration and capability lists of INCA's backend come
// with a 16-byte header (count, padding, pointer); the core takes 12 bytes
// (count, pointer). The header is rebuilt on our stack around the caller's own
// element array, so the core writes its answers straight into that array.
#include <cstdint>
#include <cstring>

#include "accessible_range.h"
#include "endpoint_calls.h"
#include "forward_call.h"
#include "inca_backend.h"
#include "platform.h"

namespace qvj::endpoint {
namespace {

static_assert(sizeof(void*) == 8, "the endpoint repacks 64-bit list headers only");

constexpr uint32_t kGetDeviceInfo = 0x800C;
constexpr uint32_t kGetProtocolInfo = 0x800D;

struct RepackedList {
    uint32_t ioctlId;
    size_t elementSize;           // SCONFIG 8, SPARAM 12
    uint32_t largestProbedCount;  // the core's own limit; longer lists are its to refuse
    bool writable;                // the core fills values in
};

constexpr RepackedList kRepackedLists[] = {
    {j2534::GET_CONFIG, 8, 64, true},
    {j2534::SET_CONFIG, 8, 64, false},
    {kGetDeviceInfo, 12, 128, true},
    {kGetProtocolInfo, 12, 128, true},
};

constexpr size_t kDefaultPackedHeaderBytes = 16;
constexpr size_t kDefaultPackedPointerOffset = 8;
constexpr size_t kBytePackedHeaderBytes = 12;
constexpr size_t kBytePackedPointerOffset = 4;

const RepackedList* repackedList(uint32_t ioctlId) {
    for (const RepackedList& list : kRepackedLists)
        if (list.ioctlId == ioctlId) return &list;
    return nullptr;
}

}  // namespace

uint32_t forwardIoctl(uint32_t channelId, uint32_t ioctlId, const void* pInput, void* pOutput,
                      const void* caller) noexcept {
    // The ID test comes first only because it is cheaper than the module lookup.
    const RepackedList* list = repackedList(ioctlId);
    if (list == nullptr || pInput == nullptr || !isIncaBackendCaller(caller))
        return forwardCall<&CoreBinding::PassThruIoctl>(channelId, ioctlId, pInput, pOutput);

    unsigned char header[kDefaultPackedHeaderBytes];
    if (!platform::guardedRead(header, pInput, sizeof header))
        return failEndpoint(j2534::ERR_NULL_PARAMETER, kTextUnreadableHeader);
    uint32_t count = 0;
    uintptr_t elements = 0;
    std::memcpy(&count, header, sizeof count);
    std::memcpy(&elements, header + kDefaultPackedPointerOffset, sizeof elements);

    if (count <= list->largestProbedCount &&
        !isAccessibleRange(reinterpret_cast<const void*>(elements), count * list->elementSize,
                           list->writable))
        return failEndpoint(j2534::ERR_NULL_PARAMETER, kTextInaccessibleArray);

    unsigned char packed[kBytePackedHeaderBytes];
    std::memcpy(packed, &count, sizeof count);
    std::memcpy(packed + kBytePackedPointerOffset, &elements, sizeof elements);
    return forwardCall<&CoreBinding::PassThruIoctl>(channelId, ioctlId,
                                                    static_cast<const void*>(packed), pOutput);
}

}  // namespace qvj::endpoint
