// The transmit half of the worker's pass, job completion and the bus-off policy.
#include "can/wire_time.h"
#include "device.h"
#include "failure.h"
#include "native_record.h"
#include "protocol.h"
#include "provider.h"
#include "sink.h"
#include "trace.h"
#include "worker.h"

namespace qvj {

using namespace j2534;

namespace {

constexpr QvStatus kBusOffBits = 0x80010;
constexpr const char* kEventConfirmationLost = "TX_CONFIRMATION_LOST";

// Moves queued jobs into the empty slots, keeping their order.
void fillSlots(Channel& channel) {
    if (channel.isIsoTp() && !channel.periodicJob) {
        for (size_t i = 0; i < channel.transmitQueue.size(); ++i) {
            if (channel.transmitQueue.at(i)->periodicId != 0) {
                channel.periodicJob = channel.transmitQueue.take(i);
                break;
            }
        }
    }
    if (channel.activeJob) return;
    for (size_t i = 0; i < channel.transmitQueue.size(); ++i) {
        if (channel.isIsoTp() && channel.transmitQueue.at(i)->periodicId != 0) continue;
        channel.activeJob = channel.transmitQueue.take(i);
        if (!channel.isIsoTp()) channel.inFlightSequence = channel.transmitSequence++;
        return;
    }
}

NativeCanRecord recordFor(const Channel& channel, uint32_t identifier, uint32_t txFlags, const uint8_t* payload,
                          uint32_t length, uint8_t sequence) {
    const FdBits bits = fdBits(channel.protocolId);
    const bool extended = txFlags & CAN_29BIT_ID;
    const bool fdf = channel.isFd() && (txFlags & bits.frame);
    const bool brs = fdf && (txFlags & bits.brs);
    return buildTransmitRecord(extended ? identifier & 0x1FFFFFFF : identifier & 0x7FF, extended, payload, length, fdf,
                               brs, sequence);
}

// Handles a failed QV_Write; true when the job or frame stays for another try.
enum class WriteOutcome { Retry, BusOff, Final };

WriteOutcome classifyWriteFailure(Channel& channel, Device& device, QvStatus s, uint32_t& mapped) {
    mapped = mapNativeStatus(s);
    if (mapped != ERR_BUFFER_FULL) noteNativeStatus(channel, device, "NATIVE_WRITE_ERROR", s);
    if (s & kBusOffBits) return WriteOutcome::BusOff;
    if (mapped == ERR_TIMEOUT || mapped == ERR_BUFFER_FULL) return WriteOutcome::Retry;
    if (mapped == ERR_DEVICE_NOT_CONNECTED) device.connectionLost.exchange(true);
    return WriteOutcome::Final;
}

// The frame is on its way: its confirmation is due when it has left the wire.
void markInFlight(Channel& channel, const NativeCanRecord& record, bool periodic, int64_t now) {
    ++channel.counters.nativeTxSubmissions;
    channel.inFlightStart = now;
    // From now, not the pass's start: the adapter took the frame only just now.
    const int64_t submitted = channelNowNs();
    const uint32_t control = record.control;
    const can::FrameShape shape{kDlcTable[control & kControlDlcMask], (control & kControlIde) != 0,
                                (control & kControlFdf) != 0, (control & kControlBrs) != 0};
    channel.inFlightDueNs = submitted + static_cast<int64_t>(can::frameWireNs(shape, channel.nominalBitRate,
                                                                        channel.dataBitRate));
    if (!periodic) channel.lastTrafficNs = now;
}

// A confirmation the adapter lost (its receive buffer overflowed, say) must not
// hold the one frame in flight for ever: after the same bound as an ISO-TP
// frame the adapter's transmit buffer is cleared and the job ends.
void expireRawInFlight(Channel& channel, Device& device, int64_t now) {
    const QvStatus c = provider().native.QV_ClearBufferEx(device.handle, kQvClearTransmit);
    if (c != kQvOk && c != kQvNotSupported) device.connectionLost.exchange(true);
    diagnostic::recordEvent(device.sink, kEventConfirmationLost, channel.id, channel.inFlightSequence,
                            static_cast<uint32_t>((now - channel.inFlightStart) / 1000000), nullptr);
    traceEvent(kEventConfirmationLost, channel.id, channel.inFlightSequence, 0);
    completeJob(channel, channel.activeJob, ERR_TIMEOUT, 0);
    channel.activeJob.reset();
}

bool transmitRaw(Channel& channel, Device& device, int64_t now) {
    const auto job = channel.activeJob;
    if (!job) return false;
    if (job->submitted) {
        if (now - channel.inFlightStart >= kInFlightLimitNs) expireRawInFlight(channel, device, now);
        return false;
    }
    const PASSTHRU_MSG& m = job->message;
    const NativeCanRecord record = recordFor(channel, readBigEndian32(m.Data), m.TxFlags, m.Data + 4,
                                             m.DataSize - 4, channel.inFlightSequence);
    const QvStatus s = provider().native.QV_Write(device.handle, &record, 0, 0);
    if (s == kQvOk) {
        markInFlight(channel, record, job->periodicId != 0, now);
        job->submitted = true;
        return true;
    }
    uint32_t mapped = 0;
    switch (classifyWriteFailure(channel, device, s, mapped)) {
        case WriteOutcome::BusOff: handleBusOff(channel, device, now); break;
        case WriteOutcome::Retry: break;
        case WriteOutcome::Final:
            completeJob(channel, channel.activeJob, mapped, 0);
            channel.activeJob.reset();
            break;
    }
    return false;
}

void startOnEngine(Channel& channel, IsoTpEngine& engine, std::shared_ptr<Job>& slot, uint32_t nowUs) {
    if (!slot || slot->submitted) return;
    const uint32_t r = engine.startTransmission(slot->message, nowUs);
    if (r == STATUS_NOERROR) {
        slot->submitted = true;
    } else if (r != ERR_BUFFER_FULL) {
        completeJob(channel, slot, r, 0);
        slot.reset();
    }
}

void finishFromEngine(Channel& channel, Device& device, IsoTpEngine& engine, std::shared_ptr<Job>& slot) {
    uint32_t status = 0;
    uint32_t timestamp = 0;
    if (!engine.takeResult(status, timestamp) || !slot) return;
    if (status == ERR_FAILED || status == ERR_TIMEOUT) {
        uint32_t clock = 0;
        if (provider().native.QV_GetTimestamp(device.handle, &clock) == kQvOk) queueGmEvent(channel, 4, clock);
    }
    completeJob(channel, slot, status, timestamp);
    slot.reset();
}

bool deadlinePassed(uint32_t deadline, uint32_t nowUs) { return static_cast<int32_t>(deadline - nowUs) < 0; }

bool transmitIsoTp(Channel& channel, Device& device, int64_t now) {
    const uint32_t nowUs = microsecondClock();
    startOnEngine(channel, channel.mainEngine, channel.activeJob, nowUs);
    if (channel.periodicJob && !channel.periodicJob->submitted) {
        channel.periodicEngine.params = channel.mainEngine.params;
        startOnEngine(channel, channel.periodicEngine, channel.periodicJob, nowUs);
    }
    channel.mainEngine.engineTick(nowUs);
    channel.periodicEngine.engineTick(nowUs);

    PASSTHRU_MSG message;
    while (channel.mainEngine.popReceived(message)) enqueueReceived(channel, message);
    if (channel.mainEngine.takeOverflow()) channel.receiveOverflow = true;

    finishFromEngine(channel, device, channel.mainEngine, channel.activeJob);
    finishFromEngine(channel, device, channel.periodicEngine, channel.periodicJob);

    bool busy = false;
    const bool periodicFirst = channel.periodicEngine.headFrame() != nullptr;
    IsoTpEngine& engine = periodicFirst ? channel.periodicEngine : channel.mainEngine;
    if (IsoTpFrame* frame = engine.headFrame()) {
        if (frame->flowControl && !channel.isoFrameInFlight && deadlinePassed(frame->deadline, nowUs)) {
            engine.dropHeadFrame(ERR_TIMEOUT, nowUs);
        } else if (!channel.isoFrameInFlight) {
            const NativeCanRecord record = recordFor(channel, frame->identifier, frame->txFlags, frame->data,
                                                     frame->length, channel.transmitSequence);
            const QvStatus s = provider().native.QV_Write(device.handle, &record, 0, 0);
            if (s == kQvOk) {
                markInFlight(channel, record, periodicFirst, now);
                channel.inFlightSequence = channel.transmitSequence++;
                channel.isoFrameInFlight = true;
                channel.inFlightFrameIsPeriodic = periodicFirst;
                frame->submitted = true;
                busy = true;
            } else {
                uint32_t mapped = 0;
                switch (classifyWriteFailure(channel, device, s, mapped)) {
                    case WriteOutcome::BusOff: handleBusOff(channel, device, now); break;
                    case WriteOutcome::Retry: break;
                    case WriteOutcome::Final: engine.dropHeadFrame(mapped, nowUs); break;
                }
            }
        }
    }

    if (channel.isoFrameInFlight) {
        IsoTpEngine& owner = channel.inFlightFrameIsPeriodic ? channel.periodicEngine : channel.mainEngine;
        const IsoTpFrame* head = owner.headFrame();
        const bool flowControlLate = head && head->flowControl && deadlinePassed(head->deadline, nowUs);
        if (flowControlLate || now - channel.inFlightStart >= kInFlightLimitNs) {
            const QvStatus c = provider().native.QV_ClearBufferEx(device.handle, kQvClearTransmit);
            if (c != kQvOk && c != kQvNotSupported) device.connectionLost.exchange(true);
            owner.dropHeadFrame(ERR_TIMEOUT, nowUs);
            channel.isoFrameInFlight = false;
            channel.inFlightFrameIsPeriodic = false;
        }
    }
    return busy;
}

PASSTHRU_MSG copyForApplication(const Channel& channel, const PASSTHRU_MSG& sent, uint32_t timestamp,
                                uint32_t baseStatus) {
    PASSTHRU_MSG copy = sent;
    copy.Timestamp = timestamp;
    copy.RxStatus = (sent.TxFlags & (ISO15765_ADDR_TYPE | CAN_29BIT_ID)) | baseStatus;
    const FdBits bits = fdBits(channel.protocolId);
    if (channel.isFd() && (sent.TxFlags & bits.frame)) copy.RxStatus |= sent.TxFlags & (bits.frame | bits.brs);
    copy.TxFlags = 0;
    return copy;
}

}  // namespace

bool transmitStep(Channel& channel, Device& device, int64_t now) {
    fillSlots(channel);
    return channel.isIsoTp() ? transmitIsoTp(channel, device, now) : transmitRaw(channel, device, now);
}

void completeJob(Channel& channel, std::shared_ptr<Job>& slot, uint32_t status, uint32_t timestamp) {
    Job& job = *slot;
    if (status != STATUS_NOERROR) ++channel.counters.failedJobs;
    else ++channel.counters.completedJobs;
    job.done = true;
    job.status = status;
    if (status == STATUS_NOERROR) {
        if (channel.isIsoTp()) {
            PASSTHRU_MSG done = copyForApplication(channel, job.message, timestamp, TX_MSG_TYPE | TX_DONE);
            done.DataSize = (job.message.TxFlags & ISO15765_ADDR_TYPE) ? 5 : 4;
            done.ExtraDataIndex = 0;
            enqueueReceived(channel, done);
        }
        if (channel.loopback == 1) {
            PASSTHRU_MSG loop = copyForApplication(channel, job.message, timestamp, TX_MSG_TYPE);
            loop.ExtraDataIndex = loop.DataSize;
            enqueueReceived(channel, loop);
        }
    }
    channel.signal.notify_all();
}

void failAllJobs(Channel& channel, uint32_t status) {
    channel.mainEngine.cancelTransmissions();
    channel.periodicEngine.cancelTransmissions();
    channel.isoFrameInFlight = false;
    channel.inFlightFrameIsPeriodic = false;
    if (channel.activeJob) {
        completeJob(channel, channel.activeJob, status, 0);
        channel.activeJob.reset();
    }
    if (channel.periodicJob) {
        completeJob(channel, channel.periodicJob, status, 0);
        channel.periodicJob.reset();
    }
    while (!channel.transmitQueue.empty()) {
        completeJob(channel, channel.transmitQueue.front(), status, 0);
        channel.transmitQueue.pop();
    }
}

void statusPoll(Channel& channel, Device& device, int64_t now) {
    uint8_t record[8] = {};
    const QvStatus s = provider().native.QV_GetStatus(device.handle, record);
    channel.nextStatusPoll = now + kStatusPollNs;
    if (s != kQvOk) noteNativeStatus(channel, device, "NATIVE_STATUS_ERROR", s);
    if ((s & kQvNotSupported) || mapNativeStatus(s) == ERR_DEVICE_NOT_CONNECTED) {
        device.connectionLost.exchange(true);
        return;
    }
    if (record[0] != 0) {
        if (channel.isGmFd() && channel.busEnabled && !channel.busErrorLatch) {
            uint32_t clock = 0;
            if (provider().native.QV_GetTimestamp(device.handle, &clock) != kQvOk) clock = 0;
            queueGmEvent(channel, 2, clock);
            channel.busErrorLatch = true;
        }
        if (channel.busEnabled && !channel.busOffPersistent &&
            (!channel.busOffRecoveryAttempted || now >= channel.recoveryHoldOff))
            handleBusOff(channel, device, now);
    } else {
        channel.busErrorLatch = false;
    }
}

void handleBusOff(Channel& channel, Device& device, int64_t now) {
    if (channel.busOffPersistent) return;
    if (channel.busOffRecoveryAttempted) {
        channel.busOffPersistent = true;
        failAllJobs(channel, ERR_TIMEOUT);
        traceEvent("BUSOFF_PERSISTENT", channel.id, 0, 0);
        channel.signal.notify_all();
        return;
    }
    channel.busOffRecoveryAttempted = true;
    const QvStatus s = provider().native.QV_RecoverBusOff(device.handle);
    traceEvent("BUSOFF_RECOVERY", channel.id, s, 0);
    failAllJobs(channel, s != kQvOk ? mapNativeStatus(s) : ERR_TIMEOUT);
    channel.mainEngine.resetReception(false);
    channel.periodicEngine.resetReception(false);
    if (s != kQvOk) {
        channel.busOffPersistent = true;
        if (mapNativeStatus(s) == ERR_DEVICE_NOT_CONNECTED) device.connectionLost.exchange(true);
    } else {
        channel.recoveryHoldOff = now + kBusOffHoldOffNs;
    }
    channel.signal.notify_all();
}

}  // namespace qvj
