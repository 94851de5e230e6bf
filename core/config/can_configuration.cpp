/*
 * Applies bit rates, termination and bus state to the adapter, and undoes them when a step fails.
 * The adapter's settings are saved first, the new ones written, and the timing read back and
 * compared; only then do the channel's own fields change. On failure the saved settings are
 * written back and read again. If they cannot be confirmed, the device is marked as lost, which
 * makes the channel's worker leave its loop.
 */
#include "can_configuration.h"

#include <cstdio>
#include <cstdlib>

#include "channel.h"
#include "device.h"
#include "failure.h"
#include "provider.h"
#include "sink.h"

namespace qvj {

using namespace j2534;

namespace {

// The adapter takes whole kbit/s in 16 bits: 500000 becomes 500, while 33333 is refused for its
// remainder of 333. The lower bound keeps out 0, which would pass the remainder test.
bool representable(uint32_t bitRate) { return bitRate >= 1000 && bitRate % 1000 == 0 && bitRate / 1000 <= 65535; }

struct Snapshot {
    NativeBitTiming timing{};
    uint32_t terminal = kTerminationOff;
    uint32_t mode = kCanModeOffBus;
};

// Stops at the first failing call and leaves the remaining fields at their defaults, so the
// snapshot may be used only when kQvOk is returned.
QvStatus readSnapshot(const NativeApi& api, QvHandle h, Snapshot& s) {
    s = Snapshot{};
    if (QvStatus st = api.QV_GetBitrate(h, &s.timing); st != kQvOk) return st;
    if (QvStatus st = api.QV_GetTerminalRegister(h, &s.terminal); st != kQvOk) return st;
    return api.QV_GetCanMode(h, &s.mode);
}

// Exact, unlike the check after an update: both sides are values the adapter itself reported, so
// no rounding lies between them.
bool sameTiming(const NativeBitTiming& a, const NativeBitTiming& b) {
    return a.nominalKbps == b.nominalKbps && a.dataKbps == b.dataKbps &&
           a.nominalSamplePercent == b.nominalSamplePercent && a.dataSamplePercent == b.dataSamplePercent;
}

// A sample point falls on a whole time quantum, so the adapter may not hit the requested
// percentage. For 80 written, 78 to 82 pass and 77 fails.
bool withinTwoPoints(uint8_t readBack, uint8_t written) { return std::abs(int(readBack) - int(written)) <= 2; }

}  // namespace

uint32_t applyCanConfiguration(Channel& channel, Device& device, uint32_t nominalBitRate, uint32_t dataBitRate,
                               bool termination, bool busEnabled, uint32_t nominalSamplePoint) {
    // Refused before the adapter is touched, so there is nothing to undo. The data rate is checked
    // on channels without FD too, so callers must pass a valid one there as well.
    if (!representable(nominalBitRate) || !representable(dataBitRate))
        return failCall(ERR_INVALID_BAUDRATE, "Bit rate cannot be represented by QVAPI");

    // The binding stays loaded while a device is open, so no provider lock is needed to use it.
    const NativeApi& api = provider().native;
    const QvHandle h = device.handle;
    Snapshot old;
    // Without the old settings there would be no way back, so nothing is written unless they were
    // read.
    if (const QvStatus s = readSnapshot(api, h, old); s != kQvOk) return failNative(s, "Read configuration before update");

    // Configured sample points apply to FD channels only and then override the caller's
    // nominalSamplePoint; otherwise the data phase uses 80 percent.
    const bool fromConfig = channel.isFd() && device.samplePointsSet;
    const uint32_t nominalSample = fromConfig ? device.nominalSamplePoint : nominalSamplePoint;
    const uint32_t dataSample = fromConfig ? device.dataSamplePoint : 80;
    const char* source = fromConfig ? "Config" : "default_or_J2534";

    NativeBitTiming wanted{};
    wanted.nominalKbps = static_cast<uint16_t>(nominalBitRate / 1000);
    wanted.dataKbps = static_cast<uint16_t>(dataBitRate / 1000);
    wanted.nominalSamplePercent = static_cast<uint8_t>(nominalSample);
    wanted.dataSamplePercent = static_cast<uint8_t>(dataSample);

    // Each call runs only if the one before succeeded, so the first error is kept. The mode comes
    // last, so a bus being switched on starts with the new timing and termination.
    QvStatus failure = api.QV_SetBitrate(h, &wanted);
    if (failure == kQvOk) failure = api.QV_SetTerminalRegister(h, termination ? kTerminationOn : kTerminationOff);
    if (failure == kQvOk) failure = api.QV_SetCanMode(h, busEnabled ? kCanModeRun : kCanModeOffBus);

    NativeBitTiming readBack{};
    bool readBackValid = false;
    if (failure == kQvOk) {
        failure = api.QV_GetBitrate(h, &readBack);
        readBackValid = failure == kQvOk;
        // Rates must match exactly, sample points within two. A mismatch is turned into a failure
        // status and so takes the same rollback path as a failed call.
        if (readBackValid && (readBack.nominalKbps != wanted.nominalKbps || readBack.dataKbps != wanted.dataKbps ||
                              !withinTwoPoints(readBack.nominalSamplePercent, wanted.nominalSamplePercent) ||
                              !withinTwoPoints(readBack.dataSamplePercent, wanted.dataSamplePercent)))
            failure = kReadBackMismatch;
    }

    if (failure == kQvOk) {
        channel.termination = termination ? 1 : 0;
        channel.nominalBitRate = nominalBitRate;
        channel.dataBitRate = dataBitRate;
        channel.busEnabled = busEnabled;
        // Without FD the value the adapter reports is stored; with FD it is the caller's argument,
        // even where configured points were used.
        channel.nominalSamplePoint = channel.isFd() ? nominalSamplePoint : readBack.nominalSamplePercent;
        // A new configuration ends an earlier bus-off state: PassThruWriteMsgs and periodic
        // scheduling refuse to work while busOffPersistent is set.
        channel.busOffRecoveryAttempted = false;
        channel.busOffPersistent = false;
        channel.recoveryHoldOff = 0;
        char detail[192];
        std::snprintf(detail, sizeof detail,
                      "nominal_sample=%u data_sample=%u can_enabled=%u sample_source=%s requested_nominal=%lu "
                      "requested_data=%lu",
                      readBack.nominalSamplePercent, readBack.dataSamplePercent, busEnabled ? 1u : 0u, source,
                      static_cast<unsigned long>(nominalSample), static_cast<unsigned long>(dataSample));
        diagnostic::recordEvent(device.sink, "CONFIG_APPLIED", nominalBitRate, dataBitRate, termination ? 1 : 0,
                                detail);
        return STATUS_NOERROR;
    }

    char detail[224];
    // After a mismatch the event shows the values that were refused; if the timing was not read,
    // they appear as 0 with readback_valid=0.
    std::snprintf(detail, sizeof detail,
                  "sample_source=%s requested_nominal=%lu requested_data=%lu readback_valid=%u actual_nominal=%u "
                  "actual_data=%u native_status=%lu",
                  source, static_cast<unsigned long>(nominalSample), static_cast<unsigned long>(dataSample),
                  readBackValid ? 1u : 0u, readBackValid ? readBack.nominalSamplePercent : 0u,
                  readBackValid ? readBack.dataSamplePercent : 0u, static_cast<unsigned long>(failure));
    diagnostic::recordEvent(device.sink, "CONFIG_REJECTED", nominalBitRate, dataBitRate, termination ? 1 : 0, detail);

    // Restore everything, whatever each call answers, then prove it took.
    const QvStatus r1 = api.QV_SetBitrate(h, &old.timing);
    const QvStatus r2 = api.QV_SetTerminalRegister(h, old.terminal);
    const QvStatus r3 = api.QV_SetCanMode(h, old.mode);
    Snapshot now;
    // The adapter is read again only if all three writes succeeded, and timing, termination and
    // mode must all equal the saved ones.
    const bool restored = r1 == kQvOk && r2 == kQvOk && r3 == kQvOk && readSnapshot(api, h, now) == kQvOk &&
                          sameTiming(now.timing, old.timing) && now.terminal == old.terminal && now.mode == old.mode;
    // The channel's fields were not changed on this path, so they need no rollback, and the caller
    // gets the original failure.
    if (restored) return failNative(failure, "Apply CAN configuration");
    // The adapter's settings are now unknown. The flag ends the worker's loop, which then fails
    // the channel's jobs with ERR_DEVICE_NOT_CONNECTED.
    device.connectionLost.exchange(true);
    return failCall(ERR_DEVICE_NOT_CONNECTED, "Configuration rollback failed; close and reopen");
}

}  // namespace qvj
