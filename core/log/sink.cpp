#include "sink.h"

#include <mutex>
#include <thread>

#include "immortal.h"
#include "log_switch.h"
#include "log_writer.h"
#include "sink_state.h"

namespace qvj::diagnostic {
namespace {

// A second session may start while the previous one's writer finishes; more
// are refused so a quick open/close loop cannot pile up writer threads.
constexpr uint32_t kMaxLiveStates = 2;

struct Registry {
    std::mutex mutex;
    std::weak_ptr<Sink> current;  // guarded by mutex; never keeps a session alive
};

Registry& registry() {
    static platform::Immortal<Registry> instance;
    return instance.value;
}

// The executable is never unloaded, so its code needs no pin (and POSIX cannot
// give a reference on it).
bool pinLogModule(platform::Module& out) {
    if (platform::Module::pinContaining(logModuleAnchor(), out)) return true;
    const platform::NativeString self =
        platform::modulePath(platform::moduleContaining(logModuleAnchor()));
    return !self.empty() && self == platform::modulePath(nullptr);
}

}  // namespace

std::shared_ptr<Sink> acquireSink() {
    const LastErrorKeeper keepError;
    try {
        Registry& reg = registry();
        std::lock_guard guard(reg.mutex);
        if (auto live = reg.current.lock()) return live;
        if (!fileLogEnabled()) return nullptr;
        if (liveStates.load() >= kMaxLiveStates) {
            skippedOpens.fetch_add(1);
            return nullptr;
        }
        auto state = std::make_shared<SinkState>();
        if (!pinLogModule(state->module)) return nullptr;
        auto sink = std::make_shared<Sink>(Sink::Key{}, state);
        liveStates.fetch_add(1);
        state->counted = true;
        state->writerRunning = true;
        try {
            std::thread(logWriter, std::move(state)).detach();
        } catch (...) {
            sink->state().writerRunning = false;
            return nullptr;
        }
        reg.current = sink;
        return sink;
    } catch (...) {
        return nullptr;
    }
}

void recordEvent(const std::shared_ptr<Sink>& sink, const char* name, uint32_t a, uint32_t b,
                 uint32_t c, const char* detail) {
    if (sink) recordInto(sink->state(), name, a, b, c, detail);
}

void recordProcessEvent(const char* name, uint32_t a, uint32_t b, uint32_t c, const char* detail) {
    const LastErrorKeeper keepError;
    std::shared_ptr<Sink> sink;
    try {
        Registry& reg = registry();
        std::lock_guard guard(reg.mutex);
        sink = reg.current.lock();
    } catch (...) {
        return;
    }
    recordEvent(sink, name, a, b, c, detail);
}

void holdSinkRegistryForFork() { registry().mutex.lock(); }

void releaseSinkRegistryAfterFork(bool inChild) {
    Registry& reg = registry();
    if (inChild) {
        reg.current.reset();
        liveStates.store(0);
    }
    reg.mutex.unlock();
}

}  // namespace qvj::diagnostic
