// PassThruStartPeriodicMsg, PassThruStopPeriodicMsg and the scheduler that
// turns due entries into jobs: a due period is skipped, never accumulated, and
// a message that went out late moves the ones after it (nextPeriodicDue).
#include "periodic.h"

#include "channel.h"
#include "channel_calls.h"
#include "device.h"
#include "failure.h"
#include "platform.h"
#include "provider.h"
#include "worker.h"
#include "write.h"

namespace qvj {

using namespace j2534;

namespace {

constexpr int64_t kNsPerMs = 1000000;

// Looks in every place a job of this entry can be: being sent, in the periodic slot, with the
// adapter, or queued. Window entries whose job is already done, such as cancelled ones, do not
// count.
bool isPending(const Channel& channel, uint32_t id) {
    if (channel.activeJob && channel.activeJob->periodicId == id) return true;
    if (channel.periodicJob && channel.periodicJob->periodicId == id) return true;
    for (size_t i = 0; i < channel.window.size(); ++i) {
        const auto& job = channel.window.at(i).job;
        if (job && !job->done && job->periodicId == id) return true;
    }
    for (size_t i = 0; i < channel.transmitQueue.size(); ++i)
        if (channel.transmitQueue.at(i)->periodicId == id) return true;
    return false;
}

// An `id` of 0 selects every periodic message. Jobs with a periodicId of 0 are not periodic and
// never match, so a cancellation leaves ordinary writes alone.
bool matchesId(uint32_t periodicId, uint32_t id) { return periodicId != 0 && (id == 0 || periodicId == id); }

// Marking the job done keeps confirmationArrived and abandonWindow from completing it a second
// time. Waking the threads that wait on the signal is left to the caller.
void cancelJob(Channel& channel, Job& job) {
    ++channel.counters.failedJobs;
    job.done = true;
    job.status = ERR_INVALID_MSG_ID;
}

bool cancelled(const TransmitWindow::Entry& e, uint32_t id) {
    if (e.source == TransmitWindow::Source::PeriodicEngine) return true;  // one periodic message at a time
    return e.job && !e.job->done && matchesId(e.job->periodicId, id);
}

// A cancelled frame the adapter holds is cleared there when nothing else is
// with it; otherwise it is left to go out, as clearing would take the others'
// frames too, and its confirmation is no longer waited for.
uint32_t clearCancelledFrames(Channel& channel, Device& device, uint32_t id, bool& cleared) {
    cleared = false;
    bool any = false;
    bool alone = true;
    for (size_t i = 0; i < channel.window.size(); ++i) {
        const TransmitWindow::Entry& e = channel.window.at(i);
        const bool mine = cancelled(e, id);
        any = any || mine;
        // Another raw frame counts only while its job is unfinished; clearing one whose job is
        // done harms nobody. Frames of the main engine always count.
        if (!mine && e.job && !e.job->done) alone = false;
        if (!mine && e.source != TransmitWindow::Source::Raw) alone = false;
    }
    if (!any || !alone) return STATUS_NOERROR;
    QvStatus s = provider().native.QV_ClearBufferEx(device.handle, kQvClearTransmit);
    if (s == kQvNotSupported) s = kQvOk;
    if (s != kQvOk) return failNative(s, "Cancel periodic transmission");
    cleared = true;
    return STATUS_NOERROR;
}

}  // namespace

// Up to a tenth of the interval late, the schedule keeps its grid; beyond that it restarts from
// the time of sending. With a 100 ms interval and a message due at 1000 ms, sending at 1010 gives
// 1100, sending at 1020 gives 1120.
int64_t nextPeriodicDue(int64_t dueNs, int64_t sentNs, int64_t intervalNs) {
    if (sentNs - dueNs <= intervalNs / 10) return dueNs + intervalNs;
    return sentNs + intervalNs;
}

void schedulePeriodic(Channel& channel, int64_t now) {
    for (auto& [id, entry] : channel.periodic) {
        if (now < entry->nextDue) continue;
        // At most one job per entry is under way. A full queue also costs the entry this period,
        // as the due time moves on below in either case.
        if (!isPending(channel, id) && !channel.transmitQueue.full()) {
            auto job = std::make_shared<Job>();
            job->message = entry->message;
            job->periodicId = id;
            (void)channel.transmitQueue.push(job);
        }
        // A period whose message is still pending is skipped, never made up.
        entry->lastDue = entry->nextDue;
        // After a long gap this gives one message, not a burst: due at 0 ms, looked at by 350 with
        // a 100 ms interval, the next is due at 450.
        entry->nextDue = nextPeriodicDue(entry->nextDue, now, int64_t(entry->intervalMs) * kNsPerMs);
    }
}

// Corrects the due time once the frame really went out, counting from `lastDue`, the period the
// job was made for. With a 100 ms interval, `lastDue` 1000 and `nextDue` 1100, a handover at 1030
// moves the next to 1130, while one at 1005 changes nothing. The due time is never moved earlier.
void periodicHandedOver(Channel& channel, uint32_t periodicId, int64_t now) {
    const auto found = channel.periodic.find(periodicId);
    // The entry may have been stopped while its frame was still on the way.
    if (found == channel.periodic.end()) return;
    PeriodicEntry& entry = *found->second;
    const int64_t next = nextPeriodicDue(entry.lastDue, now, int64_t(entry.intervalMs) * kNsPerMs);
    if (next > entry.nextDue) entry.nextDue = next;
}

// Cancels the jobs of one periodic message, or of all with `id` 0, but leaves the entries in
// `channel.periodic` to the caller. If the adapter refuses to clear, it returns before any job is
// touched. Channel lock held.
uint32_t cancelPeriodic(Channel& channel, Device& device, uint32_t id) {
    if (channel.isIsoTp()) {
        std::shared_ptr<Job>& slot = channel.periodicJob;
        if (slot && matchesId(slot->periodicId, id)) {
            bool cleared = false;
            // Clearing comes first because it can fail; slot and engine are still unchanged then.
            if (const uint32_t s = clearCancelledFrames(channel, device, id, cleared); s != STATUS_NOERROR) return s;
            if (cleared) abandonWindow(channel, ERR_TIMEOUT);
            channel.periodicEngine.abortCurrentTransmission(cleared);
            cancelJob(channel, *slot);
            channel.signal.notify_all();
            slot.reset();
        }
    } else {
        bool inWindow = false;
        for (size_t i = 0; i < channel.window.size(); ++i) inWindow = inWindow || cancelled(channel.window.at(i), id);
        const bool next = channel.activeJob && matchesId(channel.activeJob->periodicId, id);
        if (inWindow || next) {
            bool cleared = false;
            if (const uint32_t s = clearCancelledFrames(channel, device, id, cleared); s != STATUS_NOERROR) return s;
            // Jobs are cancelled before the window is abandoned, so abandonWindow finds them done
            // and does not complete them again. If nothing was cleared, the entries stay and their
            // confirmations merely take them out of the window.
            for (size_t i = 0; i < channel.window.size(); ++i)
                if (cancelled(channel.window.at(i), id)) cancelJob(channel, *channel.window.at(i).job);
            if (cleared) abandonWindow(channel, ERR_INVALID_MSG_ID);
            if (next) {
                cancelJob(channel, *channel.activeJob);
                channel.activeJob.reset();
            }
            channel.signal.notify_all();
        }
    }
    // Taking an element out brings the next one to index `i`, so `i` advances only past a job that
    // stays.
    for (size_t i = 0; i < channel.transmitQueue.size();) {
        if (matchesId(channel.transmitQueue.at(i)->periodicId, id)) (void)channel.transmitQueue.take(i);
        else ++i;
    }
    return STATUS_NOERROR;
}

uint32_t PassThruStartPeriodicMsg(uint32_t channelId, const PASSTHRU_MSG* pMsg, uint32_t* pMsgID,
                                  uint32_t timeInterval) {
    const uint32_t zero = 0;
    if (!anyDeviceOpen()) {
        if (pMsgID != nullptr) (void)platform::guardedWrite(pMsgID, &zero, sizeof zero);
        return failCall(ERR_INVALID_DEVICE_ID, "Call PassThruOpen first");
    }
    // The write runs only after both null tests. It checks that the output is writable and leaves
    // 0 there for every failure further down.
    if (pMsg == nullptr || pMsgID == nullptr || !platform::guardedWrite(pMsgID, &zero, sizeof zero))
        return failCall(ERR_NULL_PARAMETER, "Missing periodic message/output");
    const std::shared_ptr<Channel> channel = findChannel(channelId);
    if (!channel) return failCall(ERR_INVALID_CHANNEL_ID, "Unknown channel");
    const std::shared_ptr<Device> device = channel->device.lock();
    std::lock_guard held(channel->lock);
    if (const uint32_t s = checkChannelUsable(*channel, device.get()); s != STATUS_NOERROR) return s;
    if (channel->busOffPersistent)
        return failCall(ERR_TIMEOUT, "Bus recovery failed; reconnect the channel before writing");

    auto entry = std::make_shared<PeriodicEntry>();
    // The entry owns a copy of the message, so the caller may reuse its buffer after the call.
    if (!platform::guardedRead(&entry->message, pMsg, sizeof entry->message))
        return failCall(ERR_NULL_PARAMETER, "Missing periodic message/output");
    if (const uint32_t s = validateTransmitMessage(*channel, entry->message); s != STATUS_NOERROR) return s;
    if (channel->isIsoTp()) {
        // The payload is what follows the four identifier bytes and, with ISO15765_ADDR_TYPE, one
        // address byte: a DataSize of 11 leaves 7 bytes, or 6 with the address byte.
        const uint32_t prefix = (entry->message.TxFlags & ISO15765_ADDR_TYPE) ? 1 : 0;
        if (entry->message.DataSize - 4 - prefix > channel->mainEngine.singleFrameCapacity(entry->message))
            return failCall(ERR_INVALID_MSG, "Periodic ISO-TP messages must fit in a single frame");
    }
    if (timeInterval < kPeriodicMinMs || timeInterval > kPeriodicMaxMs)
        return failCall(ERR_INVALID_TIME_INTERVAL, "Periodic interval must be 5..65535 ms");
    if (channel->periodic.size() >= kPeriodicLimit)
        return failCall(ERR_EXCEEDED_LIMIT, "Periodic message limit reached");
    {
        // The provider lock is taken inside the channel lock, the same order as for filter IDs,
        // and held just for the allocation.
        Provider& p = provider();
        std::lock_guard providerLock(p.lock);
        entry->id = allocateId(p);
    }
    if (entry->id == 0) return failCall(ERR_EXCEEDED_LIMIT, "Message ID space exhausted");
    entry->intervalMs = timeInterval;
    // Due at once: the first message does not wait for an interval to pass.
    entry->nextDue = channelNowNs();
    channel->periodic.emplace(entry->id, entry);
    (void)platform::guardedWrite(pMsgID, &entry->id, sizeof entry->id);
    // The worker may be waiting for a deadline planned without this entry; the notification ends
    // that wait.
    channel->signal.notify_all();
    return STATUS_NOERROR;
}

uint32_t PassThruStopPeriodicMsg(uint32_t channelId, uint32_t msgId) {
    const std::shared_ptr<Channel> channel = findChannel(channelId);
    if (!channel) return failCall(ERR_INVALID_CHANNEL_ID, "Unknown channel");
    const std::shared_ptr<Device> device = channel->device.lock();
    std::lock_guard held(channel->lock);
    if (const uint32_t s = checkChannelUsable(*channel, device.get()); s != STATUS_NOERROR) return s;
    // Also keeps an ID of 0 from reaching cancelPeriodic, where it would cancel every periodic
    // message.
    if (channel->periodic.find(msgId) == channel->periodic.end())
        return failCall(ERR_INVALID_MSG_ID, "Unknown periodic message");
    // The entry is erased only after the cancellation succeeded. On failure it stays registered
    // and goes on being scheduled, and the caller can stop it again with the same ID.
    if (const uint32_t s = cancelPeriodic(*channel, *device, msgId); s != STATUS_NOERROR) return s;
    channel->periodic.erase(msgId);
    return STATUS_NOERROR;
}

}  // namespace qvj
