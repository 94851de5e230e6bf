/* Control interface of the simulated adapter library, for tests and the
   command-line client. Adapters are named by their index in the bench, ports by
   their port number. Functions returning int32_t answer 0 on success or one of
   the QVSIM_E_ values. On a bench shared between processes ("shared": true) the
   handles, call counts, armed call failures, enumerate count, version and last
   error are this process's; everything else acts on the bench all share. */
#ifndef QVSIM_H
#define QVSIM_H

#include "qvapi.h"

/* Status values the simulated library answers with. */
#define QVSIM_ST_OK 0x0u
#define QVSIM_ST_OFF_BUS 0x10u /* QV_Write while the CAN mode is 1 */
#define QVSIM_ST_NOTHING_TO_READ 0x20u
#define QVSIM_ST_OVERFLOW 0x40u    /* receive records were lost; reported once */
#define QVSIM_ST_BUFFER_FULL 0x81u /* transmit buffer full */
#define QVSIM_ST_INVALID_HANDLE 0x200u
#define QVSIM_ST_IN_USE 0x400u
#define QVSIM_ST_UNPLUGGED 0x1400u      /* the handle's adapter is gone */
#define QVSIM_ST_NO_SUCH_DEVICE 0x1C00u /* QV_OpenEx: no such adapter or port */
#define QVSIM_ST_LIMIT 0x2000u          /* handle table full, internal failure */
#define QVSIM_ST_INVALID_VALUE 0x8000u
#define QVSIM_ST_BUS_OFF 0x80000u
#define QVSIM_ST_NULL_POINTER 0x1000000u
#define QVSIM_ST_NOT_INITIALISED 0x4000000u
#define QVSIM_ST_NOT_SUPPORTED 0x8000000u /* also: nothing to clear, FD on a CAN-only port */

#define QVSIM_E_UNKNOWN (-1) /* no such function, adapter, port or bus */
#define QVSIM_E_INVALID (-2) /* invalid argument or bench text */
#define QVSIM_E_LIMIT (-3)   /* a fixed-size queue is full */

#ifdef __cplusplus
extern "C" {
#endif

/* Bench */
int32_t QVAPI_CALL QVSIM_Reset(void);
int32_t QVAPI_CALL QVSIM_LoadBench(const char* json);
uint32_t QVAPI_CALL QVSIM_GetLastError(char* buffer, uint32_t size);
/* Where a shared bench lives (the system's name of its memory); empty for a
   bench of this process alone. Answers the length, like QVSIM_GetLastError. */
uint32_t QVAPI_CALL QVSIM_GetBenchName(char* buffer, uint32_t size);
/* How often a process of this bench found its lock abandoned by a process that
   died holding it, and undid that process's unfinished step. QVSIM_NO_COUNT
   when the bench cannot be read (damaged); QVSIM_GetLastError says why. */
#define QVSIM_NO_COUNT (~(uint64_t)0)
uint64_t QVAPI_CALL QVSIM_RepairCount(void);
/* The next call of this process that changes the bench stays inside its step,
   the bench locked and the change half made, for `milliseconds`: where a
   process killed leaves a step for the next one to undo. `held` (may be NULL)
   is called once it is there. */
typedef void(QVAPI_CALL* QvsimHeldCallback)(void* context);
int32_t QVAPI_CALL QVSIM_HoldNextStep(uint32_t milliseconds, QvsimHeldCallback held, void* context);
int32_t QVAPI_CALL QVSIM_FindAdapter(const char* uidHex);
int32_t QVAPI_CALL QVSIM_SetPlugged(int32_t adapter, int32_t plugged);
/* The USB link: confirmations and received records readable latencyUs after the
   frame's end on the wire, handed over at multiples of usbIntervalUs (0: at
   once); each at most 1000000. Records already on their way keep their time. */
int32_t QVAPI_CALL QVSIM_SetAdapterLatency(int32_t adapter, uint32_t latencyUs, uint32_t usbIntervalUs);

/* Calls */
int32_t QVAPI_CALL QVSIM_FailNext(const char* functionName, uint32_t status, uint32_t count);
int64_t QVAPI_CALL QVSIM_CallCount(const char* functionName);
uint32_t QVAPI_CALL QVSIM_OpenHandleCount(void);
int32_t QVAPI_CALL QVSIM_IsInitialised(void);
int32_t QVAPI_CALL QVSIM_SetEnumerateCount(int32_t count, uint32_t calls);
int32_t QVAPI_CALL QVSIM_SetVersion(uint32_t version);

/* Traffic */
int32_t QVAPI_CALL QVSIM_InjectRecord(int32_t adapter, uint32_t port, const QvCanRecord* record);
int32_t QVAPI_CALL QVSIM_SendOnBus(const char* bus, const QvCanRecord* frame);
uint32_t QVAPI_CALL QVSIM_TransmittedCount(int32_t adapter, uint32_t port);
int32_t QVAPI_CALL QVSIM_GetTransmitted(int32_t adapter, uint32_t port, uint32_t index,
                                        QvCanRecord* record);
uint32_t QVAPI_CALL QVSIM_ReceiveQueueLength(int32_t adapter, uint32_t port);

/* Port faults and inspection */
int32_t QVAPI_CALL QVSIM_SetConfirmationDelay(int32_t adapter, uint32_t port, int64_t delayUs);
int32_t QVAPI_CALL QVSIM_SetPortStatus(int32_t adapter, uint32_t port, const uint8_t status[8]);
int32_t QVAPI_CALL QVSIM_SetBusOff(int32_t adapter, uint32_t port, int32_t busOff);
int32_t QVAPI_CALL QVSIM_SetReadBackTiming(int32_t adapter, uint32_t port, const QvBitrate* timing);
int32_t QVAPI_CALL QVSIM_GetPortState(int32_t adapter, uint32_t port, QvBitrate* programmed,
                                      uint32_t* terminal, uint32_t* canMode, int32_t* open);
/* The name of the bus the port is on; answers its length, like
   QVSIM_GetLastError, or QVSIM_E_UNKNOWN. */
int32_t QVAPI_CALL QVSIM_GetPortBus(int32_t adapter, uint32_t port, char* buffer, uint32_t size);

/* The diagnostic nodes' ISO-TP side. Nodes are named by their bus and their
   0-based index on that bus. */
typedef struct QvsimIsoTpSettings {
    uint32_t blockSize;  /* BS in the node's flow controls, 0..255 */
    uint32_t stMin;      /* STmin byte in the node's flow controls: 0x00..0x7F, 0xF1..0xF9 */
    uint32_t waitFrames; /* WAIT flow controls before each clear-to-send, 0..255 */
    uint32_t txDl;       /* data length of the node's CAN FD frames: 8,12,16,20,24,32,48,64 */
} QvsimIsoTpSettings;
int32_t QVAPI_CALL QVSIM_SetNodeIsoTp(const char* bus, uint32_t node,
                                      const QvsimIsoTpSettings* settings);

/* Faults of a node; value 0 clears one. What the value says: */
/* how many of the node's next flow controls are not sent */
#define QVSIM_FAULT_DROP_FLOW_CONTROL 1
/* microseconds each flow control is held back; 0 ends it */
#define QVSIM_FAULT_DELAY_FLOW_CONTROL 2
/* how many of the next first frames get an overflow flow control */
#define QVSIM_FAULT_OVERFLOW 3
/* which consecutive frame (1-based) of the next segmented answer carries a
   wrong sequence number */
#define QVSIM_FAULT_WRONG_SEQUENCE 4
/* frames of the next segmented answer sent before it stops (its first frame
   counts) */
#define QVSIM_FAULT_STOP_AFTER 5
/* A node with a bootloader: faults of a download, each on its Nth block
   (1-based, counted from the RequestDownload) and once. */
/* the block gets a negative answer (QVSIM_FAULT_NEGATIVE_CODE) and is not written */
#define QVSIM_FAULT_NEGATIVE_AT_BLOCK 6
/* the NRC of that answer; 0: 0x72 */
#define QVSIM_FAULT_NEGATIVE_CODE 7
/* the block is answered by QVSIM_FAULT_PENDING_COUNT 0x78 answers, then positively */
#define QVSIM_FAULT_PENDING_AT_BLOCK 8
/* how many 0x78 answers; 0: 20 */
#define QVSIM_FAULT_PENDING_COUNT 9
/* microseconds between them */
#define QVSIM_FAULT_PENDING_INTERVAL 10
/* the block is written, its answer never sent */
#define QVSIM_FAULT_LOST_ANSWER_AT_BLOCK 11
/* the node resets on the block, without writing or answering it */
#define QVSIM_FAULT_RESET_AT_BLOCK 12
int32_t QVAPI_CALL QVSIM_SetNodeFault(const char* bus, uint32_t node, uint32_t fault,
                                      uint32_t value);

/* What a node with a bootloader holds at `address` (in its memory ranges). */
int32_t QVAPI_CALL QVSIM_ReadNodeMemory(const char* bus, uint32_t node, uint32_t address, uint8_t* buffer,
                                        uint32_t length);

/* Bus and clock */
int32_t QVAPI_CALL QVSIM_SetBusTiming(const char* bus, int32_t wireTimed);
/* 1 wire-timed, 0 instant, QVSIM_E_UNKNOWN no such bus */
int32_t QVAPI_CALL QVSIM_GetBusTiming(const char* bus);
int32_t QVAPI_CALL QVSIM_FreezeClock(int32_t frozen);
int32_t QVAPI_CALL QVSIM_AdvanceClock(uint64_t microseconds);
uint64_t QVAPI_CALL QVSIM_Now(void);

#ifdef __cplusplus
}
#endif

#endif
