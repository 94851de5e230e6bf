/* The adapter library's C interface: records, status values and the 19 QV_
   functions. The simulated library implements exactly this. */
#ifndef QVAPI_H
#define QVAPI_H

#include <stdint.h>

#if defined(_WIN32)
#define QVAPI_CALL __stdcall
#else
#define QVAPI_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef void* QV_HANDLE;
typedef uint32_t QV_STATUS;

#pragma pack(push, 1)
typedef struct QvChannelInfo {
    char modelName[64]; /* UTF-8, NUL-padded, not necessarily terminated */
    char serialNumber[16];
    uint8_t deviceUid[12];
    uint8_t firmware[4];
    uint16_t vendorId;
    uint16_t productId;
    uint16_t port;
    uint16_t capabilities; /* 0x0002 CAN, 0x0004 CAN FD, 0xC000 excluded */
    uint8_t reserved[4];
} QvChannelInfo;

typedef struct QvCanRecord {
    uint16_t header;     /* bits 0-2 type (2 = CAN frame), bit 3 transmit confirmation */
    uint16_t length;     /* identifier + control word + data bytes */
    uint32_t timestamp;  /* adapter clock, microseconds */
    uint32_t identifier; /* 29-bit: top 11 bits in 0-10, low 18 bits in 11-28 */
    uint32_t control;    /* DLC 0-3, IDE 4, BRS 6, FDF 7, ESI 8, sequence 9-16 */
    uint8_t data[64];
    uint8_t unused[16];
} QvCanRecord;

typedef struct QvBitrate {
    uint16_t nominalKbps;
    uint16_t dataKbps;
    uint8_t nominalSamplePercent;
    uint8_t dataSamplePercent;
    uint8_t reserved[6];
} QvBitrate;
#pragma pack(pop)

QV_STATUS QVAPI_CALL QV_Init(void);
QV_STATUS QVAPI_CALL QV_UnInit(void);
QV_STATUS QVAPI_CALL QV_Enumerate(QvChannelInfo* infos, int32_t* count);
QV_STATUS QVAPI_CALL QV_OpenEx(QV_HANDLE* handle, const QvChannelInfo* info, uint32_t mode,
                               uint32_t mask, const QvBitrate* timing, void* reserved,
                               uint32_t flags);
QV_STATUS QVAPI_CALL QV_Close(QV_HANDLE handle);
QV_STATUS QVAPI_CALL QV_Read(QV_HANDLE handle, QvCanRecord* record);
QV_STATUS QVAPI_CALL QV_Write(QV_HANDLE handle, const QvCanRecord* record, uint32_t reserved1,
                              uint32_t reserved2);
QV_STATUS QVAPI_CALL QV_SetBitrate(QV_HANDLE handle, const QvBitrate* timing);
QV_STATUS QVAPI_CALL QV_GetBitrate(QV_HANDLE handle, QvBitrate* timing);
QV_STATUS QVAPI_CALL QV_SetCanMode(QV_HANDLE handle, uint32_t mode);
QV_STATUS QVAPI_CALL QV_GetCanMode(QV_HANDLE handle, uint32_t* mode);
QV_STATUS QVAPI_CALL QV_SetTerminalRegister(QV_HANDLE handle, uint32_t value);
QV_STATUS QVAPI_CALL QV_GetTerminalRegister(QV_HANDLE handle, uint32_t* value);
QV_STATUS QVAPI_CALL QV_ClearBufferEx(QV_HANDLE handle, uint32_t mask);
QV_STATUS QVAPI_CALL QV_ClearBuffer(QV_HANDLE handle);
QV_STATUS QVAPI_CALL QV_RecoverBusOff(QV_HANDLE handle);
QV_STATUS QVAPI_CALL QV_GetStatus(QV_HANDLE handle, uint8_t status[8]);
QV_STATUS QVAPI_CALL QV_GetTimestamp(QV_HANDLE handle, uint32_t* timestamp);
uint32_t QVAPI_CALL QV_GetVersion(void);

#ifdef __cplusplus
}
#endif

#endif
