/*
 * Sends steps to two places: the diagnostic event log, which does not depend on the trace switch,
 * and the debugger output, which does. traceEvent feeds both, while traceLine feeds only the
 * output. All lines draw on one process-wide counter, and two frequent steps pass a smaller
 * counter first. The switch starts off, so readTraceSwitch must run before any line appears.
 */
#include "trace.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform.h"
#include "selection_store.h"
#include "sink.h"

namespace qvj {
namespace {

std::atomic<bool> traceSwitch{false};
std::atomic<uint32_t> traceLines{0};
std::atomic<uint32_t> readRequestLines{0};
std::atomic<uint32_t> writeMetadataLines{0};

// ERROR is left out because failCall records that event itself, with its text. IOCTL is held back
// only when b is 1.
bool keptOutOfLog(const char* name, uint32_t b) {
    return std::strcmp(name, "ERROR") == 0 || std::strcmp(name, "GET_CONFIG") == 0 ||
           std::strcmp(name, "READ_REQUEST") == 0 || std::strcmp(name, "WRITE_METADATA") == 0 ||
           (std::strcmp(name, "IOCTL") == 0 && b == 1);
}

}  // namespace

void readTraceSwitch() {
    bool on = false;
    platform::SettingsKey key;
    if (platform::SettingsKey::openForQuery(kSettingsKeyPath, key) == platform::StoreResult::Ok) {
        uint8_t bytes[4] = {};
        uint32_t type = 0;
        uint32_t size = 0;
        // The value must be a four-byte DWORD holding 01 00 00 00. A missing key, another type or
        // a value of 2 leaves tracing off.
        if (key.query("TraceEnabled", bytes, sizeof bytes, type, size) == platform::StoreResult::Ok &&
            type == platform::kTypeDword && size == 4)
            on = (bytes[0] == 1 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 0);
    }
    traceSwitch.store(on);
}

bool traceSwitchOn() { return traceSwitch.load(std::memory_order_relaxed); }

bool takeTraceLine() {
    // The switch is tested first, so nothing is counted while tracing is off. fetch_add returns
    // the old count, so 0 to 511 pass and the next is refused.
    return traceSwitchOn() && traceLines.fetch_add(1, std::memory_order_relaxed) < kTraceLineCap;
}

void traceLine(const char* name, uint32_t a, uint32_t b, uint32_t c) {
    if (!takeTraceLine()) return;
    char line[256] = {};
    std::snprintf(line, sizeof line, "QVJ2534 pid=%lu %s a=0x%lX b=0x%lX c=0x%lX\n",
                  static_cast<unsigned long>(platform::processId()), name, static_cast<unsigned long>(a),
                  static_cast<unsigned long>(b), static_cast<unsigned long>(c));
    platform::debugOutput(line);
}

void traceEvent(const char* name, uint32_t a, uint32_t b, uint32_t c) {
    if (!keptOutOfLog(name, b)) diagnostic::recordProcessEvent(name, a, b, c, nullptr);
    traceLine(name, a, b, c);
}

void traceReadRequest(uint32_t a, uint32_t b, uint32_t c) {
    // Only the first four requests with tracing on get through. Each then also takes a shared line
    // in traceLine, and keptOutOfLog keeps it out of the event log.
    if (!traceSwitchOn() || readRequestLines.fetch_add(1, std::memory_order_relaxed) >= kReadRequestCap) return;
    traceEvent("READ_REQUEST", a, b, c);
}

void traceWriteMetadata(uint32_t a, uint32_t b, uint32_t c) {
    if (!traceSwitchOn() || writeMetadataLines.fetch_add(1, std::memory_order_relaxed) >= kWriteMetadataCap) return;
    traceEvent("WRITE_METADATA", a, b, c);
}

void resetTraceStateForTest() {
    // Four separate stores, not one step, so no other thread should be tracing meanwhile.
    traceSwitch = false;
    traceLines = 0;
    readRequestLines = 0;
    writeMetadataLines = 0;
}

}  // namespace qvj
