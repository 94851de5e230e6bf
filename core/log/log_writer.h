#pragma once

#include <memory>

namespace qvj::diagnostic {

struct SinkState;

// The writer thread of one session: drains the ring into the session's files
// until the sink is released, then frees the state and ends the thread
// together with its reference on the library.
void logWriter(std::shared_ptr<SinkState> state);

}  // namespace qvj::diagnostic
