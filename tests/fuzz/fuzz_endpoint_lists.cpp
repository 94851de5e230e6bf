// The endpoint's repacking of INCA's 16-byte list headers, with the header and
// the element array anywhere in a row of pages with mixed access. The core
// stand-in touches every element the endpoint hands over (and writes those it
// fills in), so an inaccessible array that gets through is a crash.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core_binding.h"
#include "endpoint_calls.h"
#include "fuzz_input.h"
#include "inca_backend.h"
#include "memory_regions.h"

namespace qvj::endpoint {

bool isIncaBackendCaller(const void*) { return true; }
void takeCoreErrorText(const CoreBinding&) {}

namespace {

uint32_t PTAPI coreIoctl(uint32_t, uint32_t ioctlId, const void* input, void*) {
    // Other IOCTLs come through as the caller passed them; the core reads those guarded.
    const bool listed = ioctlId == ::j2534::GET_CONFIG || ioctlId == ::j2534::SET_CONFIG || ioctlId == 0x800C ||
                        ioctlId == 0x800D;
    if (!listed || input == nullptr) return ::j2534::STATUS_NOERROR;
    unsigned char header[12];
    std::memcpy(header, input, sizeof header);
    uint32_t count = 0;
    unsigned char* elements = nullptr;
    std::memcpy(&count, header, 4);
    std::memcpy(&elements, header + 4, 8);
    const bool config = ioctlId == ::j2534::GET_CONFIG || ioctlId == ::j2534::SET_CONFIG;
    const size_t elementSize = config ? 8 : 12;
    if (count > (config ? 64u : 128u)) return ::j2534::ERR_EXCEEDED_LIMIT;
    if (count != 0 && elements == nullptr) return ::j2534::ERR_NULL_PARAMETER;
    const bool fills = ioctlId != ::j2534::SET_CONFIG;
    volatile unsigned char sum = 0;
    for (size_t i = 0; i < count * elementSize; ++i) {
        sum = sum + elements[i];
        if (fills) elements[i] = static_cast<unsigned char>(i);
    }
    return ::j2534::STATUS_NOERROR;
}

}  // namespace

bool bindCore(CoreBinding& binding) {
    binding.PassThruIoctl = coreIoctl;
    return true;
}

}  // namespace qvj::endpoint

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qvj;
    using platform::PageAccess;
    // The last page guards what follows: an array running past the pages must
    // meet no memory of the process's own that happens to be mapped there.
    static platform::TestPages pages({PageAccess::ReadWrite, PageAccess::ReadWrite, PageAccess::NoAccess,
                                      PageAccess::ReadOnly, PageAccess::Unmapped, PageAccess::ReadWrite,
                                      PageAccess::NoAccess});
    if (!pages) return 0;
    const size_t pageSize = pages.pageSize();
    fuzz::Input in(data, size);
    constexpr uint32_t kIoctls[] = {::j2534::GET_CONFIG, ::j2534::SET_CONFIG, 0x800C, 0x800D, ::j2534::READ_VBATT};
    while (in.more()) {
        const uint32_t ioctlId = in.pick(kIoctls);
        uint32_t count = in.byte() & 1 ? in.byte() : in.u32();
        // The array: null, a small number, or somewhere in the pages.
        uintptr_t elements = 0;
        switch (in.byte() % 4) {
            case 0: break;
            case 1: elements = in.byte(); break;
            default: elements = reinterpret_cast<uintptr_t>(pages.page(0)) + (in.u32() % (6 * pageSize)); break;
        }
        unsigned char header[16] = {};
        std::memcpy(header, &count, 4);
        std::memcpy(header + 8, &elements, 8);
        // The header: on our stack, or at the end of a writable page right
        // before an inaccessible one, cut off after `room` bytes.
        const void* input = header;
        if (in.byte() % 4 == 0) {
            const size_t room = 1 + in.byte() % 16;
            char* at = pages.page(2) - room;
            std::memcpy(at, header, room);
            input = at;
        }
        (void)endpoint::forwardIoctl(0x31, ioctlId, input, nullptr, nullptr);
    }
    return 0;
}
