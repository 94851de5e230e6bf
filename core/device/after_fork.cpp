// fork(): the child has only the forking thread. The parent's devices and
// channels stay the parent's: the child never joins, locks or frees what
// belonged to the parent's threads, and calls on their IDs answer at once.
#include <memory>
#include <mutex>

#include "device.h"
#include "device_calls.h"
#include "native_api.h"
#include "platform.h"
#include "provider.h"
#include "sink.h"

namespace qvj {
namespace {

// The child copies what the locks below guard, so they are held across the
// fork; in the lock order the provider lock comes before the log registry.
void prepare() {
    provider().lock.lock();
    diagnostic::holdSinkRegistryForFork();
    holdNativeCallsForFork();
}

void parent() {
    releaseNativeCallsAfterFork(false);
    diagnostic::releaseSinkRegistryAfterFork(false);
    provider().lock.unlock();
}

void child() {
    Provider& old = provider();
    try {
        auto fresh = std::make_unique<Provider>();
        fresh->nextId = old.nextId;  // the parent's IDs are never given out again here
        fresh->inherited = old.inherited;
        for (const auto& [id, device] : old.devices) {
            fresh->inherited[id] = Inherited::Device;
            // The lock file's description is shared with the parent: dropping
            // the child's copy leaves the claim where it belongs, and a close in
            // the parent ends it.
            if (device->lease) device->lease->claim.forget();
        }
        for (const auto& [id, channel] : old.channels) fresh->inherited[id] = Inherited::Channel;
        // The parent's provider stays as it is, its lock held: nothing but
        // this reference reaches it.
        fresh->leftByParent = &old;
        replaceProviderInChild(fresh.release());
    } catch (...) {
        old.lock.unlock();
    }
    releaseNativeCallsAfterFork(true);
    diagnostic::releaseSinkRegistryAfterFork(true);
}

}  // namespace

void watchForFork() {
    static std::once_flag once;
    std::call_once(once, [] { platform::registerForkHandlers(prepare, parent, child); });
}

}  // namespace qvj
