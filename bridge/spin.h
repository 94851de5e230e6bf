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

// Watches for as long as it has paid off: after an answer that came within
// kWatchNs, the next is watched for that long; after one that came later, a
// moment only. On a machine whose processors are all busy an answer comes
// late, and watching would only keep the other side from a processor.
class Watcher {
public:
    static constexpr uint64_t kWatchNs = 20000;
    static constexpr uint64_t kMomentNs = 1000;

    // Watches with `ready`, then sleeps with `sleep` (false: given up);
    // remembers how long the answer took.
    template <typename Ready, typename Sleep>
    bool await(Ready ready, Sleep sleep) {
        const uint64_t start = platform::monotonicNs();
        const bool answered = spinFor(paid_ ? kWatchNs : kMomentNs, ready) || sleep();
        paid_ = platform::monotonicNs() - start <= kWatchNs;
        return answered;
    }

private:
    bool paid_ = true;
};

}  // namespace qvj::bridge
