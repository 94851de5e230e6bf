// Watching shared memory for a moment before sleeping on a signal: an answer
// that comes within it saves the system call and the wake-up on both sides.
#pragma once

#include <cstdint>

#include "platform.h"

namespace qvj::bridge {

// True as soon as `ready()` is; false once `ns` have passed.
template <typename Ready>
bool spinFor(uint64_t ns, Ready ready) {
    const uint64_t until = platform::monotonicNs() + ns;
    do {
        if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    } while (platform::monotonicNs() < until);
    return false;
}

}  // namespace qvj::bridge
