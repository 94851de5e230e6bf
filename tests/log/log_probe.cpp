// A loadable library with its own copy of the log, standing in for the core
// library: it shows that a writer keeps its library loaded until it has ended.
#include <cstdint>

#include "log_hooks.h"
#include "sink.h"

#if defined(_WIN32)
#define PROBE_EXPORT extern "C" __declspec(dllexport)
#else
#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

PROBE_EXPORT void qvjProbeStallWriters(int stalled) {
    qvj::diagnostic::hooks::setWritersStalled(stalled != 0);
}

// One whole session: the sink is released on return while the writer may
// still be running.
PROBE_EXPORT int qvjProbeRunSession(const char* detail) {
    auto sink = qvj::diagnostic::acquireSink();
    if (!sink) return 0;
    qvj::diagnostic::recordEvent(sink, "PROBE", 1, 2, 3, detail);
    return 1;
}
