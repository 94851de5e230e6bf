// Bodies of the channel-level exports; the export frame runs them.
#pragma once

#include <cstdint>

#include "j2534/j2534.h"

namespace qvj {

// A device ID that findDevice does not know gives ERR_INVALID_DEVICE_ID.
uint32_t PassThruConnect(uint32_t deviceId, uint32_t protocolId, uint32_t flags, uint32_t baudRate,
                         uint32_t* pChannelID);
uint32_t PassThruDisconnect(uint32_t channelId);
// pNumMsgs works both ways in J2534: the count wanted on entry, the count delivered on return.
uint32_t PassThruReadMsgs(uint32_t channelId, j2534::PASSTHRU_MSG* pMsg, uint32_t* pNumMsgs, uint32_t timeout);
uint32_t PassThruWriteMsgs(uint32_t channelId, const j2534::PASSTHRU_MSG* pMsg, uint32_t* pNumMsgs,
                           uint32_t timeout);
// The interval is in milliseconds, and pMsgID receives the ID that PassThruStopPeriodicMsg takes.
uint32_t PassThruStartPeriodicMsg(uint32_t channelId, const j2534::PASSTHRU_MSG* pMsg, uint32_t* pMsgID,
                                  uint32_t timeInterval);
uint32_t PassThruStopPeriodicMsg(uint32_t channelId, uint32_t msgId);
uint32_t PassThruStartMsgFilter(uint32_t channelId, uint32_t filterType, const j2534::PASSTHRU_MSG* pMaskMsg,
                                const j2534::PASSTHRU_MSG* pPatternMsg, const j2534::PASSTHRU_MSG* pFlowControlMsg,
                                uint32_t* pFilterID);
uint32_t PassThruStopMsgFilter(uint32_t channelId, uint32_t filterId);
// callerAddress is an addition to the standard's parameters: it serves to check the calling
// module's structure packing before the channel is looked up.
uint32_t PassThruIoctl(uint32_t channelId, uint32_t ioctlId, const void* pInput, void* pOutput,
                       const void* callerAddress);

}  // namespace qvj
