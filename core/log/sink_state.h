// The state of one logging session, shared by the producers that record into
// it and the writer that drains it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "event_ring.h"
#include "platform.h"
#include "sink.h"

namespace qvj::diagnostic {

// Sessions whose state is alive, including those whose writer is finishing.
inline std::atomic<uint32_t> liveStates{0};
// Sessions refused because too many states were alive; reported by a writer.
inline std::atomic<uint64_t> skippedOpens{0};

// An auto-reset event: a signal wakes the writer once; signals that arrive
// while one is pending merge into it.
class WakeEvent {
  public:
    void signal();
    // Returns when signalled (consuming the signal) or after `timeout`.
    void wait(std::chrono::milliseconds timeout);

  private:
    std::atomic<bool> signalled_{false};
    // Held only to flip the flag and inside the wait, never across work.
    std::mutex mutex_;
    std::condition_variable cv_;
};

struct SinkState {
    SinkState();
    ~SinkState();
    SinkState(const SinkState&) = delete;
    SinkState& operator=(const SinkState&) = delete;

    // Guards `ring`. Producers only try it; the writer holds it to take a batch.
    std::mutex lock;
    bool writerRunning = false;  // the writer owns the session's end
    bool counted = false;        // included in liveStates
    WakeEvent wake;
    platform::Module module;  // keeps the library loaded while the writer runs
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> accepting{true};
    std::atomic<uint64_t> dropped{0};
    EventRing ring;
    const int64_t qpcFrequency;
};

// Records one event into `state` without ever waiting: a busy lock, a full
// ring or a spent rate window counts the event as dropped.
void recordInto(SinkState& state, const char* name, uint32_t a, uint32_t b, uint32_t c,
                const char* detail);

class Sink {
    struct Key {
        explicit Key() = default;
    };

  public:
    Sink(Key, std::shared_ptr<SinkState> state) : state_(std::move(state)) {}
    // The last owner's release ends the session.
    ~Sink();
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    SinkState& state() const { return *state_; }

  private:
    friend std::shared_ptr<Sink> acquireSink();

    std::shared_ptr<SinkState> state_;
};

// Keeps the thread's system error value across an operation.
class LastErrorKeeper {
  public:
    LastErrorKeeper() : saved_(platform::lastSystemError()) {}
    ~LastErrorKeeper() { platform::setLastSystemError(saved_); }
    LastErrorKeeper(const LastErrorKeeper&) = delete;
    LastErrorKeeper& operator=(const LastErrorKeeper&) = delete;

  private:
    uint32_t saved_;
};

// An address inside the library that holds the log code.
const void* logModuleAnchor();

}  // namespace qvj::diagnostic
