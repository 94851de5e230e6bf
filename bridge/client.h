// One bridge host serving one J2534 library to this process: the calls in the
// form of the exports, each one exchange over the shared memory. Caller
// memory is read and written guarded, as a provider does; what comes back is
// copied only up to the sizes the caller gave.
//
// A call that finds the host gone answers at once with ERR_DEVICE_NOT_CONNECTED
// and a text naming the bridge and how the host ended. Device and channel
// IDs are the host's own; the forwarder above maps them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "j2534/j2534.h"
#include "peer_link.h"
#include "platform.h"
#include "spin.h"
#include "wire.h"

namespace qvj::bridge {

class Client {
public:
    // Starts `host` for `library` and waits until it has loaded it (or failed
    // to, with the host's reason in `error`).
    [[nodiscard]] static std::shared_ptr<Client> start(const platform::NativeString& host,
                                                       const platform::NativeString& library, std::string& error);
    // Lets the host go: it closes whatever is still open and ends.
    ~Client();

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool gone() const { return link_.peerGone(); }
    uint32_t hostProcessId() const { return link_.peerProcessId(); }
    double hostCpuSeconds() const { return link_.peerCpuSeconds(); }
    // ERR_DEVICE_NOT_CONNECTED with the text of the host's end.
    uint32_t failGone() const;

    // The host's IDs: `remote` receives the new device or channel ID.
    uint32_t open(const void* pName, uint32_t* pDeviceID, uint32_t& remote);
    uint32_t close(uint32_t deviceId);
    uint32_t connect(uint32_t deviceId, uint32_t protocolId, uint32_t flags, uint32_t baudRate, uint32_t* pChannelID,
                     uint32_t& remote);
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
    uint32_t ioctl(uint32_t channelId, uint32_t ioctlId, const void* pInput, void* pOutput);

private:
    Client() = default;

    // A slot held for one call.
    class Call {
    public:
        Call(Client& client, uint32_t function);
        ~Call();
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;
        wire::Request& request() { return slot_->request; }
        const wire::Reply& reply() const { return slot_->reply; }
        std::byte* data() const { return data_; }
        // Posts the request and waits for the reply; false when the host is gone.
        [[nodiscard]] bool exchange();
        // The reply's status; a failure's text becomes the thread's.
        uint32_t finish() const;

    private:
        Client& client_;
        uint32_t index_;
        wire::Slot* slot_;
        std::byte* data_;
    };

    uint32_t takeSlot();
    void giveSlot(uint32_t index);
    uint32_t writeChunk(uint32_t channelId, const unsigned char* messages, uint32_t count, uint32_t timeout,
                        uint32_t& accepted, bool& unreadable, bool& more);

    platform::PeerLink link_;
    wire::Header* header_ = nullptr;
    wire::Slot* slots_ = nullptr;
    std::byte* data_ = nullptr;
    std::string hostName_;  // for texts: the host program's file name

    std::mutex slotLock_;
    std::condition_variable slotFreed_;
    uint64_t busySlots_ = 0;     // bit per slot; guarded by slotLock_
    uint32_t slotsInUse_ = 1;    // the host serves slots below this; guarded by slotLock_
    Watcher watchers_[wire::kSlots];  // each used by the call that holds its slot
};

}  // namespace qvj::bridge
