/*
 * Lets tests replace the log's clock, hold its writers and wait for sessions to end. Stalled
 * writers and the session waiter share one mutex and condition variable, so changes are announced
 * with notify_all: waking a single thread could pick one whose condition has not changed.
 */
#include "log_hooks.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "immortal.h"
#include "platform.h"
#include "sink_state.h"

namespace qvj::diagnostic {
namespace {

std::atomic<hooks::TickSource> tickSource{nullptr};

struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool stalled = false;  // guarded by mutex
};

Gate& gate() {
    static platform::Immortal<Gate> instance;
    return instance.value;
}

// Fast path for the writer: no lock unless a test ever stalled.
std::atomic<bool> gateUsed{false};

}  // namespace

uint32_t logTickMs() {
    const hooks::TickSource source = tickSource.load(std::memory_order_relaxed);
    return source != nullptr ? source() : platform::tickCountMs();
}

void passWriterGate() {
    if (!gateUsed.load(std::memory_order_acquire)) return;
    Gate& g = gate();
    std::unique_lock lock(g.mutex);
    g.changed.wait(lock, [&] { return !g.stalled; });
}

// The caller must have lowered liveStates first, or the woken waiter would find the old count and
// sleep on.
void noteStateFreed() {
    Gate& g = gate();
    // Taking the lock orders the count change before a waiter's check.
    { std::lock_guard lock(g.mutex); }
    g.changed.notify_all();
}

namespace hooks {

void setTickSource(TickSource source) { tickSource.store(source); }

void setWritersStalled(bool stalled) {
    Gate& g = gate();
    // The flag is raised before the stall and never lowered. Writers that see it take the lock in
    // passWriterGate and read stalled there.
    gateUsed.store(true, std::memory_order_release);
    {
        std::lock_guard lock(g.mutex);
        g.stalled = stalled;
    }
    g.changed.notify_all();
}

bool waitUntilSessionsEnded(std::chrono::milliseconds timeout) {
    Gate& g = gate();
    std::unique_lock lock(g.mutex);
    return g.changed.wait_for(lock, timeout, [] { return liveStates.load() == 0; });
}

uint32_t liveStateCount() { return liveStates.load(); }

}  // namespace hooks
}  // namespace qvj::diagnostic
