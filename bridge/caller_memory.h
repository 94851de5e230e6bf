// The caller's memory as the client treats it, the way a provider does: read
// and written guarded, outputs zeroed before the call, and what cannot be
// used refused in a provider's words or handed on as NULL for the provider
// to answer.
#pragma once

#include <cstdint>

#include "j2534/j2534.h"
#include "platform.h"
#include "wire.h"

namespace qvj::bridge {

inline constexpr const char* kTextName = "Device name is not readable";
inline constexpr const char* kTextReadBuffer = "Inaccessible read message buffer";
inline constexpr const char* kTextReadExtent = "Read message extent overflows address space";
inline constexpr const char* kTextWriteBuffer = "Inaccessible write message buffer";
inline constexpr const char* kTextWriteExtent = "Write message extent overflows address space";
inline constexpr const char* kTextVersionBuffer = "Missing version buffers";
inline constexpr const char* kTextIoctlOutput = "Inaccessible IOCTL output";

// An output the caller gave that can be written: zeroed first, as a provider
// does; anything else crosses as NULL and the provider answers it.
inline bool writableOutput(uint32_t* p) {
    const uint32_t zero = 0;
    return p != nullptr && platform::guardedWrite(p, &zero, sizeof zero);
}

// A text buffer the caller gave that can be written (its bytes kept).
inline bool writableText(char* p) {
    char copy[wire::kVersionBytes];
    return p != nullptr && platform::guardedRead(copy, p, sizeof copy) && platform::guardedWrite(p, copy, sizeof copy);
}

// Whether a byte of caller memory can be written (it is written back as it
// was: a read that finds nothing leaves the caller's array as it was).
inline bool writableByte(void* p) {
    unsigned char byte;
    return platform::guardedRead(&byte, p, 1) && platform::guardedWrite(p, &byte, 1);
}

inline bool extentOverflows(const void* base, uint32_t count) {
    const auto start = reinterpret_cast<uintptr_t>(base);
    return uint64_t(count) * sizeof(j2534::PASSTHRU_MSG) > UINTPTR_MAX - start;
}

}  // namespace qvj::bridge
