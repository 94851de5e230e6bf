/*
 * Implements the sink interface without any logging: acquiring yields an empty pointer and both
 * recorders discard their arguments.
 */
#include "sink.h"

namespace qvj::diagnostic {

std::shared_ptr<Sink> acquireSink() { return nullptr; }

void recordEvent(const std::shared_ptr<Sink>&, const char*, uint32_t, uint32_t, uint32_t, const char*) {}

void recordProcessEvent(const char*, uint32_t, uint32_t, uint32_t, const char*) {}

}  // namespace qvj::diagnostic
