#include "provider.h"

#include <atomic>

#include "platform.h"

namespace qvj {
namespace {

// Whether the provider was ever made: an unload that finds none must not make
// one. The guard of a function-local static uses the threads runtime, which
// on Windows (mingw's winpthreads, linked into the library) takes a
// thread-storage slot and handles that nothing gives back when the library
// goes: a library loaded and unloaded without a call would leak them each time.
std::atomic<bool> made{false};

// Deliberately never destroyed at process exit: open devices are left as they
// are then (workers may still run); only an explicit unload destroys it.
Provider*& slot() {
    static Provider* instance = [] {
        made.store(true);
        return std::make_unique<Provider>().release();
    }();
    return instance;
}

// Set in a child after fork(), never cleared.
std::atomic<bool> forkedChild{false};

}  // namespace

Provider& provider() { return *slot(); }

void replaceProviderInChild(Provider* fresh) {
    slot() = fresh;
    forkedChild.store(true);
}

Inherited inheritedFromParent(uint32_t id) {
    if (!forkedChild.load(std::memory_order_relaxed)) return Inherited::No;
    Provider& p = provider();
    std::lock_guard guard(p.lock);
    const auto it = p.inherited.find(id);
    return it == p.inherited.end() ? Inherited::No : it->second;
}

void destroyProvider() {
    if (!made.load()) return;
    Provider*& instance = slot();
    if (instance == nullptr) return;
    std::unique_ptr<Provider> owned(instance);
    instance = nullptr;
    owned->channels.clear();
    owned->devices.clear();
}

uint32_t allocateId(Provider& p) {
    const uint32_t v = p.nextId;
    if (v == 0 || v == 0xFFFFFFFFu) return 0;
    p.nextId = v + 1;
    return v;
}

void keepCoreResident() {
    static std::once_flag once;
    std::call_once(once, [] { (void)platform::keepModuleLoaded(reinterpret_cast<const void*>(&keepCoreResident)); });
}

std::shared_ptr<Device> findDevice(uint32_t id) {
    Provider& p = provider();
    std::lock_guard guard(p.lock);
    const auto it = p.devices.find(id);
    return it == p.devices.end() ? nullptr : it->second;
}

std::shared_ptr<Channel> findChannel(uint32_t id) {
    Provider& p = provider();
    std::lock_guard guard(p.lock);
    const auto it = p.channels.find(id);
    return it == p.channels.end() ? nullptr : it->second;
}

bool anyDeviceOpen() {
    Provider& p = provider();
    std::lock_guard guard(p.lock);
    return !p.devices.empty();
}

}  // namespace qvj
