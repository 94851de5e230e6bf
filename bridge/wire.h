// What crosses between a bridge client and its host, in the memory both map.
// Fixed-width fields only (no pointer, no `long`, nothing left to a
// compiler's packing), so a 32-bit and a 64-bit process read the same bytes.
//
// The memory: a Header, kSlots Slots, and a data area per slot. A call takes a
// free slot, writes its Request and data, posts the slot's request signal and
// waits for its reply signal: one exchange per J2534 call, message arrays and
// lists whole. Slots let calls of several threads be under way at once (a
// read waiting beside a write), each served by a host thread of its own,
// started when the client first uses the slot: calls never wait for each
// other unless more than kSlots are under way at once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvj::bridge::wire {

inline constexpr uint32_t kMagic = 0x424A5651;  // "QVJB"
inline constexpr uint32_t kVersion = 1;
inline constexpr uint32_t kSlots = 64;
inline constexpr uint32_t kSlotDataBytes = 65 * 4096;  // 64 messages of the largest size
inline constexpr uint32_t kTextBytes = 80;  // PassThruGetLastError's buffer
inline constexpr uint32_t kLibraryBytes = 4096;
inline constexpr uint32_t kReasonBytes = 512;
inline constexpr uint32_t kNameBytes = 256;  // PassThruOpen's device name, as providers read it
inline constexpr uint32_t kVersionBytes = 80;  // each of PassThruReadVersion's texts

// Signals of the link.
inline constexpr uint32_t kHostReady = 0;
inline constexpr uint32_t kSlotsWanted = 1;  // the client uses more slots (Header::slotsInUse)
constexpr uint32_t requestSignal(uint32_t slot) { return 2 + 2 * slot; }
constexpr uint32_t replySignal(uint32_t slot) { return 3 + 2 * slot; }
inline constexpr uint32_t kSignals = 2 + 2 * kSlots;

enum HostState : uint32_t { kStarting = 0, kReady = 1, kFailed = 2 };

// The call, by its export's ordinal (PassThruGetLastError, 13, never crosses:
// the client keeps each thread's text).
enum Function : uint32_t {
    kOpen = 1,
    kClose = 2,
    kConnect = 3,
    kDisconnect = 4,
    kReadMsgs = 5,
    kWriteMsgs = 6,
    kStartPeriodicMsg = 7,
    kStopPeriodicMsg = 8,
    kStartMsgFilter = 9,
    kStopMsgFilter = 10,
    kSetProgrammingVoltage = 11,
    kReadVersion = 12,
    kIoctl = 14,
};

// Written by the client before the host starts; the host fills in the rest
// and posts kHostReady.
struct Header {
    uint32_t magic;
    uint32_t version;
    uint32_t slots;
    uint32_t slotDataBytes;
    uint32_t hostState;  // HostState
    uint32_t hostBits;
    uint32_t hostProcessId;
    uint32_t slotsInUse;  // written by the client: slots 0 to this - 1 need a host thread
    char library[kLibraryBytes];  // UTF-8, NUL-terminated: the provider to load
    char reason[kReasonBytes];    // why the host could not serve it
};

// `given` has bit i set when the export's i-th pointer argument, in the
// order of its declaration, was given (the host passes NULL for the others).
inline constexpr uint32_t kPointer0 = 1, kPointer1 = 2, kPointer2 = 4, kPointer3 = 8;
// `arg` holds the integer arguments in their order, then per-call values.
struct Request {
    uint32_t function;
    uint32_t given;
    uint32_t arg[6];
    uint32_t dataBytes;
    uint32_t reserved[7];
};

struct Reply {
    uint32_t status;
    uint32_t value[3];  // outputs: the new ID, the message count ...
    uint32_t dataBytes;
    uint32_t reserved[3];
    char text[kTextBytes];  // the provider's PassThruGetLastError text after a failure
};

struct Slot {
    Request request;
    Reply reply;
    uint32_t reserved[4];
};

static_assert(sizeof(Header) == 32 + kLibraryBytes + kReasonBytes);
static_assert(sizeof(Request) == 64 && sizeof(Reply) == 112 && sizeof(Slot) == 192);

inline constexpr size_t kSlotsOffset = (sizeof(Header) + 63) / 64 * 64;
inline constexpr size_t kDataOffset = (kSlotsOffset + kSlots * sizeof(Slot) + 4095) / 4096 * 4096;
inline constexpr size_t kMemoryBytes = kDataOffset + size_t{kSlots} * kSlotDataBytes;

// A message in a data area: its six fields, then its DataSize bytes (at most
// the 4128 a PASSTHRU_MSG holds), then zeros to the next multiple of 4.
struct MessageHead {
    uint32_t protocolId;
    uint32_t rxStatus;
    uint32_t txFlags;
    uint32_t timestamp;
    uint32_t dataSize;
    uint32_t extraDataIndex;
};
static_assert(sizeof(MessageHead) == 24);
inline constexpr uint32_t kMessageDataBytes = 4128;

constexpr uint32_t carriedBytes(uint32_t dataSize) { return dataSize < kMessageDataBytes ? dataSize : kMessageDataBytes; }
constexpr uint32_t messageBytes(uint32_t dataSize) {
    return uint32_t(sizeof(MessageHead)) + (carriedBytes(dataSize) + 3) / 4 * 4;
}
// Messages one exchange carries at most, either way: as many as fit a slot at
// their largest. A read asks for no more; a longer write takes several.
inline constexpr uint32_t kMaxMessages = kSlotDataBytes / messageBytes(kMessageDataBytes);
static_assert(kMaxMessages == 64);

// How an IOCTL's input and output cross (ioctlShape).
enum IoctlShape : uint32_t {
    kNoData,      // CLEAR_*: no input, no output
    kConfigList,  // SCONFIG_LIST in; GET_CONFIG's values back
    kParamList,   // SPARAM_LIST in and back
    kValueOut,    // a 32-bit value out
    kBytesIn,     // SBYTE_ARRAY in
    kBytesInOut,  // SBYTE_ARRAY in and out
    kMessageInOut,  // PASSTHRU_MSG in and out
    kUnknown,     // carried only when both pointers are NULL
};

constexpr IoctlShape ioctlShape(uint32_t ioctlId) {
    switch (ioctlId) {
        case 0x01:  // GET_CONFIG
        case 0x02:  // SET_CONFIG
            return kConfigList;
        case 0x03:  // READ_VBATT
        case 0x0E:  // READ_PROG_VOLTAGE
            return kValueOut;
        case 0x04: return kBytesInOut;    // FIVE_BAUD_INIT
        case 0x05: return kMessageInOut;  // FAST_INIT
        case 0x07:  // CLEAR_TX_BUFFER
        case 0x08:  // CLEAR_RX_BUFFER
        case 0x09:  // CLEAR_PERIODIC_MSGS
        case 0x0A:  // CLEAR_MSG_FILTERS
        case 0x0B:  // CLEAR_FUNCT_MSG_LOOKUP_TABLE
            return kNoData;
        case 0x0C:  // ADD_TO_FUNCT_MSG_LOOKUP_TABLE
        case 0x0D:  // DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE
            return kBytesIn;
        case 0x800C:  // GET_DEVICE_INFO
        case 0x800D:  // GET_PROTOCOL_INFO
            return kParamList;
        default: return kUnknown;
    }
}

// Per-call values in Request::arg after the integer arguments.
inline constexpr uint32_t kListArgCount = 2;     // IOCTL lists: the header's count
inline constexpr uint32_t kListArgElements = 3;  // ... and whether its element array could be read
inline constexpr uint32_t kBytesArgCapacity = 4;  // FIVE_BAUD_INIT: room in the output array

}  // namespace qvj::bridge::wire
