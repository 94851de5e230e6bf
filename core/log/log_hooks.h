// Hooks for tests: a substitute tick count, a gate that holds every writer
// before it takes records, and a wait for all logging sessions to end. Nothing
// in the product sets them.
#pragma once

#include <chrono>
#include <cstdint>

namespace qvj::diagnostic::hooks {

using TickSource = uint32_t (*)();

// Replaces the millisecond tick count of recording and writing; nullptr
// restores the system's. Set it only while no session is alive.
void setTickSource(TickSource source);

// While stalled, writers keep their file open but take no records.
void setWritersStalled(bool stalled);

// Waits until no session state is alive (every writer has written its end);
// false when `timeout` passed first.
[[nodiscard]] bool waitUntilSessionsEnded(std::chrono::milliseconds timeout);

uint32_t liveStateCount();

}  // namespace qvj::diagnostic::hooks

namespace qvj::diagnostic {

// The tick count the log runs on (the hook's, if set).
uint32_t logTickMs();
// Called by a writer before it takes records; returns at once unless stalled.
void passWriterGate();
// Called when a counted session state is freed.
void noteStateFreed();

}  // namespace qvj::diagnostic
