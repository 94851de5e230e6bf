// The worker: the only code that reads from and writes to the adapter for its
// channel. Each pass reads up to 128 records, schedules, transmits, polls the
// status; a pass that handed nothing to the adapter waits on the channel
// signal at the bus's pace while something is due, at most 1 ms otherwise.
#include "worker.h"

#include <cstdio>
#include <cstring>

#include "api_scope.h"
#include "device.h"
#include "failure.h"
#include "native_record.h"
#include "pace.h"
#include "platform.h"
#include "protocol.h"
#include "provider.h"
#include "raw_filters.h"
#include "sink.h"

namespace qvj {

using namespace j2534;

namespace {

void healthReport(Channel& channel, Device& device, int64_t now) {
    char text[256] = {};
    std::snprintf(text, sizeof text,
                  "native_rx_records=%llu native_tx_submissions=%llu completed_jobs=%llu failed_jobs=%llu "
                  "rx_queue=%zu tx_queue=%zu overflow=%u lost=%u",
                  static_cast<unsigned long long>(channel.counters.nativeRxRecords),
                  static_cast<unsigned long long>(channel.counters.nativeTxSubmissions),
                  static_cast<unsigned long long>(channel.counters.completedJobs),
                  static_cast<unsigned long long>(channel.counters.failedJobs), channel.receiveQueue.size(),
                  channel.transmitQueue.size(), channel.receiveOverflow ? 1u : 0u,
                  device.connectionLost ? 1u : 0u);
    diagnostic::recordEvent(device.sink, "CHANNEL_HEALTH", channel.id, channel.protocolId, channel.lastNativeStatus,
                            text);
    channel.nextHealthReport = now + kHealthReportNs;
}

bool mustLeave(const Channel& channel, const Device* device) {
    return channel.stopRequested || device == nullptr || device->connectionLost || device->closing;
}

// When a peer may go on: at once after a frame the application sent was
// confirmed (periodic ones aside), a frame time after one it sent us.
void noteTraffic(Channel& channel, const NativeCanRecord& record, int64_t now) {
    if (!(record.header & kRecordConfirmation)) {
        channel.lastReceivedNs = now;
        channel.lastReceivedWireNs = frameWireNs(channel, record);
    } else if (confirmsTraffic(channel, recordSequence(record))) channel.lastTrafficNs = now;
}

// Returns how many records it read.
uint32_t readNative(Channel& channel, Device& device, const NativeApi& api) {
    int64_t now = 0;  // read once a record came: an idle pass reads no clock here
    uint32_t i = 0;
    for (; i < kNativeReadBatch; ++i) {
        NativeCanRecord record{};
        const QvStatus s = api.QV_Read(device.handle, &record);
        if (s == kQvNothingToRead) break;
        if (s != kQvOk) {
            noteNativeStatus(channel, device, "NATIVE_READ_ERROR", s);
            if (mapNativeStatus(s) == ERR_DEVICE_NOT_CONNECTED) device.connectionLost.exchange(true);
            else channel.receiveOverflow = true;
            break;
        }
        ++channel.counters.nativeRxRecords;
        if (now == 0) now = channelNowNs();
        noteTraffic(channel, record, now);
        receiveRecord(channel, device, record);
    }
    return i;
}

void loop(Channel& channel, Device* device, std::unique_lock<std::mutex>& held) {
    const NativeApi& api = provider().native;
    while (!mustLeave(channel, device)) {
        const uint32_t read = channel.busEnabled ? readNative(channel, *device, api) : 0;
        const int64_t now = channelNowNs();
        channel.window.afterRead(now);
        if (channel.busEnabled && !channel.busOffPersistent && now >= channel.recoveryHoldOff)
            schedulePeriodic(channel, now);
        const bool sent = transmitStep(channel, *device, now);
        if (now >= channel.nextStatusPoll) statusPoll(channel, *device, now);
        if (now >= channel.nextHealthReport) healthReport(channel, *device, now);
        if (device->connectionLost) break;
        // A pass that left records unread only yields, as does one whose frames
        // an adapter confirmed at once (looked for right after handing them
        // over). Otherwise the adapter holds what it may (the window is full or
        // nothing waits) and the worker knows what comes next: confirmations
        // making room, a peer's next frame, a separation time or timer running
        // out. It comes back then, not once per frame, and sleeps meanwhile: a
        // thread that only yields may wait a time slice for the processor when
        // other programs keep it busy.
        if (read == kNativeReadBatch || (sent && channel.busEnabled && readNative(channel, *device, api) > 0)) {
            yieldPass(held);
        } else {
            const int64_t later = channelNowNs();
            waitForNextPass(channel, held, planNextPass(channel, later), later);
        }
    }
}

}  // namespace

void noteNativeStatus(Channel& channel, Device& device, const char* event, uint32_t status) {
    if (status == channel.lastNativeStatus) return;
    diagnostic::recordEvent(device.sink, event, channel.id, status, 0, nullptr);
    channel.lastNativeStatus = status;
}

void receiveRecord(Channel& channel, Device& device, const NativeCanRecord& record) {
    (void)device;
    if ((record.header & kRecordTypeMask) != kRecordTypeCan || record.length < 8) return;

    if (record.header & kRecordConfirmation) {
        confirmationArrived(channel, recordSequence(record), record.timestamp);
        return;
    }

    if (!channel.busEnabled) return;
    const uint32_t control = record.control;
    const bool fdf = control & kControlFdf;
    const bool extended = control & kControlIde;
    if ((control & kControlIgnored) || (fdf && !channel.isFd())) return;
    if (!(channel.connectFlags & CAN_ID_BOTH) && extended != bool(channel.connectFlags & CAN_29BIT_ID)) return;
    const uint32_t length = kDlcTable[control & kControlDlcMask];
    if (record.length < length + 8) {
        channel.receiveOverflow = true;
        return;
    }

    PASSTHRU_MSG m{};
    m.ProtocolID = channel.protocolId;
    m.RxStatus = extended ? CAN_29BIT_ID : 0;
    if (fdf && channel.isFd()) {
        const FdBits bits = fdBits(channel.protocolId);
        m.RxStatus |= bits.frame;
        if (control & kControlBrs) m.RxStatus |= bits.brs;
        if (control & kControlEsi) m.RxStatus |= bits.esi;
    }
    m.Timestamp = record.timestamp;
    m.DataSize = m.ExtraDataIndex = length + 4;
    writeBigEndian32(m.Data, identifierFromWord(record.identifier, extended));
    std::memcpy(m.Data + 4, record.data, length);

    if (channel.isIsoTp()) {
        channel.mainEngine.receiveFrame(m, record.timestamp, microsecondClock());
    } else if (rawFilterAccepts(channel.filters, m)) {
        enqueueReceived(channel, m);
    }
}

void runWorker(std::shared_ptr<Channel> channel) {
    ApiScope scope("worker", channel->id);
    const platform::PreciseWaits precise;
    const std::shared_ptr<Device> device = channel->device.lock();
    std::unique_lock held(channel->lock);
    try {
        loop(*channel, device.get(), held);
        failAllJobs(*channel, device && device->connectionLost ? ERR_DEVICE_NOT_CONNECTED : ERR_INVALID_CHANNEL_ID);
        channel->signal.notify_all();
    } catch (...) {
        if (!held.owns_lock()) held.lock();
        if (device) {
            diagnostic::recordEvent(device->sink, "WORKER_EXCEPTION", channel->id, 0, 0, nullptr);
            device->connectionLost.exchange(true);
        }
        try {
            failAllJobs(*channel, ERR_FAILED);
        } catch (...) {
        }
        channel->signal.notify_all();
    }
}

}  // namespace qvj
