// GET_CONFIG and SET_CONFIG: which parameters each protocol has, the value
// checks, staging of a whole list and the commit.
#pragma once

#include <cstdint>

namespace qvj {

class Channel;
struct Device;

// Configuration parameter IDs.
inline constexpr uint32_t DATA_RATE = 0x01;
inline constexpr uint32_t LOOPBACK = 0x03;
inline constexpr uint32_t BIT_SAMPLE_POINT = 0x17;
inline constexpr uint32_t ISO15765_BS = 0x1E;
inline constexpr uint32_t ISO15765_STMIN = 0x1F;
inline constexpr uint32_t BS_TX = 0x22;
inline constexpr uint32_t STMIN_TX = 0x23;
inline constexpr uint32_t ISO15765_WFT_MAX = 0x25;
inline constexpr uint32_t J1962_PINS = 0x8001;
inline constexpr uint32_t FD_CAN_DATA_PHASE_RATE = 0x805C;
inline constexpr uint32_t FD_ISO15765_TX_DATA_LENGTH = 0x805D;
inline constexpr uint32_t HS_CAN_TERMINATION = 0x805E;
inline constexpr uint32_t ISO15765_N_CR = 0x805F;
inline constexpr uint32_t ISO15765_PAD_VALUE = 0x8060;
inline constexpr uint32_t GM_FD_DATA_PHASE_RATE = 0x10010;
inline constexpr uint32_t GM_FD_TX_DATA_LENGTH = 0x10011;
inline constexpr uint32_t GM_FD_TERMINATION = 0x10012;
inline constexpr uint32_t GM_FD_FORMAT = 0x10013;
inline constexpr uint32_t GM_FD_N_CR = 0x10014;

inline constexpr uint32_t kConfigListLimit = 64;

// `list` is the caller's SCONFIG_LIST. Channel lock held.
uint32_t configureChannel(Channel& channel, Device& device, const void* list, bool write);

}  // namespace qvj
