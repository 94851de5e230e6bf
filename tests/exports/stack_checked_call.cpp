#include "stack_checked_call.h"

#if defined(_WIN32) && !defined(_WIN64)

namespace qvj::test {

// The stack pointer is kept in ESI, which the callee preserves, and set back
// after the call whatever the callee did, so a wrong callee cannot hurt this
// frame; the difference is what the callee got wrong.
__attribute__((noinline)) CheckedCall stdcallChecked(const void* function, std::initializer_list<uint32_t> arguments) {
    const uint32_t* args = arguments.begin();
    uint32_t count = static_cast<uint32_t>(arguments.size());
    uint32_t result = 0;
    int32_t moved = 0;
    asm volatile(
        "movl %%esp, %%esi\n\t"
        "jmp 2f\n"
        "1:\n\t"
        "pushl -4(%%edi,%%ecx,4)\n\t"
        "decl %%ecx\n"
        "2:\n\t"
        "testl %%ecx, %%ecx\n\t"
        "jnz 1b\n\t"
        "call *%%ebx\n\t"
        "movl %%esp, %%edx\n\t"
        "subl %%esi, %%edx\n\t"
        "movl %%esi, %%esp\n\t"
        : "=a"(result), "=d"(moved), "+c"(count)
        : "b"(function), "D"(args)
        : "esi", "memory", "cc", "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)", "st(7)");
    return {result, moved};
}

}  // namespace qvj::test

#endif
