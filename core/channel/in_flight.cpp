// Frames with the adapter: their confirmations, the give-up of one the adapter
// never confirms, and what a cleared adapter means for them.
#include "can/wire_time.h"
#include "device.h"
#include "failure.h"
#include "native_record.h"
#include "provider.h"
#include "sink.h"
#include "trace.h"
#include "worker.h"

namespace qvj {

using namespace j2534;

namespace {

constexpr const char* kEventConfirmationLost = "TX_CONFIRMATION_LOST";

IsoTpEngine& engineOf(Channel& channel, TransmitWindow::Source source) {
    return source == TransmitWindow::Source::PeriodicEngine ? channel.periodicEngine : channel.mainEngine;
}

uint32_t toMicroseconds(int64_t ns) { return static_cast<uint32_t>(ns / 1000); }

// The last frame of the main engine's transmission still with the adapter
// decides when its next consecutive frame may follow.
void keepSeparation(Channel& channel, int64_t confirmedEndNs) {
    int64_t last = confirmedEndNs;
    for (size_t i = 0; i < channel.window.size(); ++i) {
        const TransmitWindow::Entry& e = channel.window.at(i);
        if (e.source == TransmitWindow::Source::MainEngine && !e.flowControl) last = e.endNs;
    }
    channel.mainEngine.holdSeparation(toMicroseconds(last));
}

}  // namespace

int64_t frameWireNs(const Channel& channel, const NativeCanRecord& record) {
    const uint32_t control = record.control;
    const can::FrameShape shape{kDlcTable[control & kControlDlcMask], (control & kControlIde) != 0,
                                (control & kControlFdf) != 0, (control & kControlBrs) != 0};
    return static_cast<int64_t>(can::frameWireNs(shape, channel.nominalBitRate, channel.dataBitRate));
}

bool confirmsTraffic(const Channel& channel, uint8_t sequence) {
    const size_t k = channel.window.find(sequence);
    return k < channel.window.size() && !channel.window.at(k).periodic;
}

void confirmationArrived(Channel& channel, uint8_t sequence, uint32_t timestamp) {
    const size_t k = channel.window.find(sequence);
    if (k == channel.window.size()) return;  // not ours, or given up already
    const uint32_t nowUs = microsecondClock();
    bool mainData = false;
    int64_t endNs = 0;
    // Frames handed over before it left the wire before it: their own
    // confirmations were lost (a cleared or overflowing receive buffer). Their
    // time stamps follow from the wire times between.
    for (size_t i = 0; i <= k; ++i) {
        const int64_t before = channel.window.at(k - i).endNs - channel.window.front().endNs;
        const uint32_t stamp = timestamp - toMicroseconds(before);
        TransmitWindow::Entry e = channel.window.confirmFront(stamp, endNs);
        channel.busOffRecoveryAttempted = false;
        if (e.source == TransmitWindow::Source::Raw) {
            if (e.job && !e.job->done) completeJob(channel, e.job, STATUS_NOERROR, stamp);
        } else {
            engineOf(channel, e.source).frameConfirmed(stamp, nowUs);
            mainData = mainData || (e.source == TransmitWindow::Source::MainEngine && !e.flowControl);
        }
    }
    if (mainData) keepSeparation(channel, endNs);
}

void abandonWindow(Channel& channel, uint32_t status) {
    const uint32_t nowUs = microsecondClock();
    while (!channel.window.empty()) {
        TransmitWindow::Entry e = channel.window.takeFront();
        if (e.source == TransmitWindow::Source::Raw) {
            if (e.job && !e.job->done) completeJob(channel, e.job, status, 0);
        } else {
            engineOf(channel, e.source).dropHeadFrame(status, nowUs);
        }
    }
    channel.window.clear();
}

// A frame the adapter does not confirm within the bound (its confirmation got
// lost with nothing confirmed after it, or the bus takes nothing), or a flow
// control still with the adapter past its deadline: the adapter's transmit
// buffer is cleared, and with it go the frames behind, which no confirmation
// can be trusted to follow any more.
void giveUpStuckFrames(Channel& channel, Device& device, int64_t now) {
    if (channel.window.empty()) return;
    const TransmitWindow::Entry& front = channel.window.front();
    bool stuck = now - front.submittedNs >= kInFlightLimitNs;
    if (!stuck && front.flowControl) {
        const IsoTpFrame* head = engineOf(channel, front.source).headFrame();
        stuck = head && head->flowControl && static_cast<int32_t>(head->deadline - microsecondClock()) < 0;
    }
    if (!stuck) return;
    const QvStatus c = provider().native.QV_ClearBufferEx(device.handle, kQvClearTransmit);
    if (c != kQvOk && c != kQvNotSupported) device.connectionLost.exchange(true);
    const uint32_t waitedMs = static_cast<uint32_t>((now - front.submittedNs) / 1000000);
    diagnostic::recordEvent(device.sink, kEventConfirmationLost, channel.id, front.sequence, waitedMs, nullptr);
    traceEvent(kEventConfirmationLost, channel.id, front.sequence, 0);
    abandonWindow(channel, ERR_TIMEOUT);
}

}  // namespace qvj
