// Bodies of the device-level exports; the export frame runs them.
#pragma once

#include <cstdint>

namespace qvj {

// Makes a child after fork() leave the parent's devices and channels alone
// (once per process; the first open calls it).
void watchForFork();

uint32_t PassThruOpen(const void* pName, uint32_t* pDeviceID, const void* callerAddress);
uint32_t PassThruClose(uint32_t deviceId);
uint32_t PassThruReadVersion(uint32_t deviceId, char* firmware, char* library, char* api);
uint32_t PassThruSetProgrammingVoltage(uint32_t deviceId, uint32_t pin, uint32_t voltage);

}  // namespace qvj
