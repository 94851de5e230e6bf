#include "log_writer.h"

#include <array>

#include "log_file.h"
#include "log_hooks.h"
#include "log_lines.h"
#include "sink_state.h"

namespace qvj::diagnostic {
namespace {

constexpr std::chrono::milliseconds kWait{100};
constexpr uint32_t kBatchSize = 32;
constexpr uint32_t kReportMs = 1000;
constexpr uint32_t kFlushMs = 2000;

void writeReports(LogFile& file, SinkState& state) {
    if (const uint64_t dropped = state.dropped.exchange(0); dropped != 0)
        (void)writeLine(file, formatDropReport(dropped));
    if (const uint64_t skipped = skippedOpens.exchange(0); skipped != 0)
        (void)writeLine(file, formatSkippedReport(skipped));
}

// Runs the session until the sink is released and the ring is empty.
// Write failures leave the file unusable; writeLine then refuses quietly.
void runSession(SinkState& state, LogFile& file) {
    openLog(file, state.qpcFrequency);
    state.accepting.store(file.usable);
    uint32_t reportTime = logTickMs();
    uint32_t flushTime = reportTime;
    std::array<LogEntry, kBatchSize> batch;
    for (;;) {
        state.wake.wait(kWait);
        passWriterGate();
        uint32_t taken = 0;
        uint32_t remaining = 0;
        bool stopping = false;
        {
            std::lock_guard guard(state.lock);
            taken = state.ring.take(batch.data(), kBatchSize);
            remaining = state.ring.count();
            stopping = remaining == 0 && state.stopRequested.load();
        }
        for (uint32_t i = 0; i < taken; ++i) (void)writeLine(file, formatEventLine(batch[i]));

        const uint32_t now = logTickMs();
        if (now - reportTime >= kReportMs || state.stopRequested.load()) {
            writeReports(file, state);
            reportTime = now;
        }
        if (stopping) {
            (void)writeLine(file, formatSessionEnd());
            if (file.usable) (void)file.handle.flush();
            file.handle.close();
            return;
        }
        if (file.usable && now - flushTime >= kFlushMs) {
            if (!file.handle.flush()) file.usable = false;
            flushTime = now;
        }
        if (!file.usable) state.accepting.store(false);
        if (remaining != 0) state.wake.signal();
    }
}

// Everything the writer owns is gone when this returns, except the module pin
// it hands back: the thread must not touch the library after dropping that.
platform::ModuleHandle finishSession(std::shared_ptr<SinkState> state) {
    {
        LogFile file;
        bool failed = false;
        try {
            runSession(*state, file);
        } catch (...) {
            failed = true;
        }
        if (failed) {
            // Nothing more is written; the state lives until its sink is released.
            file.handle.close();
            state->accepting.store(false);
            while (!state->stopRequested.load()) state->wake.wait(kWait);
        }
    }
    platform::ModuleHandle pin = state->module.detach();
    state.reset();
    return pin;
}

}  // namespace

void logWriter(std::shared_ptr<SinkState> state) {
    const platform::ModuleHandle pin = finishSession(std::move(state));
    // Releasing the pin may unload this very code, so the release and the end
    // of the thread are one system operation.
    if (pin != nullptr) platform::releaseModuleAndExitThread(pin);
}

}  // namespace qvj::diagnostic
