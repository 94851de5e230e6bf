// The fourteen J2534 exports. Each hands its arguments to the export frame.
#include "channel_calls.h"
#include "device_calls.h"
#include "export_guard.h"
#include "j2534/j2534.h"
#include "dll_entry.h"
#include "platform.h"

using namespace qvj;
using j2534::PASSTHRU_MSG;

// Gives the library its C entry points, with default visibility and the PTAPI calling convention.
// Thirteen of them pass their frame, an id and a lambda to runExport, which calls the qvj function
// of the same name. PassThruGetLastError works alone, because it reads the text the others leave
// behind on failure. Arguments go on unchecked, so null pointers and bad ids are for the qvj
// functions to refuse.
#define QVJ_EXPORT extern "C" __attribute__((visibility("default"))) uint32_t PTAPI

QVJ_EXPORT PassThruOpen(const void* pName, uint32_t* pDeviceID) {
    // Must be taken in the export itself. Inside the lambda the return address could lie in this
    // library instead of in the calling module.
    const void* caller = __builtin_return_address(0);
    // No device id exists yet, so 0 stands in for it in the inherited check and the scope.
    // Capturing by reference is fine because runExport calls the lambda before it returns.
    return runExport(frames::kOpen, 0, [&] { return qvj::PassThruOpen(pName, pDeviceID, caller); });
}

QVJ_EXPORT PassThruClose(uint32_t DeviceID) {
    // The qvj:: prefix is needed: with the using directive above, a plain PassThruClose would
    // match both this export and the core function.
    return runExport(frames::kClose, DeviceID, [&] { return qvj::PassThruClose(DeviceID); });
}

QVJ_EXPORT PassThruConnect(uint32_t DeviceID, uint32_t ProtocolID, uint32_t Flags, uint32_t BaudRate,
                           uint32_t* pChannelID) {
    return runExport(frames::kConnect, DeviceID,
                     [&] { return qvj::PassThruConnect(DeviceID, ProtocolID, Flags, BaudRate, pChannelID); });
}

QVJ_EXPORT PassThruDisconnect(uint32_t ChannelID) {
    return runExport(frames::kDisconnect, ChannelID, [&] { return qvj::PassThruDisconnect(ChannelID); });
}

QVJ_EXPORT PassThruReadMsgs(uint32_t ChannelID, PASSTHRU_MSG* pMsg, uint32_t* pNumMsgs, uint32_t Timeout) {
    // This frame holds no scope and asks for no open device, so a read reaches its body after only
    // the residency call and the inherited check.
    return runExport(frames::kReadMsgs, ChannelID,
                     [&] { return qvj::PassThruReadMsgs(ChannelID, pMsg, pNumMsgs, Timeout); });
}

QVJ_EXPORT PassThruWriteMsgs(uint32_t ChannelID, const PASSTHRU_MSG* pMsg, uint32_t* pNumMsgs, uint32_t Timeout) {
    return runExport(frames::kWriteMsgs, ChannelID,
                     [&] { return qvj::PassThruWriteMsgs(ChannelID, pMsg, pNumMsgs, Timeout); });
}

QVJ_EXPORT PassThruStartPeriodicMsg(uint32_t ChannelID, const PASSTHRU_MSG* pMsg, uint32_t* pMsgID,
                                    uint32_t TimeInterval) {
    return runExport(frames::kStartPeriodic, ChannelID,
                     [&] { return qvj::PassThruStartPeriodicMsg(ChannelID, pMsg, pMsgID, TimeInterval); });
}

QVJ_EXPORT PassThruStopPeriodicMsg(uint32_t ChannelID, uint32_t MsgID) {
    return runExport(frames::kStopPeriodic, ChannelID, [&] { return qvj::PassThruStopPeriodicMsg(ChannelID, MsgID); });
}

QVJ_EXPORT PassThruStartMsgFilter(uint32_t ChannelID, uint32_t FilterType, const PASSTHRU_MSG* pMaskMsg,
                                  const PASSTHRU_MSG* pPatternMsg, const PASSTHRU_MSG* pFlowControlMsg,
                                  uint32_t* pFilterID) {
    return runExport(frames::kStartFilter, ChannelID, [&] {
        return qvj::PassThruStartMsgFilter(ChannelID, FilterType, pMaskMsg, pPatternMsg, pFlowControlMsg, pFilterID);
    });
}

QVJ_EXPORT PassThruStopMsgFilter(uint32_t ChannelID, uint32_t FilterID) {
    return runExport(frames::kStopFilter, ChannelID, [&] { return qvj::PassThruStopMsgFilter(ChannelID, FilterID); });
}

QVJ_EXPORT PassThruSetProgrammingVoltage(uint32_t DeviceID, uint32_t PinNumber, uint32_t Voltage) {
    return runExport(frames::kSetProgrammingVoltage, DeviceID,
                     [&] { return qvj::PassThruSetProgrammingVoltage(DeviceID, PinNumber, Voltage); });
}

QVJ_EXPORT PassThruReadVersion(uint32_t DeviceID, char* pFirmwareVersion, char* pDllVersion, char* pApiVersion) {
    return runExport(frames::kReadVersion, DeviceID, [&] {
        return qvj::PassThruReadVersion(DeviceID, pFirmwareVersion, pDllVersion, pApiVersion);
    });
}

// Must be called on the thread that saw the failure, as the text is kept per thread. It does not
// use runExport or failCall, since a failure reported there would overwrite the very text being
// fetched.
QVJ_EXPORT PassThruGetLastError(char* pErrorDescription) {
    keepCoreResident();
    // Returned directly, so the stored text survives and can still be read with a valid buffer.
    if (pErrorDescription == nullptr) return j2534::ERR_NULL_PARAMETER;
    const char* text = lastErrorText();
    // Counts up to the terminating zero, which setLastErrorText always leaves within 80 bytes. "No
    // error" gives 8, and 9 bytes are then written.
    size_t length = 0;
    while (text[length] != '\0') ++length;
    return platform::guardedWrite(pErrorDescription, text, length + 1) ? j2534::STATUS_NOERROR
                                                                        : j2534::ERR_NULL_PARAMETER;
}

QVJ_EXPORT PassThruIoctl(uint32_t ChannelID, uint32_t IoctlID, const void* pInput, void* pOutput) {
    // Taken here for the same reason as in PassThruOpen: the body needs the address in the calling
    // module.
    const void* caller = __builtin_return_address(0);
    return runExport(frames::kIoctl, ChannelID,
                     [&] { return qvj::PassThruIoctl(ChannelID, IoctlID, pInput, pOutput, caller); });
}

// Explicit unload with no device open (open devices pin the library).
void qvj::platform::onLibraryUnload() { destroyProvider(); }
