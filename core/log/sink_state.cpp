#include "sink_state.h"

#include "api_scope.h"
#include "log_hooks.h"

namespace qvj::diagnostic {

void WakeEvent::signal() {
    if (signalled_.exchange(true)) return;
    // Passing through the mutex orders the flag before a waiter's check, so the
    // notification cannot fall between its check and its sleep.
    { std::lock_guard guard(mutex_); }
    cv_.notify_all();
}

void WakeEvent::wait(std::chrono::milliseconds timeout) {
    std::unique_lock guard(mutex_);
    cv_.wait_for(guard, timeout, [&] { return signalled_.load(); });
    signalled_.store(false);
}

SinkState::SinkState() : qpcFrequency(platform::performanceFrequency()) {}

SinkState::~SinkState() {
    if (counted) {
        liveStates.fetch_sub(1);
        noteStateFreed();
    }
}

Sink::~Sink() {
    if (!state_->writerRunning) return;  // the state, and its module pin, go with us
    state_->stopRequested.store(true);
    state_->wake.signal();
}

namespace {

// The thread's ID, asked of the system once: on some POSIX systems that is a
// system call, costlier than all the rest of recording.
uint32_t recordingThreadId() {
    thread_local uint32_t id = 0;
    if (id == 0) id = platform::threadId();
    return id;
}

}  // namespace

void recordInto(SinkState& state, const char* name, uint32_t a, uint32_t b, uint32_t c,
                const char* detail) {
    if (!state.accepting.load(std::memory_order_relaxed)) return;
    const LastErrorKeeper keepError;
    std::unique_lock guard(state.lock, std::try_to_lock);
    if (!guard.owns_lock()) {
        state.dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    LogEntry* slot = state.ring.reserve(logTickMs());
    if (slot == nullptr) {
        state.dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const ApiScopeState& scope = currentApiScope();
    slot->filetime = platform::systemTimeFiletime();
    slot->qpc = platform::performanceCounter();
    slot->thread = recordingThreadId();
    slot->scopeId = scope.name != nullptr ? scope.id : 0;
    slot->a = a;
    slot->b = b;
    slot->c = c;
    copyText(slot->scopeName, scope.name != nullptr ? scope.name : "unscoped");
    copyText(slot->eventName, name);
    slot->detailTruncated = copyText(slot->detail, detail);
    state.ring.commit();
    guard.unlock();
    state.wake.signal();
}

const void* logModuleAnchor() {
    static const char anchor = 0;
    return &anchor;
}

}  // namespace qvj::diagnostic
