// The fourteen J2534 exports of the endpoint: each hands its arguments on.
#include "endpoint_calls.h"
#include "error_text.h"
#include "forward_call.h"
#include "j2534/j2534.h"

using namespace qvj::endpoint;
using j2534::PASSTHRU_MSG;

// C linkage keeps the exported names unmangled, and default visibility exports them even if the
// build hides symbols. The return type is part of the macro, so each definition starts with its
// name.
#define QVJ_EXPORT extern "C" __attribute__((visibility("default"))) uint32_t PTAPI

QVJ_EXPORT PassThruOpen(const void* pName, uint32_t* pDeviceID) {
    // Takes its own route instead of the generic forwarder.
    return forwardOpen(pName, pDeviceID);
}

QVJ_EXPORT PassThruClose(uint32_t DeviceID) {
    // The template argument picks the slot of the export table to call. Close and Disconnect both
    // take a single ID, so the compiler would not notice if their slots were swapped.
    return forwardCall<&CoreBinding::PassThruClose>(DeviceID);
}

QVJ_EXPORT PassThruConnect(uint32_t DeviceID, uint32_t ProtocolID, uint32_t Flags,
                           uint32_t BaudRate, uint32_t* pChannelID) {
    return forwardCall<&CoreBinding::PassThruConnect>(DeviceID, ProtocolID, Flags, BaudRate,
                                                      pChannelID);
}

QVJ_EXPORT PassThruDisconnect(uint32_t ChannelID) {
    return forwardCall<&CoreBinding::PassThruDisconnect>(ChannelID);
}

QVJ_EXPORT PassThruReadMsgs(uint32_t ChannelID, PASSTHRU_MSG* pMsg, uint32_t* pNumMsgs,
                            uint32_t Timeout) {
    // The message count is passed by pointer because J2534 uses it both ways: messages wanted on
    // entry, messages handled on return.
    return forwardCall<&CoreBinding::PassThruReadMsgs>(ChannelID, pMsg, pNumMsgs, Timeout);
}

QVJ_EXPORT PassThruWriteMsgs(uint32_t ChannelID, const PASSTHRU_MSG* pMsg, uint32_t* pNumMsgs,
                             uint32_t Timeout) {
    return forwardCall<&CoreBinding::PassThruWriteMsgs>(ChannelID, pMsg, pNumMsgs, Timeout);
}

QVJ_EXPORT PassThruStartPeriodicMsg(uint32_t ChannelID, const PASSTHRU_MSG* pMsg, uint32_t* pMsgID,
                                    uint32_t TimeInterval) {
    return forwardCall<&CoreBinding::PassThruStartPeriodicMsg>(ChannelID, pMsg, pMsgID,
                                                               TimeInterval);
}

QVJ_EXPORT PassThruStopPeriodicMsg(uint32_t ChannelID, uint32_t MsgID) {
    return forwardCall<&CoreBinding::PassThruStopPeriodicMsg>(ChannelID, MsgID);
}

QVJ_EXPORT PassThruStartMsgFilter(uint32_t ChannelID, uint32_t FilterType,
                                  const PASSTHRU_MSG* pMaskMsg, const PASSTHRU_MSG* pPatternMsg,
                                  const PASSTHRU_MSG* pFlowControlMsg, uint32_t* pFilterID) {
    // The message pointers go on as received, null included; in J2534 only flow control filters
    // use the third.
    return forwardCall<&CoreBinding::PassThruStartMsgFilter>(
        ChannelID, FilterType, pMaskMsg, pPatternMsg, pFlowControlMsg, pFilterID);
}

QVJ_EXPORT PassThruStopMsgFilter(uint32_t ChannelID, uint32_t FilterID) {
    // Has the same argument types as PassThruStopPeriodicMsg, so only the slot named here tells a
    // filter ID from a periodic message ID.
    return forwardCall<&CoreBinding::PassThruStopMsgFilter>(ChannelID, FilterID);
}

QVJ_EXPORT PassThruSetProgrammingVoltage(uint32_t DeviceID, uint32_t PinNumber, uint32_t Voltage) {
    return forwardCall<&CoreBinding::PassThruSetProgrammingVoltage>(DeviceID, PinNumber, Voltage);
}

QVJ_EXPORT PassThruReadVersion(uint32_t DeviceID, char* pFirmwareVersion, char* pDllVersion,
                               char* pApiVersion) {
    return forwardCall<&CoreBinding::PassThruReadVersion>(DeviceID, pFirmwareVersion, pDllVersion,
                                                          pApiVersion);
}

QVJ_EXPORT PassThruGetLastError(char* pErrorDescription) {
    // Answered from the endpoint's own per-thread text without binding the core. The core's detail
    // has to be copied when a call fails, since the core is released after each call.
    return copyEndpointErrorText(pErrorDescription);
}

QVJ_EXPORT PassThruIoctl(uint32_t ChannelID, uint32_t IoctlID, const void* pInput, void* pOutput) {
    // The return address must be taken in the export itself: one frame deeper it would normally
    // point into this library instead of the calling module.
    return forwardIoctl(ChannelID, IoctlID, pInput, pOutput, __builtin_return_address(0));
}
