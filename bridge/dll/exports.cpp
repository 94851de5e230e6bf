// The bridge DLL: the fourteen exports of a J2534 library, forwarded through
// a bridge host to a library this process cannot load (the other bitness's),
// or on Linux to one in a process of its own.
#include "dll_entry.h"
#include "forwarder.h"
#include "j2534/j2534.h"

using qvj::bridge::Forwarder;
using j2534::PASSTHRU_MSG;

#define QVJ_EXPORT extern "C" __attribute__((visibility("default"))) uint32_t PTAPI

QVJ_EXPORT PassThruOpen(const void* pName, uint32_t* pDeviceID) {
    return Forwarder::instance().open(pName, pDeviceID);
}

QVJ_EXPORT PassThruClose(uint32_t DeviceID) { return Forwarder::instance().close(DeviceID); }

QVJ_EXPORT PassThruConnect(uint32_t DeviceID, uint32_t ProtocolID, uint32_t Flags, uint32_t BaudRate,
                           uint32_t* pChannelID) {
    return Forwarder::instance().connect(DeviceID, ProtocolID, Flags, BaudRate, pChannelID);
}

QVJ_EXPORT PassThruDisconnect(uint32_t ChannelID) { return Forwarder::instance().disconnect(ChannelID); }

QVJ_EXPORT PassThruReadMsgs(uint32_t ChannelID, PASSTHRU_MSG* pMsg, uint32_t* pNumMsgs, uint32_t Timeout) {
    return Forwarder::instance().readMsgs(ChannelID, pMsg, pNumMsgs, Timeout);
}

QVJ_EXPORT PassThruWriteMsgs(uint32_t ChannelID, const PASSTHRU_MSG* pMsg, uint32_t* pNumMsgs, uint32_t Timeout) {
    return Forwarder::instance().writeMsgs(ChannelID, pMsg, pNumMsgs, Timeout);
}

QVJ_EXPORT PassThruStartPeriodicMsg(uint32_t ChannelID, const PASSTHRU_MSG* pMsg, uint32_t* pMsgID,
                                    uint32_t TimeInterval) {
    return Forwarder::instance().startPeriodicMsg(ChannelID, pMsg, pMsgID, TimeInterval);
}

QVJ_EXPORT PassThruStopPeriodicMsg(uint32_t ChannelID, uint32_t MsgID) {
    return Forwarder::instance().stopPeriodicMsg(ChannelID, MsgID);
}

QVJ_EXPORT PassThruStartMsgFilter(uint32_t ChannelID, uint32_t FilterType, const PASSTHRU_MSG* pMaskMsg,
                                  const PASSTHRU_MSG* pPatternMsg, const PASSTHRU_MSG* pFlowControlMsg,
                                  uint32_t* pFilterID) {
    return Forwarder::instance().startMsgFilter(ChannelID, FilterType, pMaskMsg, pPatternMsg, pFlowControlMsg,
                                                pFilterID);
}

QVJ_EXPORT PassThruStopMsgFilter(uint32_t ChannelID, uint32_t FilterID) {
    return Forwarder::instance().stopMsgFilter(ChannelID, FilterID);
}

QVJ_EXPORT PassThruSetProgrammingVoltage(uint32_t DeviceID, uint32_t PinNumber, uint32_t Voltage) {
    return Forwarder::instance().setProgrammingVoltage(DeviceID, PinNumber, Voltage);
}

QVJ_EXPORT PassThruReadVersion(uint32_t DeviceID, char* pFirmwareVersion, char* pDllVersion, char* pApiVersion) {
    return Forwarder::instance().readVersion(DeviceID, pFirmwareVersion, pDllVersion, pApiVersion);
}

QVJ_EXPORT PassThruGetLastError(char* pErrorDescription) {
    return Forwarder::instance().getLastError(pErrorDescription);
}

QVJ_EXPORT PassThruIoctl(uint32_t ChannelID, uint32_t IoctlID, const void* pInput, void* pOutput) {
    return Forwarder::instance().ioctl(ChannelID, IoctlID, pInput, pOutput);
}

#if defined(_WIN32)
// Loaded and freed without a call (a program listing providers): nothing of
// the forwarder exists yet, and once it serves a host the module stays.
void qvj::platform::onLibraryUnload() {}
#endif
