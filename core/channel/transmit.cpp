// The transmit half of the worker's pass, job completion and the bus-off policy.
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

// Moves queued jobs into the empty slots, keeping their order. A raw
// channel's periodic messages go ahead of queued application messages: they
// wait behind the frames the adapter holds at most, not behind a full queue,
// so none is late by more than the window's wire time or skipped for it.
void fillSlots(Channel& channel) {
    const auto firstPeriodic = [&]() -> size_t {
        for (size_t i = 0; i < channel.transmitQueue.size(); ++i)
            if (channel.transmitQueue.at(i)->periodicId != 0) return i;
        return channel.transmitQueue.size();
    };
    if (channel.isIsoTp() && !channel.periodicJob) {
        if (const size_t i = firstPeriodic(); i < channel.transmitQueue.size())
            channel.periodicJob = channel.transmitQueue.take(i);
    }
    if (channel.activeJob || channel.transmitQueue.empty()) return;
    if (!channel.isIsoTp()) {
        const size_t i = firstPeriodic();
        channel.activeJob = channel.transmitQueue.take(i < channel.transmitQueue.size() ? i : 0);
        return;
    }
    for (size_t i = 0; i < channel.transmitQueue.size(); ++i) {
        if (channel.transmitQueue.at(i)->periodicId != 0) continue;
        channel.activeJob = channel.transmitQueue.take(i);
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

enum class WriteOutcome { Sent, Retry, BusOff, Final };

// Hands one frame to the adapter. Sent: the window holds it, with its
// predicted end on the wire in `endNs`. Retry: it stays for a later pass (a
// full adapter buffer also holds back the frames after it). Final: it failed
// with the status in `mapped`.
WriteOutcome handToAdapter(Channel& channel, Device& device, const NativeCanRecord& record,
                           TransmitWindow::Entry entry, int64_t& endNs, uint32_t& mapped) {
    const QvStatus s = provider().native.QV_Write(device.handle, &record, 0, 0);
    // After the call: the adapter took the frame only just now.
    const int64_t now = channelNowNs();
    entry.wireNs = frameWireNs(channel, record);
    if (s == kQvOk) {
        ++channel.counters.nativeTxSubmissions;
        entry.sequence = channel.transmitSequence++;
        if (!entry.periodic) channel.lastTrafficNs = now;
        endNs = channel.window.add(std::move(entry), now);
        return WriteOutcome::Sent;
    }
    mapped = mapNativeStatus(s);
    if (mapped != ERR_BUFFER_FULL) noteNativeStatus(channel, device, "NATIVE_WRITE_ERROR", s);
    if (s & kBusOffBits) return WriteOutcome::BusOff;
    if (mapped == ERR_BUFFER_FULL) {
        channel.window.adapterFull(now, now + entry.wireNs);
        return WriteOutcome::Retry;
    }
    if (mapped == ERR_TIMEOUT) return WriteOutcome::Retry;
    if (mapped == ERR_DEVICE_NOT_CONNECTED) device.connectionLost.exchange(true);
    return WriteOutcome::Final;
}

// Raw jobs go to the adapter in queue order while the window has room.
bool transmitRaw(Channel& channel, Device& device, int64_t now) {
    bool sent = false;
    for (;;) {
        fillSlots(channel);
        const std::shared_ptr<Job> job = channel.activeJob;
        if (!job || !channel.window.hasRoom(now)) break;
        const PASSTHRU_MSG& m = job->message;
        const NativeCanRecord record = recordFor(channel, readBigEndian32(m.Data), m.TxFlags, m.Data + 4,
                                                 m.DataSize - 4, channel.transmitSequence);
        TransmitWindow::Entry entry;
        entry.source = TransmitWindow::Source::Raw;
        entry.periodic = job->periodicId != 0;
        entry.job = job;
        int64_t endNs = 0;
        uint32_t mapped = 0;
        switch (handToAdapter(channel, device, record, std::move(entry), endNs, mapped)) {
            case WriteOutcome::Sent:
                job->submitted = true;
                if (job->periodicId != 0) periodicHandedOver(channel, job->periodicId, channelNowNs());
                channel.activeJob.reset();
                sent = true;
                continue;
            case WriteOutcome::Retry: break;
            case WriteOutcome::BusOff: handleBusOff(channel, device, now); break;
            case WriteOutcome::Final:
                completeJob(channel, channel.activeJob, mapped, 0);
                channel.activeJob.reset();
                continue;
        }
        break;
    }
    channel.window.holdBack(channel.activeJob != nullptr);
    giveUpStuckFrames(channel, device, now);
    return sent;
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

// Whether a main engine frame handed now ends when predicted. The window's
// predictions know only our own frames: a periodic frame or a flow control may
// have been handed while a peer's frame was on the wire (the ECU's flow
// control, read only once it has ended) and started after it. A frame queued
// behind one of those ends later than predicted by as much, and STmin counted
// from the prediction would let the next consecutive frame go early.
bool predictedEndHolds(const TransmitWindow& window) {
    for (size_t i = 0; i < window.size(); ++i) {
        const TransmitWindow::Entry& e = window.at(i);
        if (e.source != TransmitWindow::Source::MainEngine || e.flowControl) return false;
    }
    return true;
}

// Frames of the engines go to the adapter while the window has room: the
// periodic engine's first. A consecutive frame is made as soon as the one
// before it is with the adapter and its separation time allows, so a block
// goes out back to back when STmin is 0.
bool sendEngineFrames(Channel& channel, Device& device, int64_t now) {
    bool sent = false;
    channel.window.holdBack(false);
    for (;;) {
        const uint32_t nowUs = microsecondClock();
        IsoTpEngine* engine = channel.periodicEngine.nextFrame() ? &channel.periodicEngine
                              : channel.mainEngine.nextFrame()  ? &channel.mainEngine
                                                                : nullptr;
        if (!engine) break;
        IsoTpFrame* frame = engine->nextFrame();
        if (frame->flowControl && deadlinePassed(frame->deadline, nowUs)) {
            engine->dropNextFrame(ERR_TIMEOUT, nowUs);
            continue;
        }
        if (!channel.window.hasRoom(now)) {
            channel.window.holdBack(true);
            break;
        }
        const bool periodic = engine == &channel.periodicEngine;
        const NativeCanRecord record = recordFor(channel, frame->identifier, frame->txFlags, frame->data,
                                                 frame->length, channel.transmitSequence);
        TransmitWindow::Entry entry;
        entry.source = periodic ? TransmitWindow::Source::PeriodicEngine : TransmitWindow::Source::MainEngine;
        entry.periodic = periodic;
        entry.flowControl = frame->flowControl;
        const bool endKnown = periodic || predictedEndHolds(channel.window);
        int64_t endNs = 0;
        uint32_t mapped = 0;
        switch (handToAdapter(channel, device, record, std::move(entry), endNs, mapped)) {
            case WriteOutcome::Sent:
                engine->frameSubmitted(static_cast<uint32_t>(endNs / 1000), endKnown);
                engine->engineTick(microsecondClock());
                sent = true;
                if (periodic && channel.periodicJob && channel.periodicJob->periodicId != 0)
                    periodicHandedOver(channel, channel.periodicJob->periodicId, channelNowNs());
                continue;
            case WriteOutcome::Retry: break;
            case WriteOutcome::BusOff: handleBusOff(channel, device, now); break;
            case WriteOutcome::Final: engine->dropNextFrame(mapped, nowUs); continue;
        }
        break;
    }
    return sent;
}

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

    const bool sent = sendEngineFrames(channel, device, now);
    giveUpStuckFrames(channel, device, now);
    return sent;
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
    if (channel.isIsoTp()) {
        fillSlots(channel);
        return transmitIsoTp(channel, device, now);
    }
    return transmitRaw(channel, device, now);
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
    // The oldest first: what the adapter holds was written before the rest.
    while (!channel.window.empty()) {
        TransmitWindow::Entry e = channel.window.takeFront();
        if (e.job && !e.job->done) completeJob(channel, e.job, status, 0);
    }
    channel.window.clear();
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
