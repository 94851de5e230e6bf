// The process-wide state behind the exports: one lock, the native binding, the
// ID counter and the tables of open devices and connected channels.
//
// Lock order everywhere: device lock, then channel lock, then the provider lock,
// which is innermost and never held while a worker is joined.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "native_api.h"

namespace qvj {

struct Device;
class Channel;

// What an ID named in the parent, seen from a child after fork().
enum class Inherited { No, Device, Channel };

struct Provider {
    std::mutex lock;
    NativeApi native;        // guarded by lock
    uint32_t nextId = 1;     // guarded by lock
    std::map<uint32_t, std::shared_ptr<Device>> devices;    // guarded by lock
    std::map<uint32_t, std::shared_ptr<Channel>> channels;  // guarded by lock
    // In a child after fork(): the parent's devices and channels, by ID. Their
    // objects stay with the parent's provider, which the child never touches.
    std::map<uint32_t, Inherited> inherited;  // guarded by lock
    // The parent's provider, kept as it stood and never freed.
    Provider* leftByParent = nullptr;
};

// The singleton, created on first use.
Provider& provider();
// Explicit unload with no device open: tables cleared, then the provider goes.
void destroyProvider();
// In a child after fork(): `fresh` takes the place of the parent's provider,
// which is left as it stands (its lock may be held by a thread that is gone).
void replaceProviderInChild(Provider* fresh);

// Next ID, or 0 when the ID space is exhausted. Provider lock held.
uint32_t allocateId(Provider& p);

// Keeps the core loaded once an application has called it: on Windows the
// threads runtime linked into the library (mingw's winpthreads, behind
// thread_local, std::thread and std::mutex) takes a thread-storage slot and
// handles on first use that unloading never gives back, so a caller that loads
// the core for each call (the endpoint) would run the process out of slots
// after about a thousand. A load and unload without a call uses none of it.
void keepCoreResident();

// In a child after fork(): whether `id` is a device or channel of the parent.
// Costs one atomic load in a process that never forked.
Inherited inheritedFromParent(uint32_t id);

std::shared_ptr<Device> findDevice(uint32_t id);
std::shared_ptr<Channel> findChannel(uint32_t id);
bool anyDeviceOpen();

}  // namespace qvj
