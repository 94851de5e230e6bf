// Status values as the simulation names them; the numbers live in qvsim.h.
#pragma once

#include <cstdint>

#include "qvsim.h"

namespace qvsim::status {

// Gives the QVSIM_ST_ numbers typed uint32_t names for code that returns a status.
inline constexpr uint32_t kOk = QVSIM_ST_OK;
inline constexpr uint32_t kOffBus = QVSIM_ST_OFF_BUS;
inline constexpr uint32_t kNothingToRead = QVSIM_ST_NOTHING_TO_READ;
inline constexpr uint32_t kOverflow = QVSIM_ST_OVERFLOW;
inline constexpr uint32_t kBufferFull = QVSIM_ST_BUFFER_FULL;
inline constexpr uint32_t kInvalidHandle = QVSIM_ST_INVALID_HANDLE;
inline constexpr uint32_t kInUse = QVSIM_ST_IN_USE;
// Simulator::call also answers this once gone_ is set, without running the body.
inline constexpr uint32_t kUnplugged = QVSIM_ST_UNPLUGGED;
inline constexpr uint32_t kNoSuchDevice = QVSIM_ST_NO_SUCH_DEVICE;
// Simulator::call's answer when the body throws a std::exception or the bench lock cannot be held;
// the journal is rolled back in the first case.
inline constexpr uint32_t kLimit = QVSIM_ST_LIMIT;
inline constexpr uint32_t kInvalidValue = QVSIM_ST_INVALID_VALUE;
inline constexpr uint32_t kBusOff = QVSIM_ST_BUS_OFF;
inline constexpr uint32_t kNullPointer = QVSIM_ST_NULL_POINTER;
inline constexpr uint32_t kNotInitialised = QVSIM_ST_NOT_INITIALISED;
inline constexpr uint32_t kNotSupported = QVSIM_ST_NOT_SUPPORTED;

}  // namespace qvsim::status
