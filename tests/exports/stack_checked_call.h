// Calls a function the way a 32-bit Windows application calls a WINAPI
// export: the arguments pushed right to left, the callee expected to remove
// them (stdcall). Reports how far the stack pointer moved across the call, so
// a callee that removes too few or too many bytes shows instead of corrupting
// the caller's frame unnoticed.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace qvj::test {

struct CheckedCall {
    uint32_t result = 0;
    int32_t stackMoved = 0;  // bytes; 0 when the callee removed exactly its arguments
};

#if defined(_WIN32) && !defined(_WIN64)
inline constexpr bool kStackCheckable = true;
CheckedCall stdcallChecked(const void* function, std::initializer_list<uint32_t> arguments);
#else
inline constexpr bool kStackCheckable = false;
#endif

}  // namespace qvj::test
