// A protocol channel connected on a device, and the rules every piece of
// channel code keeps:
//   - every wait is bounded by a deadline;
//   - nothing reports success it did not achieve;
//   - a limit reached is a status, never growth;
//   - lock order: device lock, channel lock, provider lock; the worker never
//     takes the device or provider lock, and nobody joins the worker while
//     holding the channel lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "engine.h"
#include "fixed_ring.h"
#include "j2534/j2534.h"
#include "pace.h"
#include "periodic.h"
#include "raw_filters.h"
#include "window.h"

namespace qvj {

struct Device;

inline constexpr size_t kReceiveQueueCapacity = 256;
inline constexpr size_t kTransmitQueueCapacity = 64;  // application jobs queued, next and with the adapter

// One message on its way to the bus.
struct Job {
    j2534::PASSTHRU_MSG message{};
    uint32_t periodicId = 0;
    bool submitted = false;
    bool done = false;
    uint32_t status = 0;
};

struct ChannelCounters {
    uint64_t nativeRxRecords = 0;
    uint64_t nativeTxSubmissions = 0;
    uint64_t completedJobs = 0;
    uint64_t failedJobs = 0;
};

class Channel {
public:
    Channel(uint32_t protocol, uint32_t flags);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    uint32_t id = 0;
    const uint32_t protocolId;
    const uint32_t connectFlags;
    // Guarded by lock from here on.
    uint32_t nominalBitRate = 500000;
    uint32_t dataBitRate = 500000;  // 0: data phase rate not configured
    uint32_t loopback = 0;
    uint32_t j1962Pins = 0;
    uint32_t termination = 0;
    uint32_t nominalSamplePoint = 75;
    uint8_t transmitSequence = 0;
    bool busEnabled = false;
    std::atomic<bool> stopRequested{false};  // read without the lock by checkChannelUsable
    bool receiveOverflow = false;
    bool busErrorLatch = false;
    bool busOffRecoveryAttempted = false;
    bool busOffPersistent = false;
    int64_t recoveryHoldOff = 0;  // monotonic ns

    std::mutex lock;
    std::condition_variable signal;  // always notify_all

    std::weak_ptr<Device> device;
    std::thread worker;

    FixedRing<j2534::PASSTHRU_MSG, kReceiveQueueCapacity> receiveQueue;
    // Room for the application's jobs and one of each periodic message, so a
    // full queue of writes never makes a periodic message skip its period.
    FixedRing<std::shared_ptr<Job>, kTransmitQueueCapacity + kPeriodicLimit> transmitQueue;
    // Raw protocols: the next job for the adapter; jobs it holds are in the
    // window. ISO-TP protocols: the job of the main engine.
    std::shared_ptr<Job> activeJob;
    std::shared_ptr<Job> periodicJob;
    TransmitWindow window{windowLatenessCoveredNs()};
    // The last frame of ours handed to the adapter or confirmed, periodic ones
    // excepted: a peer answers soon after. The last frame received: more of a
    // stream may follow.
    int64_t lastTrafficNs = std::numeric_limits<int64_t>::min() / 4;
    int64_t lastReceivedNs = std::numeric_limits<int64_t>::min() / 4;
    uint32_t readersWaiting = 0;  // application threads waiting in PassThruReadMsgs
    int64_t lastReceivedWireNs = 0;  // how long that frame took on the wire
    int64_t nextStatusPoll = 0;

    RawFilterTable filters;
    std::map<uint32_t, std::shared_ptr<PeriodicEntry>> periodic;
    IsoTpEngine mainEngine;
    IsoTpEngine periodicEngine;

    uint32_t lostEventMask = 0;
    uint32_t lostEventTimestamp = 0;
    ChannelCounters counters;
    uint32_t lastNativeStatus = 0;
    int64_t nextHealthReport = 0;

    bool isIsoTp() const;
    bool isFd() const;
    bool isGmFd() const;
    // The application's jobs counted against the transmit queue's capacity:
    // queued, next and with the adapter.
    size_t pendingJobs() const;
};

// Stops the channel's worker and waits for it to end. No lock may be held.
void stopChannel(Channel& channel);

// The common state check of every export that works on a channel.
uint32_t checkChannelUsable(const Channel& channel, const Device* device);

// Puts a message into the receive queue, or flags the loss. Channel lock held.
void enqueueReceived(Channel& channel, const j2534::PASSTHRU_MSG& message);
// GM FD event message (GM FD protocols only). Channel lock held.
void queueGmEvent(Channel& channel, uint32_t code, uint32_t timestamp);

// Monotonic nanoseconds of the channel subsystem and the ISO-TP microsecond clock.
int64_t channelNowNs();
uint32_t microsecondClock();

// Waits on the channel signal until `deadlineNs` at the latest.
void waitUntil(Channel& channel, std::unique_lock<std::mutex>& held, int64_t deadlineNs);

}  // namespace qvj
