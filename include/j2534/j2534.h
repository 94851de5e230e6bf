// SAE J2534-1 (API 04.04) and J2534-2 types and values used by this provider.
// Every J2534 "unsigned long" is a 32-bit unsigned integer in every build.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#define PTAPI __stdcall
#else
#define PTAPI
#endif

namespace j2534 {

struct PASSTHRU_MSG {
    uint32_t ProtocolID;
    uint32_t RxStatus;
    uint32_t TxFlags;
    uint32_t Timestamp;
    uint32_t DataSize;
    uint32_t ExtraDataIndex;
    uint8_t Data[4128];
};
static_assert(sizeof(PASSTHRU_MSG) == 4152);

struct SCONFIG {
    uint32_t Parameter;
    uint32_t Value;
};

struct SPARAM {
    uint32_t Parameter;
    uint32_t Value;
    uint32_t Supported;
};

// The list headers of PassThruIoctl (GET_CONFIG / SET_CONFIG, GET_DEVICE_INFO,
// GET_PROTOCOL_INFO, ADD_TO_FUNCT_MSG_LOOKUP_TABLE ...) are byte-packed: the
// pointer follows the 32-bit count at byte 4, with no padding, also in 64-bit
// builds (12 bytes there, 8 in 32-bit builds). The headers were defined for
// 32-bit Windows, where either packing gives this layout, and 64-bit providers
// and applications kept it. A 64-bit client that declares them with default
// packing puts the pointer at byte 8, and this provider refuses the list
// ("Missing SCONFIG_LIST" and the like): declare them like this, or include
// this header.
#pragma pack(push, 1)
struct SCONFIG_LIST {
    uint32_t NumOfParams;
    SCONFIG* ConfigPtr;
};

struct SPARAM_LIST {
    uint32_t NumOfParams;
    SPARAM* SParamPtr;
};

struct SBYTE_ARRAY {
    uint32_t NumOfBytes;
    uint8_t* BytePtr;
};
#pragma pack(pop)
static_assert(offsetof(SCONFIG_LIST, ConfigPtr) == 4 && sizeof(SCONFIG_LIST) == 4 + sizeof(void*));
static_assert(offsetof(SPARAM_LIST, SParamPtr) == 4 && sizeof(SPARAM_LIST) == 4 + sizeof(void*));
static_assert(offsetof(SBYTE_ARRAY, BytePtr) == 4 && sizeof(SBYTE_ARRAY) == 4 + sizeof(void*));

// Status codes.
inline constexpr uint32_t STATUS_NOERROR = 0x00;
inline constexpr uint32_t ERR_NOT_SUPPORTED = 0x01;
inline constexpr uint32_t ERR_INVALID_CHANNEL_ID = 0x02;
inline constexpr uint32_t ERR_INVALID_PROTOCOL_ID = 0x03;
inline constexpr uint32_t ERR_NULL_PARAMETER = 0x04;
inline constexpr uint32_t ERR_INVALID_IOCTL_VALUE = 0x05;
inline constexpr uint32_t ERR_INVALID_FLAGS = 0x06;
inline constexpr uint32_t ERR_FAILED = 0x07;
inline constexpr uint32_t ERR_DEVICE_NOT_CONNECTED = 0x08;
inline constexpr uint32_t ERR_TIMEOUT = 0x09;
inline constexpr uint32_t ERR_INVALID_MSG = 0x0A;
inline constexpr uint32_t ERR_INVALID_TIME_INTERVAL = 0x0B;
inline constexpr uint32_t ERR_EXCEEDED_LIMIT = 0x0C;
inline constexpr uint32_t ERR_INVALID_MSG_ID = 0x0D;
inline constexpr uint32_t ERR_DEVICE_IN_USE = 0x0E;
inline constexpr uint32_t ERR_INVALID_IOCTL_ID = 0x0F;
inline constexpr uint32_t ERR_BUFFER_EMPTY = 0x10;
inline constexpr uint32_t ERR_BUFFER_FULL = 0x11;
inline constexpr uint32_t ERR_BUFFER_OVERFLOW = 0x12;
inline constexpr uint32_t ERR_PIN_INVALID = 0x13;
inline constexpr uint32_t ERR_CHANNEL_IN_USE = 0x14;
inline constexpr uint32_t ERR_MSG_PROTOCOL_ID = 0x15;
inline constexpr uint32_t ERR_INVALID_FILTER_ID = 0x16;
inline constexpr uint32_t ERR_NO_FLOW_CONTROL = 0x17;
inline constexpr uint32_t ERR_NOT_UNIQUE = 0x18;
inline constexpr uint32_t ERR_INVALID_BAUDRATE = 0x19;
inline constexpr uint32_t ERR_INVALID_DEVICE_ID = 0x1A;

// Protocol IDs.
inline constexpr uint32_t CAN = 0x05;
inline constexpr uint32_t ISO15765 = 0x06;
inline constexpr uint32_t CAN_PS = 0x8004;
inline constexpr uint32_t ISO15765_PS = 0x8005;
inline constexpr uint32_t CAN_FD_PS = 0x8011;
inline constexpr uint32_t ISO15765_FD_PS = 0x8012;
inline constexpr uint32_t GM_ISO15765_FD = 0x1000C;
inline constexpr uint32_t GM_CAN_FD = 0x1000D;

// RxStatus bits.
inline constexpr uint32_t TX_MSG_TYPE = 0x01;
inline constexpr uint32_t ISO15765_FIRST_FRAME = 0x02;
inline constexpr uint32_t TX_DONE = 0x08;
inline constexpr uint32_t ISO15765_PADDING_ERROR = 0x10;

// CAN FD frame bits of the J2534-2 style protocols (CAN_FD_PS, ISO15765_FD_PS)
// and of the GM protocols (GM_CAN_FD, GM_ISO15765_FD), in TxFlags and RxStatus.
inline constexpr uint32_t FD_BRS = 0x80000;
inline constexpr uint32_t FD_FRAME = 0x100000;
inline constexpr uint32_t FD_ESI = 0x200000;
inline constexpr uint32_t GM_FD_BRS = 0x1000000;
inline constexpr uint32_t GM_FD_FRAME = 0x2000000;
inline constexpr uint32_t GM_FD_ESI = 0x4000000;

// TxFlags and RxStatus bits shared by both.
inline constexpr uint32_t ISO15765_FRAME_PAD = 0x40;
inline constexpr uint32_t ISO15765_ADDR_TYPE = 0x80;
inline constexpr uint32_t CAN_29BIT_ID = 0x100;

// Connect flags.
inline constexpr uint32_t CAN_ID_BOTH = 0x800;

// Filter types.
inline constexpr uint32_t PASS_FILTER = 0x01;
inline constexpr uint32_t BLOCK_FILTER = 0x02;
inline constexpr uint32_t FLOW_CONTROL_FILTER = 0x03;

// IOCTL IDs.
inline constexpr uint32_t GET_CONFIG = 0x01;
inline constexpr uint32_t SET_CONFIG = 0x02;
inline constexpr uint32_t READ_VBATT = 0x03;
inline constexpr uint32_t FIVE_BAUD_INIT = 0x04;
inline constexpr uint32_t FAST_INIT = 0x05;
inline constexpr uint32_t CLEAR_TX_BUFFER = 0x07;
inline constexpr uint32_t CLEAR_RX_BUFFER = 0x08;
inline constexpr uint32_t CLEAR_PERIODIC_MSGS = 0x09;
inline constexpr uint32_t CLEAR_MSG_FILTERS = 0x0A;
inline constexpr uint32_t CLEAR_FUNCT_MSG_LOOKUP_TABLE = 0x0B;
inline constexpr uint32_t ADD_TO_FUNCT_MSG_LOOKUP_TABLE = 0x0C;
inline constexpr uint32_t DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE = 0x0D;
inline constexpr uint32_t READ_PROG_VOLTAGE = 0x0E;

}  // namespace j2534

// The fourteen exports, identical in the core and the endpoint.
extern "C" {
using PTOPEN = uint32_t(PTAPI*)(const void* pName, uint32_t* pDeviceID);
using PTCLOSE = uint32_t(PTAPI*)(uint32_t DeviceID);
using PTCONNECT = uint32_t(PTAPI*)(uint32_t DeviceID, uint32_t ProtocolID, uint32_t Flags,
                                   uint32_t BaudRate, uint32_t* pChannelID);
using PTDISCONNECT = uint32_t(PTAPI*)(uint32_t ChannelID);
using PTREADMSGS = uint32_t(PTAPI*)(uint32_t ChannelID, j2534::PASSTHRU_MSG* pMsg,
                                    uint32_t* pNumMsgs, uint32_t Timeout);
using PTWRITEMSGS = uint32_t(PTAPI*)(uint32_t ChannelID, const j2534::PASSTHRU_MSG* pMsg,
                                     uint32_t* pNumMsgs, uint32_t Timeout);
using PTSTARTPERIODICMSG = uint32_t(PTAPI*)(uint32_t ChannelID, const j2534::PASSTHRU_MSG* pMsg,
                                            uint32_t* pMsgID, uint32_t TimeInterval);
using PTSTOPPERIODICMSG = uint32_t(PTAPI*)(uint32_t ChannelID, uint32_t MsgID);
using PTSTARTMSGFILTER = uint32_t(PTAPI*)(uint32_t ChannelID, uint32_t FilterType,
                                          const j2534::PASSTHRU_MSG* pMaskMsg,
                                          const j2534::PASSTHRU_MSG* pPatternMsg,
                                          const j2534::PASSTHRU_MSG* pFlowControlMsg,
                                          uint32_t* pFilterID);
using PTSTOPMSGFILTER = uint32_t(PTAPI*)(uint32_t ChannelID, uint32_t FilterID);
using PTSETPROGRAMMINGVOLTAGE = uint32_t(PTAPI*)(uint32_t DeviceID, uint32_t PinNumber,
                                                 uint32_t Voltage);
using PTREADVERSION = uint32_t(PTAPI*)(uint32_t DeviceID, char* pFirmwareVersion,
                                       char* pDllVersion, char* pApiVersion);
using PTGETLASTERROR = uint32_t(PTAPI*)(char* pErrorDescription);
using PTIOCTL = uint32_t(PTAPI*)(uint32_t ChannelID, uint32_t IoctlID, const void* pInput,
                                 void* pOutput);
}

namespace j2534 {

// The fourteen exports of one loaded J2534 library.
struct ExportTable {
    PTOPEN PassThruOpen = nullptr;
    PTCLOSE PassThruClose = nullptr;
    PTCONNECT PassThruConnect = nullptr;
    PTDISCONNECT PassThruDisconnect = nullptr;
    PTREADMSGS PassThruReadMsgs = nullptr;
    PTWRITEMSGS PassThruWriteMsgs = nullptr;
    PTSTARTPERIODICMSG PassThruStartPeriodicMsg = nullptr;
    PTSTOPPERIODICMSG PassThruStopPeriodicMsg = nullptr;
    PTSTARTMSGFILTER PassThruStartMsgFilter = nullptr;
    PTSTOPMSGFILTER PassThruStopMsgFilter = nullptr;
    PTSETPROGRAMMINGVOLTAGE PassThruSetProgrammingVoltage = nullptr;
    PTREADVERSION PassThruReadVersion = nullptr;
    PTGETLASTERROR PassThruGetLastError = nullptr;
    PTIOCTL PassThruIoctl = nullptr;
};

}  // namespace j2534
