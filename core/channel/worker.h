// The channel's worker thread and the pieces of its pass.
#pragma once

#include <cstdint>
#include <memory>

#include "channel.h"
#include "native_api.h"

namespace qvj {

struct Device;

inline constexpr uint32_t kNativeReadBatch = 128;
inline constexpr int64_t kIdleWaitNs = 1000000;           // 1 ms
inline constexpr int64_t kStatusPollNs = 100000000;       // 100 ms
inline constexpr int64_t kHealthReportNs = 30000000000;   // 30 s
inline constexpr int64_t kBusOffHoldOffNs = 250000000;    // 250 ms
// A frame the adapter has not confirmed by then is given up.
inline constexpr int64_t kInFlightLimitNs = 1000000000;  // 1 s

void runWorker(std::shared_ptr<Channel> channel);

// Receive path for one native record. Channel lock held.
void receiveRecord(Channel& channel, Device& device, const NativeCanRecord& record);

// Transmit half of a pass (sets busy when a frame went to the adapter), the
// status poll, and job completion. Channel lock held.
bool transmitStep(Channel& channel, Device& device, int64_t now);
void statusPoll(Channel& channel, Device& device, int64_t now);
void completeJob(Channel& channel, std::shared_ptr<Job>& slot, uint32_t status, uint32_t timestamp);
void failAllJobs(Channel& channel, uint32_t status);
void handleBusOff(Channel& channel, Device& device, int64_t now);
// Periodic scheduling: due entries become jobs. Channel lock held.
void schedulePeriodic(Channel& channel, int64_t now);
// The job of periodic message `periodicId` went to the adapter at `now`: one
// that went late moves the next. Channel lock held.
void periodicHandedOver(Channel& channel, uint32_t periodicId, int64_t now);

// The transmit window (in_flight.cpp). Channel lock held.
// How long the frame occupies the wire at the channel's rates.
int64_t frameWireNs(const Channel& channel, const NativeCanRecord& record);
// Whether a confirmation with this sequence number ends a frame a peer may answer.
bool confirmsTraffic(const Channel& channel, uint8_t sequence);
// A transmit confirmation: the frame with its sequence number, and any older
// ones whose confirmations were lost, have left the wire.
void confirmationArrived(Channel& channel, uint8_t sequence, uint32_t timestamp);
// The adapter's transmit buffer was cleared: every frame in the window ends
// with `status`, none is confirmed any more.
void abandonWindow(Channel& channel, uint32_t status);
// Gives up the window when its oldest frame is not confirmed in time.
void giveUpStuckFrames(Channel& channel, Device& device, int64_t now);

// Records a native status event once per change of status.
void noteNativeStatus(Channel& channel, Device& device, const char* event, uint32_t status);

}  // namespace qvj
