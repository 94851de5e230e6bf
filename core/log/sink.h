// The diagnostic sink: what the rest of the core sees of the log. Recording
// never blocks and never fails a caller; without a sink it does nothing.
#pragma once

#include <cstdint>
#include <memory>

namespace qvj::diagnostic {

class Sink;

// The process's sink, creating the logging session when none is live; empty
// when logging is off, refused or failed. Keeps the thread's system error value.
std::shared_ptr<Sink> acquireSink();

// Records one event on `sink` (empty: nothing). Never blocks; keeps the thread's
// system error value. `name` and `detail` may be null.
void recordEvent(const std::shared_ptr<Sink>& sink, const char* name, uint32_t a, uint32_t b,
                 uint32_t c, const char* detail);

// Records through the process's current sink, if there is one.
void recordProcessEvent(const char* name, uint32_t a, uint32_t b, uint32_t c, const char* detail);

// Around fork(): the registry is held from `hold` to `release`. In the child
// the parent's logging session stays behind (its writer thread is not there)
// and the child's next open starts a session of its own.
void holdSinkRegistryForFork();
void releaseSinkRegistryAfterFork(bool inChild);

}  // namespace qvj::diagnostic
