// PassThruIoctl: each IOCTL's input and output cross in the form its ID
// gives them (wire::ioctlShape); one of a form the bridge does not know
// crosses only without data.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "caller_memory.h"
#include "client.h"
#include "data_area.h"
#include "last_error.h"

namespace qvj::bridge {

using namespace j2534;
using namespace wire;

namespace {

// The bridge's own limit.
const char* const kTextTooLong = "the list is longer than the bridge carries in one call";

// A byte-packed list header (SCONFIG_LIST, SPARAM_LIST, SBYTE_ARRAY): the
// count, then the pointer at byte 4.
struct CallerList {
    uint32_t count = 0;
    const unsigned char* elements = nullptr;
};

// Copies the header out in one guarded read: 8 bytes in a 32-bit process, 12 in a 64-bit one. The
// pointer may lie unaligned at byte 4, hence memcpy. On failure `out` keeps its zero count and
// null pointer.
bool readList(const void* header, CallerList& out) {
    unsigned char bytes[4 + sizeof(void*)];
    if (header == nullptr || !platform::guardedRead(bytes, header, sizeof bytes)) return false;
    std::memcpy(&out.count, bytes, 4);
    std::memcpy(&out.elements, bytes + 4, sizeof out.elements);
    return true;
}

}  // namespace

// Packs the caller's input into the slot, exchanges it with the host and writes the answer back by
// the same shape. The caller's memory is reached through guarded copies, so a bad pointer becomes
// a null argument or an error status.
uint32_t Client::ioctl(uint32_t channelId, uint32_t ioctlId, const void* pInput, void* pOutput) {
    const wire::IoctlShape shape = wire::ioctlShape(ioctlId);
    // Refused before anything is sent, as the size of the data cannot be known. With both pointers
    // null there is nothing to carry, and the provider can judge the ID.
    if (shape == wire::kUnknown && (pInput != nullptr || pOutput != nullptr)) {
        char text[64];
        std::snprintf(text, sizeof text, "IOCTL 0x%X carries data of a form it does not know",
                      static_cast<unsigned>(ioctlId));
        return failBridge(ERR_NOT_SUPPORTED, text);
    }
    Call call(*this, wire::kIoctl);
    wire::Request& r = call.request();
    r.arg[0] = channelId;
    r.arg[1] = ioctlId;
    DataWriter writer(call.data(), wire::kSlotDataBytes);
    CallerList list;
    CallerList outputList;
    size_t elementBytes = 0;
    switch (shape) {
        case wire::kConfigList:
        case wire::kParamList:
        case wire::kBytesIn:
        case wire::kBytesInOut:
            if (!readList(pInput, list)) break;  // crosses as NULL
            r.given |= kPointer0;
            elementBytes = shape == wire::kConfigList ? sizeof(SCONFIG) : shape == wire::kParamList ? sizeof(SPARAM) : 1;
            // Sent apart from the elements, so that a list with a count but an unreadable array
            // arrives as just that.
            r.arg[wire::kListArgCount] = list.count;
            // Multiplied in 64 bits: 0x20000000 elements of 8 bytes make 0x100000000, which would
            // be 0 in 32 bits and pass the test.
            if (list.elements != nullptr && uint64_t(list.count) * elementBytes > writer.left())
                return failBridge(ERR_EXCEEDED_LIMIT, kTextTooLong);
            // An element array that cannot be read crosses as NULL.
            if (list.elements != nullptr &&
                platform::guardedRead(call.data(), list.elements, size_t{list.count} * elementBytes)) {
                r.arg[wire::kListArgElements] = 1;
                r.dataBytes = uint32_t(size_t{list.count} * elementBytes);
            }
            // Only the capacity crosses. The output array's address stays in outputList until the
            // answer is written.
            if (shape == wire::kBytesInOut && readList(pOutput, outputList)) {
                r.given |= kPointer1;
                r.arg[wire::kBytesArgCapacity] = outputList.count;
            }
            break;
        case wire::kValueOut:
            // Tested before the call, so an unusable pointer reaches the provider as null and it
            // can refuse before acting.
            if (writableOutput(static_cast<uint32_t*>(pOutput))) r.given |= kPointer1;
            break;
        case wire::kMessageInOut:
            if (pInput != nullptr && writer.putCallerMessage(pInput) == DataWriter::Copy::Done) r.given |= kPointer0;
            r.dataBytes = uint32_t(writer.used());
            if (pOutput != nullptr) r.given |= kPointer1;
            break;
        case wire::kNoData:
        case wire::kUnknown:
            break;
    }
    // Without an answer the slot holds nothing to copy, so the caller's memory is left as it was.
    if (!call.exchange()) return failGone();
    const uint32_t status = call.finish();
    const wire::Reply& a = call.reply();
    // The length comes from shared memory and is capped, so the copies below stay within the
    // slot's data.
    const size_t answered = std::min<size_t>(a.dataBytes, wire::kSlotDataBytes);
    // A list's elements come back as the provider left them, also from a
    // call that failed part-way (the ones before stay filled in).
    if (shape == wire::kConfigList && ioctlId == GET_CONFIG && r.arg[wire::kListArgElements] != 0) {
        // SET_CONFIG's list may be read-only: only GET_CONFIG's values are written.
        for (uint32_t i = 0; i < list.count && (i + 1) * sizeof(SCONFIG) <= answered; ++i) {
            // Only Value is written, and Parameter stays untouched. For the third element this is
            // 2 * 8 + 4 = 20. With 20 bytes answered the loop stops after two elements, as the
            // third would need 24.
            const size_t at = i * sizeof(SCONFIG) + offsetof(SCONFIG, Value);
            if (!platform::guardedWrite(const_cast<unsigned char*>(list.elements) + at, call.data() + at,
                                        sizeof(uint32_t)))
                return status != STATUS_NOERROR ? status : failArgument(ERR_NULL_PARAMETER, "Missing SCONFIG_LIST");
        }
    }
    // Elements go back whole here, and before the status is looked at. A provider's error is kept
    // over a failed write, which is reported only when the call itself succeeded.
    if (shape == wire::kParamList && r.arg[wire::kListArgElements] != 0 &&
        !platform::guardedWrite(const_cast<unsigned char*>(list.elements), call.data(),
                                std::min(answered, size_t{list.count} * sizeof(SPARAM))))
        return status != STATUS_NOERROR ? status : failArgument(ERR_NULL_PARAMETER, "Missing SPARAM_LIST");
    // The outputs below are written only for a call that succeeded, unlike the lists above.
    if (status != STATUS_NOERROR) return status;
    switch (shape) {
        case wire::kValueOut:
            if (r.given & kPointer1) (void)platform::guardedWrite(pOutput, &a.value[0], sizeof(uint32_t));
            break;
        case wire::kBytesInOut:
        {
            if (!(r.given & kPointer1)) break;
            // The smallest of what the provider reports, what the caller has room for and what
            // crossed: 6 reported with room for 4 writes 4. The count, at the start of the
            // caller's header, is set to that number after the bytes.
            const uint32_t bytes = std::min<uint32_t>({a.value[0], outputList.count, uint32_t(answered)});
            if ((bytes != 0 && !platform::guardedWrite(const_cast<unsigned char*>(outputList.elements), call.data(), bytes)) ||
                !platform::guardedWrite(pOutput, &bytes, sizeof bytes))
                return failArgument(ERR_NULL_PARAMETER, kTextIoctlOutput);
            break;
        }
        case wire::kMessageInOut:
        {
            if (!(r.given & kPointer1)) break;
            // The head and bytes found here lie in the slot and are copied straight to the caller.
            // Only the bytes carried are written behind the head, so the rest of the caller's
            // message keeps its contents.
            DataReader reader(call.data(), answered);
            const wire::MessageHead* head = nullptr;
            const std::byte* bytes = nullptr;
            uint32_t carried = 0;
            auto* target = static_cast<unsigned char*>(pOutput);
            if (reader.nextMessage(head, bytes, carried) &&
                (!platform::guardedWrite(target, head, sizeof *head) ||
                 !platform::guardedWrite(target + sizeof *head, bytes, carried)))
                return failArgument(ERR_NULL_PARAMETER, kTextIoctlOutput);
            break;
        }
        default: break;
    }
    return status;
}

}  // namespace qvj::bridge
