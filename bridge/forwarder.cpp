/*
 * Hands J2534 calls to the bridge host that owns the device or channel they name. open and connect
 * record the host's ID under a local one in ids_, and later calls go through route(), which turns
 * the local ID back into a client and its remote ID, or into a status. lock_ guards the client,
 * the IDs, the target and the user count; startLock_ lets one thread at a time start a host and is
 * taken before lock_. Leases count the users of the target, and the last release lets the host go.
 * The fork handlers keep a child from using its parent's hosts.
 */
#include "forwarder.h"

#include <mutex>
#include <new>
#include <vector>

#include "immortal.h"
#include "last_error.h"

namespace qvj::bridge {

using namespace j2534;

namespace {

const char* const kTextMemory = "Memory limit exceeded";
const char* const kTextFailed = "the call failed inside the bridge";
const char* const kTextParentsDevice = "Device was opened before fork(); it belongs to the parent process";
const char* const kTextParentsChannel = "Channel was connected before fork(); it belongs to the parent process";

// What a child of fork() inherited of its parent's hosts: kept, never let go
// (letting go would wait for a host that serves the parent).
platform::Immortal<std::vector<std::shared_ptr<Client>>> parentsHosts;

// Nothing escapes an export.
template <typename Body>
uint32_t guarded(Body body) noexcept {
    // Callers reach this through plain C function pointers, which have no way to receive a C++
    // exception, so each one becomes a status with a text.
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return failBridge(ERR_EXCEEDED_LIMIT, kTextMemory);
    } catch (...) {
        return failBridge(ERR_FAILED, kTextFailed);
    }
}

}  // namespace

Forwarder& Forwarder::instance() {
    // Calls of other threads may still run while the process exits.
    static platform::Immortal<Forwarder> forwarder;
    return forwarder.value;
}

bool Forwarder::setTarget(const platform::NativeString& library, const platform::NativeString& host,
                          std::string& error) {
    std::lock_guard held(lock_);
    // Naming the same library and host again succeeds, so several users can share them. Another
    // pair is refused until the last release() has cleared library_.
    if (!library_.empty() && (library_ != library || host_ != host)) {
        error = "this process already reaches " + platform::toUtf8(library_).value_or("?") +
                " through the bridge; one library per process goes through it";
        return false;
    }
    library_ = library;
    host_ = host;
    return true;
}

void Forwarder::setResolver(Resolver resolver) {
    std::lock_guard held(lock_);
    resolver_ = std::move(resolver);
}

// Does nothing when a live host is there. A second thread waits at startLock_, then finds the
// first one's client and returns true instead of starting another host.
bool Forwarder::start(std::string& error) {
    std::lock_guard starting(startLock_);
    platform::NativeString library, host;
    {
        std::lock_guard held(lock_);
        if (client_ && !client_->gone()) return true;
        // The resolver is asked only while no library is set, so a target from setTarget() goes
        // before it. It fills the members directly and runs with lock_ held.
        if (library_.empty() && resolver_ && !resolver_(library_, host_, error)) return false;
        if (library_.empty()) {
            error = "no J2534 library to forward to";
            return false;
        }
        // Copied so that lock_ is free while Client::start waits for the library to load; calls on
        // other hosts' IDs go on meanwhile.
        library = library_;
        host = host_;
    }
    auto client = Client::start(host, library, error);
    if (!client) return false;
    // Threads of this module serve the host now: it stays loaded.
    (void)platform::keepModuleLoaded(reinterpret_cast<const void*>(&Forwarder::instance));
    // Registered once per process, however many hosts are started, so that one fork takes the
    // locks once.
    static std::once_flag forks;
    std::call_once(forks, [] { platform::registerForkHandlers(prepareFork, parentAfterFork, childAfterFork); });
    std::lock_guard held(lock_);
    // May replace a client whose host is gone. Entries in ids_ still hold the old client, so calls
    // on its devices and channels keep failing as not connected rather than reaching the new host.
    client_ = std::move(client);
    return true;
}

// Pairs with one release(); attach() calls it for the lease it fills.
void Forwarder::retain() {
    std::lock_guard held(lock_);
    ++users_;
}

void Forwarder::release() {
    std::shared_ptr<Client> leaving;
    {
        std::lock_guard held(lock_);
        if (--users_ > 0) return;
        // Moved into a variable that outlives the locked block, so dropping this reference, which
        // may wait for the host, does not hold up other threads. A call still running has its own
        // reference and puts the host's end off until it returns.
        leaving = std::move(client_);
        ids_.clear();
        // With the target empty, setTarget() accepts another library and the resolver is asked
        // again.
        library_.clear();
        host_.clear();
    }
    // The host is let go outside the lock: it closes what is left and ends.
}

std::shared_ptr<Client> Forwarder::host() {
    std::lock_guard held(lock_);
    return client_;
}

// `fresh` decides what a gone host means: open passes true and gets a new host, while route passes
// false and gets the gone client, whose calls fail with the text of its end. Without a client,
// both start one. On null, `status` holds the failure.
std::shared_ptr<Client> Forwarder::current(bool fresh, uint32_t& status) {
    {
        std::lock_guard held(lock_);
        if (client_ && !(fresh && client_->gone())) return client_;
    }
    // lock_ is released by now because start() takes it itself.
    std::string error;
    if (!start(error)) {
        status = failBridge(ERR_FAILED, error);
        return nullptr;
    }
    std::lock_guard held(lock_);
    return client_;
}

// The child copies what the locks guard, so they are held across the fork.
void Forwarder::prepareFork() {
    // The same order as in start(); the other way round, a fork during a start could leave both
    // threads waiting for each other.
    instance().startLock_.lock();
    instance().lock_.lock();
}

void Forwarder::parentAfterFork() {
    instance().lock_.unlock();
    instance().startLock_.unlock();
}

// Moves the clients out but leaves the entries in ids_. An entry without a client marks an ID
// inherited from the parent, which route() answers with an error of its own.
void Forwarder::childAfterFork() {
    Forwarder& f = instance();
    try {
        if (f.client_) parentsHosts.value.push_back(std::move(f.client_));
        for (auto& [id, entry] : f.ids_)
            if (entry.client) parentsHosts.value.push_back(std::move(entry.client));
    } catch (...) {
        // Out of memory in the child: the parent's hosts stay referenced where they were.
    }
    // The child has no host from here on, but keeps the target, so its first open starts a host of
    // its own.
    f.client_.reset();
    f.lock_.unlock();
    f.startLock_.unlock();
}

// Returns either a client with the ID to send it, or no client and the status to give the caller.
// The client is a shared reference, so it stays alive through the call even if a release() comes
// in between.
Forwarder::Target Forwarder::route(uint32_t id) {
    {
        std::lock_guard held(lock_);
        const auto found = ids_.find(id);
        // Inherited over a fork. An entry with device 0 is a device itself; any other value names
        // the device a channel belongs to.
        if (found != ids_.end() && !found->second.client)
            return {nullptr, 0,
                    found->second.device == 0 ? failArgument(ERR_INVALID_DEVICE_ID, kTextParentsDevice)
                                              : failArgument(ERR_INVALID_CHANNEL_ID, kTextParentsChannel)};
        if (found != ids_.end()) return {found->second.client, found->second.remote, 0};
    }
    // An ID the bridge never gave: the host serving now answers it.
    uint32_t status = 0;
    // The ID is passed on unchanged, so the library behind the host gives its own error for it. If
    // no host can be started, the client is null and `status` says why.
    std::shared_ptr<Client> client = current(false, status);
    return {std::move(client), id, status};
}

// Keeps the host's own ID where it is free, and otherwise gives the next unused one. With ID 1
// taken and nextId_ at 2, a new host's device 1 becomes local 2 and nextId_ moves to 3.
uint32_t Forwarder::remember(const std::shared_ptr<Client>& client, uint32_t remote, uint32_t device) {
    std::lock_guard held(lock_);
    uint32_t local = remote;
    // 0 is not handed out, since device 0 in an entry means that the entry is a device.
    if (local == 0 || ids_.count(local) != 0) {
        while (ids_.count(nextId_) != 0 || nextId_ == 0) ++nextId_;
        local = nextId_;
    }
    // Keeps later picks above the IDs given so far. After 0xFFFFFFFF this wraps to 0, which the
    // loop above steps over.
    if (local >= nextId_) nextId_ = local + 1;
    ids_[local] = {client, remote, device};
    return local;
}

// Closing a device takes its channels along: with channels 2 and 3 on device 1, forget(1) erases
// all three. For a channel, only its own entry goes.
void Forwarder::forget(uint32_t id) {
    std::lock_guard held(lock_);
    ids_.erase(id);
    for (auto it = ids_.begin(); it != ids_.end();)
        it = it->second.device == id ? ids_.erase(it) : std::next(it);
}

uint32_t Forwarder::open(const void* pName, uint32_t* pDeviceID) {
    return guarded([&] {
        uint32_t status = 0;
        const std::shared_ptr<Client> client = current(true, status);
        if (!client) return status;
        uint32_t remote = 0;
        status = client->open(pName, pDeviceID, remote);
        // The client only reports the host's ID, so the caller's variable is first written here,
        // with the local ID.
        if (status == STATUS_NOERROR) {
            const uint32_t local = remember(client, remote, 0);
            (void)platform::guardedWrite(pDeviceID, &local, sizeof local);
        }
        return status;
    });
}

uint32_t Forwarder::close(uint32_t deviceId) {
    return guarded([&] {
        const Target t = route(deviceId);
        if (!t.client) return t.status;
        const uint32_t status = t.client->close(t.remote);
        // A device of a host that is gone is closed: its ID goes with it.
        if (status == STATUS_NOERROR || t.client->gone()) forget(deviceId);
        return status;
    });
}

uint32_t Forwarder::connect(uint32_t deviceId, uint32_t protocolId, uint32_t flags, uint32_t baudRate,
                            uint32_t* pChannelID) {
    return guarded([&] {
        // The channel is opened on the host that holds its device, even if client_ has been
        // replaced since.
        const Target t = route(deviceId);
        if (!t.client) return t.status;
        uint32_t remote = 0;
        const uint32_t status = t.client->connect(t.remote, protocolId, flags, baudRate, pChannelID, remote);
        if (status == STATUS_NOERROR) {
            // Records the local device ID, not the remote one, because forget() compares it with
            // local IDs.
            const uint32_t local = remember(t.client, remote, deviceId);
            (void)platform::guardedWrite(pChannelID, &local, sizeof local);
        }
        return status;
    });
}

uint32_t Forwarder::disconnect(uint32_t channelId) {
    return guarded([&] {
        const Target t = route(channelId);
        if (!t.client) return t.status;
        const uint32_t status = t.client->disconnect(t.remote);
        // As with a device, a channel on a gone host cannot be disconnected any more, so its entry
        // is dropped although the call failed.
        if (status == STATUS_NOERROR || t.client->gone()) forget(channelId);
        return status;
    });
}

// The calls that only pass their first ID through.
#define QVJ_ROUTED(call)                                                            \
    return guarded([&] {                                                            \
        const Target t = route(id);                                                 \
        return t.client ? t.client->call : t.status;                                \
    })

// The macro's body uses the parameter `id` and its own local `t`, so a method using it must name
// its first parameter `id`. The argument is evaluated only when there is a client.
uint32_t Forwarder::readMsgs(uint32_t id, PASSTHRU_MSG* pMsg, uint32_t* pNumMsgs, uint32_t timeout) {
    QVJ_ROUTED(readMsgs(t.remote, pMsg, pNumMsgs, timeout));
}

uint32_t Forwarder::writeMsgs(uint32_t id, const PASSTHRU_MSG* pMsg, uint32_t* pNumMsgs, uint32_t timeout) {
    QVJ_ROUTED(writeMsgs(t.remote, pMsg, pNumMsgs, timeout));
}

uint32_t Forwarder::startPeriodicMsg(uint32_t id, const PASSTHRU_MSG* pMsg, uint32_t* pMsgID, uint32_t timeInterval) {
    QVJ_ROUTED(startPeriodicMsg(t.remote, pMsg, pMsgID, timeInterval));
}

// Only the first ID is translated. Message IDs, like filter IDs, are the host's own and pass
// unchanged, which works because they are used together with their channel.
uint32_t Forwarder::stopPeriodicMsg(uint32_t id, uint32_t msgId) { QVJ_ROUTED(stopPeriodicMsg(t.remote, msgId)); }

uint32_t Forwarder::startMsgFilter(uint32_t id, uint32_t filterType, const PASSTHRU_MSG* pMaskMsg,
                                   const PASSTHRU_MSG* pPatternMsg, const PASSTHRU_MSG* pFlowControlMsg,
                                   uint32_t* pFilterID) {
    QVJ_ROUTED(startMsgFilter(t.remote, filterType, pMaskMsg, pPatternMsg, pFlowControlMsg, pFilterID));
}

uint32_t Forwarder::stopMsgFilter(uint32_t id, uint32_t filterId) { QVJ_ROUTED(stopMsgFilter(t.remote, filterId)); }

uint32_t Forwarder::setProgrammingVoltage(uint32_t id, uint32_t pinNumber, uint32_t voltage) {
    QVJ_ROUTED(setProgrammingVoltage(t.remote, pinNumber, voltage));
}

uint32_t Forwarder::readVersion(uint32_t id, char* pFirmwareVersion, char* pDllVersion, char* pApiVersion) {
    QVJ_ROUTED(readVersion(t.remote, pFirmwareVersion, pDllVersion, pApiVersion));
}

// The ID may name a device or a channel, depending on the ioctl. Both live in ids_ under distinct
// local IDs, so one lookup serves either.
uint32_t Forwarder::ioctl(uint32_t id, uint32_t ioctlId, const void* pInput, void* pOutput) {
    QVJ_ROUTED(ioctl(t.remote, ioctlId, pInput, pOutput));
}

#undef QVJ_ROUTED

// Answered in this process without a host, so the text of a failure can still be fetched after the
// host is gone.
uint32_t Forwarder::getLastError(char* pErrorDescription) { return copyLastError(pErrorDescription); }

// ---------------------------------------------------------------- the table and the lease

namespace {

// The table holds plain function pointers, which cannot carry an object, so the functions below
// find the forwarder through this.
Forwarder& f() { return Forwarder::instance(); }

uint32_t PTAPI forwardOpen(const void* a, uint32_t* b) { return f().open(a, b); }
uint32_t PTAPI forwardClose(uint32_t a) { return f().close(a); }
uint32_t PTAPI forwardConnect(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t* e) {
    return f().connect(a, b, c, d, e);
}
uint32_t PTAPI forwardDisconnect(uint32_t a) { return f().disconnect(a); }
uint32_t PTAPI forwardReadMsgs(uint32_t a, PASSTHRU_MSG* b, uint32_t* c, uint32_t d) { return f().readMsgs(a, b, c, d); }
uint32_t PTAPI forwardWriteMsgs(uint32_t a, const PASSTHRU_MSG* b, uint32_t* c, uint32_t d) {
    return f().writeMsgs(a, b, c, d);
}
uint32_t PTAPI forwardStartPeriodicMsg(uint32_t a, const PASSTHRU_MSG* b, uint32_t* c, uint32_t d) {
    return f().startPeriodicMsg(a, b, c, d);
}
uint32_t PTAPI forwardStopPeriodicMsg(uint32_t a, uint32_t b) { return f().stopPeriodicMsg(a, b); }
uint32_t PTAPI forwardStartMsgFilter(uint32_t a, uint32_t b, const PASSTHRU_MSG* c, const PASSTHRU_MSG* d,
                                     const PASSTHRU_MSG* e, uint32_t* g) {
    return f().startMsgFilter(a, b, c, d, e, g);
}
uint32_t PTAPI forwardStopMsgFilter(uint32_t a, uint32_t b) { return f().stopMsgFilter(a, b); }
uint32_t PTAPI forwardSetProgrammingVoltage(uint32_t a, uint32_t b, uint32_t c) {
    return f().setProgrammingVoltage(a, b, c);
}
uint32_t PTAPI forwardReadVersion(uint32_t a, char* b, char* c, char* d) { return f().readVersion(a, b, c, d); }
uint32_t PTAPI forwardGetLastError(char* a) { return f().getLastError(a); }
uint32_t PTAPI forwardIoctl(uint32_t a, uint32_t b, const void* c, void* d) { return f().ioctl(a, b, c, d); }

}  // namespace

// The initialisers are matched by position and must follow the member order of ExportTable.
// Swapping two with the same signature, such as close and disconnect, would still compile.
const ExportTable& forwardedExports() {
    static const ExportTable table{forwardOpen,
                                   forwardClose,
                                   forwardConnect,
                                   forwardDisconnect,
                                   forwardReadMsgs,
                                   forwardWriteMsgs,
                                   forwardStartPeriodicMsg,
                                   forwardStopPeriodicMsg,
                                   forwardStartMsgFilter,
                                   forwardStopMsgFilter,
                                   forwardSetProgrammingVoltage,
                                   forwardReadVersion,
                                   forwardGetLastError,
                                   forwardIoctl};
    return table;
}

Lease& Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        // The lease held so far is given back first; the other one then passes its count over
        // without a new retain(), so it is released once.
        reset();
        held_ = other.held_;
        other.held_ = false;
    }
    return *this;
}

// Clearing held_ makes a second reset() harmless to the user count.
void Lease::reset() {
    if (held_) Forwarder::instance().release();
    held_ = false;
}

bool attach(const platform::NativeString& library, const platform::NativeString& host, Lease& out,
            std::string& error) {
    // Frees the caller's earlier lease first, so a sole user can switch to another library without
    // being refused by its own old target.
    out.reset();
    Forwarder& forwarder = Forwarder::instance();
    if (!forwarder.setTarget(library, host, error)) return false;
    // Counted before the start, so another lease ending while the host loads does not clear the
    // target.
    forwarder.retain();
    out.held_ = true;
    if (forwarder.start(error)) return true;
    // Takes the count back; if this was the only user, the target is cleared too and a later
    // attach may name another library.
    out.reset();
    return false;
}

}  // namespace qvj::bridge
