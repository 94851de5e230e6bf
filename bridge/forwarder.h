// The J2534 library this process reaches through the bridge: the host that
// serves it (started at first need, and again by the open after a host
// died), and the device and channel IDs handed to the application.
//
// IDs: the host's own wherever they are free. A host that died leaves its
// IDs behind as dead ones, so a later host's ID that equals one of them gets
// another; every call on a dead ID answers at once with the host's end.
// A child made by fork() owns none of its parent's: calls on their IDs
// answer at once, and its own open starts a host of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "client.h"
#include "export_table.h"
#include "platform.h"

namespace qvj::bridge {

class Forwarder {
public:
    // What to forward to: the library and the host program serving it.
    using Resolver = std::function<bool(platform::NativeString& library, platform::NativeString& host,
                                        std::string& error)>;

    static Forwarder& instance();

    // The library and host; the same again is accepted, another refused.
    [[nodiscard]] bool setTarget(const platform::NativeString& library, const platform::NativeString& host,
                                 std::string& error);
    // Asked for the target at the first call when none was set.
    void setResolver(Resolver resolver);
    // Starts a host now unless one runs.
    [[nodiscard]] bool start(std::string& error);
    // Users of the bridge; when the last lets go, so does the host.
    void retain();
    void release();

    // The host serving now (tests and figures); null when none runs.
    std::shared_ptr<Client> host();

    uint32_t open(const void* pName, uint32_t* pDeviceID);
    uint32_t close(uint32_t deviceId);
    uint32_t connect(uint32_t deviceId, uint32_t protocolId, uint32_t flags, uint32_t baudRate, uint32_t* pChannelID);
    uint32_t disconnect(uint32_t channelId);
    uint32_t readMsgs(uint32_t channelId, j2534::PASSTHRU_MSG* pMsg, uint32_t* pNumMsgs, uint32_t timeout);
    uint32_t writeMsgs(uint32_t channelId, const j2534::PASSTHRU_MSG* pMsg, uint32_t* pNumMsgs, uint32_t timeout);
    uint32_t startPeriodicMsg(uint32_t channelId, const j2534::PASSTHRU_MSG* pMsg, uint32_t* pMsgID,
                              uint32_t timeInterval);
    uint32_t stopPeriodicMsg(uint32_t channelId, uint32_t msgId);
    uint32_t startMsgFilter(uint32_t channelId, uint32_t filterType, const j2534::PASSTHRU_MSG* pMaskMsg,
                            const j2534::PASSTHRU_MSG* pPatternMsg, const j2534::PASSTHRU_MSG* pFlowControlMsg,
                            uint32_t* pFilterID);
    uint32_t stopMsgFilter(uint32_t channelId, uint32_t filterId);
    uint32_t setProgrammingVoltage(uint32_t deviceId, uint32_t pinNumber, uint32_t voltage);
    uint32_t readVersion(uint32_t deviceId, char* pFirmwareVersion, char* pDllVersion, char* pApiVersion);
    uint32_t getLastError(char* pErrorDescription);
    uint32_t ioctl(uint32_t channelId, uint32_t ioctlId, const void* pInput, void* pOutput);

private:
    struct Target {
        std::shared_ptr<Client> client;  // null: no host could be started ...
        uint32_t remote = 0;
        uint32_t status = 0;  // ... for this reason (its text is set)
    };
    struct Entry {
        std::shared_ptr<Client> client;  // null: the parent's, before a fork()
        uint32_t remote = 0;
        uint32_t device = 0;  // a channel's device (local ID); 0 for a device
    };

    static void prepareFork();
    static void parentAfterFork();
    static void childAfterFork();

    // The host for `id`: the one that gave it, or the one serving now.
    Target route(uint32_t id);
    // The host serving now: started when none ever ran, or (`fresh`) when it is gone.
    std::shared_ptr<Client> current(bool fresh, uint32_t& status);
    uint32_t remember(const std::shared_ptr<Client>& client, uint32_t remote, uint32_t device);
    void forget(uint32_t id);

    std::mutex startLock_;  // one start at a time; taken before lock_
    std::mutex lock_;
    platform::NativeString library_;  // guarded by lock_
    platform::NativeString host_;     // guarded by lock_
    Resolver resolver_;               // guarded by lock_
    std::shared_ptr<Client> client_;  // guarded by lock_
    std::unordered_map<uint32_t, Entry> ids_;  // guarded by lock_
    uint32_t nextId_ = 1;                      // guarded by lock_
    int users_ = 0;                            // guarded by lock_
};

// The forwarder's calls in the form of a library's exports.
const ExportTable& forwardedExports();

// One user's hold on the process's bridge.
class Lease {
public:
    Lease() = default;
    ~Lease() { reset(); }
    Lease(Lease&& other) noexcept : held_(other.held_) { other.held_ = false; }
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    explicit operator bool() const { return held_; }
    void reset();

private:
    friend bool attach(const platform::NativeString&, const platform::NativeString&, Lease&, std::string&);
    bool held_ = false;
};

// Forwards to `library` through `host`, started now so that a failure shows
// here, with the reason in `error`.
[[nodiscard]] bool attach(const platform::NativeString& library, const platform::NativeString& host, Lease& out,
                          std::string& error);

}  // namespace qvj::bridge
