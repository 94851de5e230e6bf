// The one envelope every export runs in: scope, the open-device check, the
// body, and the conversion of anything thrown into a status and detail text.
#pragma once

#include <cstdint>
#include <new>

#include "api_scope.h"
#include "failure.h"
#include "j2534/j2534.h"
#include "provider.h"

namespace qvj {

// Wraps each export body in the same steps, with the differences between exports held as data in a
// constant frame. runExport first turns away ids inherited over fork(), then sets the scope if the
// frame asks for it, checks for an open device and calls the body. The body's status is returned
// unchanged. An exception becomes one of the frame's two status and text pairs, one for
// std::bad_alloc and one for the rest.
struct ExportFrame {
    const char* name;
    bool holdsScope;        // ReadMsgs/WriteMsgs keep their hot path free of scope work
    bool needsOpenDevice;   // "Call PassThruOpen first" while no device is open
    uint32_t outOfMemoryStatus;
    const char* outOfMemoryText;
    uint32_t failedStatus;
    const char* failedText;
};

inline constexpr const char* kTextOpenFirst = "Call PassThruOpen first";
inline constexpr const char* kTextMemory = "Memory limit exceeded";
// A child after fork() calling on what its parent opened.
inline constexpr const char* kTextDeviceOfParent = "Device was opened before fork(); it belongs to the parent process";
// Detail texts are cut at 79 characters, so new ones must stay within that; this one has 69.
inline constexpr const char* kTextChannelOfParent = "Channel was connected before fork(); it belongs to the parent process";

template <typename Body>
uint32_t runExport(const ExportFrame& frame, uint32_t id, Body&& body) noexcept {
    try {
        keepCoreResident();
        // This comes before the open-device check, so a child process using its parent's id is
        // told about the fork and not to call PassThruOpen.
        if (const Inherited kind = inheritedFromParent(id); kind != Inherited::No) {
            return kind == Inherited::Device
                       ? failScoped(frame.name, id, j2534::ERR_INVALID_DEVICE_ID, kTextDeviceOfParent)
                       : failScoped(frame.name, id, j2534::ERR_INVALID_CHANNEL_ID, kTextChannelOfParent);
        }
        if (frame.holdsScope) {
            // The scope must outlive the body, because failCall records its ERROR event only while
            // a scope name is set.
            ApiScope scope(frame.name, id);
            if (frame.needsOpenDevice && !anyDeviceOpen())
                return failCall(j2534::ERR_INVALID_DEVICE_ID, kTextOpenFirst);
            return body();
        }
        // No scope exists on this path, so the failure needs failScoped, which sets one for the
        // report alone.
        if (frame.needsOpenDevice && !anyDeviceOpen())
            return failScoped(frame.name, id, j2534::ERR_INVALID_DEVICE_ID, kTextOpenFirst);
        // The body runs without a scope from here. A plain failCall inside it stores the text and
        // traces, but records no event unless a scope is set further in.
        return body();
    } catch (const std::bad_alloc&) {
        // Unwinding has already destroyed any scope from the try block, so failScoped sets a new
        // one from the frame's name.
        return failScoped(frame.name, id, frame.outOfMemoryStatus, frame.outOfMemoryText);
    } catch (...) {
        // Reporting can throw as well, and an exception leaving a noexcept function ends the
        // process. The inner catch gives up the report and returns the bare status.
        try {
            return failScoped(frame.name, id, frame.failedStatus, frame.failedText);
        } catch (...) {
            return frame.failedStatus;
        }
    }
}

// Frames of the fourteen exports (PassThruGetLastError needs none).
namespace frames {
using namespace j2534;
inline constexpr ExportFrame kOpen{"PassThruOpen", true, false, ERR_EXCEEDED_LIMIT, kTextMemory, ERR_FAILED, "Open failed"};
inline constexpr ExportFrame kClose{"PassThruClose", true, true, ERR_FAILED, "Close failed", ERR_FAILED, "Close failed"};
inline constexpr ExportFrame kConnect{"PassThruConnect", true, false, ERR_EXCEEDED_LIMIT, kTextMemory, ERR_FAILED, "Connect failed"};
inline constexpr ExportFrame kDisconnect{"PassThruDisconnect", true, true, ERR_FAILED, "Disconnect failed", ERR_FAILED, "Disconnect failed"};
inline constexpr ExportFrame kReadMsgs{"PassThruReadMsgs", false, false, ERR_EXCEEDED_LIMIT, kTextMemory, ERR_FAILED, "Internal API failure"};
inline constexpr ExportFrame kWriteMsgs{"PassThruWriteMsgs", false, false, ERR_EXCEEDED_LIMIT, kTextMemory, ERR_FAILED, "Internal API failure"};
// Both failure pairs are the same here, so the caller sees ERR_EXCEEDED_LIMIT whatever the body
// threw.
inline constexpr ExportFrame kStartPeriodic{"PassThruStartPeriodicMsg", true, true, ERR_EXCEEDED_LIMIT, "Cannot create a periodic message", ERR_EXCEEDED_LIMIT, "Cannot create a periodic message"};
inline constexpr ExportFrame kStopPeriodic{"PassThruStopPeriodicMsg", true, true, ERR_FAILED, "Stop periodic message failed", ERR_FAILED, "Stop periodic message failed"};
inline constexpr ExportFrame kStartFilter{"PassThruStartMsgFilter", true, false, ERR_EXCEEDED_LIMIT, "Cannot create a filter", ERR_EXCEEDED_LIMIT, "Cannot create a filter"};
inline constexpr ExportFrame kStopFilter{"PassThruStopMsgFilter", true, true, ERR_FAILED, "Stop filter failed", ERR_FAILED, "Stop filter failed"};
// needsOpenDevice is false, so with no device open the body's own lookup answers "Unknown device"
// instead of the "Call PassThruOpen first" text.
inline constexpr ExportFrame kSetProgrammingVoltage{"PassThruSetProgrammingVoltage", true, false, ERR_EXCEEDED_LIMIT, kTextMemory, ERR_FAILED, "Internal API failure"};
// The open-device check runs before the body's null check: with no device open, null buffers give
// ERR_INVALID_DEVICE_ID, not ERR_NULL_PARAMETER.
inline constexpr ExportFrame kReadVersion{"PassThruReadVersion", true, true, ERR_FAILED, "Read version failed", ERR_FAILED, "Read version failed"};
inline constexpr ExportFrame kIoctl{"PassThruIoctl", true, true, ERR_EXCEEDED_LIMIT, kTextMemory, ERR_FAILED, "IOCTL failed"};
}  // namespace frames

}  // namespace qvj
