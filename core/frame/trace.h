// Trace lines on the debugger output, switched by the TraceEnabled setting and
// capped per process so a long run cannot flood the output.
#pragma once

#include <cstdint>

namespace qvj {

inline constexpr uint32_t kTraceLineCap = 512;
inline constexpr uint32_t kReadRequestCap = 4;
inline constexpr uint32_t kWriteMetadataCap = 8;

// Sets the trace switch from the settings store (on only for a DWORD 1).
void readTraceSwitch();
bool traceSwitchOn();

// Records the step as a diagnostic event (except the per-call chatter) and sends
// a trace line when tracing is on.
void traceEvent(const char* name, uint32_t a, uint32_t b, uint32_t c);
// The trace line alone.
void traceLine(const char* name, uint32_t a, uint32_t b, uint32_t c);
// Takes one of the shared trace lines for a line of another form; false at the cap.
bool takeTraceLine();
// Per-message steps with their own smaller caps in front of traceEvent.
void traceReadRequest(uint32_t a, uint32_t b, uint32_t c);
void traceWriteMetadata(uint32_t a, uint32_t b, uint32_t c);

// For tests: the switch and the counters as a fresh process has them.
void resetTraceStateForTest();

}  // namespace qvj
