// The running bench as plain data: fixed sizes, indexes and offsets instead of
// pointers, no bool or enum a damaged byte could make invalid. One layout
// serves a process's private memory and a segment that several processes map
// at different addresses; sizes are pinned so the 32- and 64-bit builds agree.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "frame.h"
#include "qvapi.h"

namespace qvsim {

inline constexpr uint32_t kNone = 0xFFFFFFFF;
inline constexpr uint32_t kLayoutVersion = 2;
inline constexpr std::array<char, 8> kMagic{'Q', 'V', 'S', 'I', 'M', 'B', 'N', '1'};

// The most frames a port holds that are not yet off the wire (tx_buffer).
inline constexpr uint32_t kMaxTransmitBuffer = 128;
inline constexpr uint32_t kReceiveCapacity = 4096;
inline constexpr uint32_t kTransmittedLogCapacity = 4096;
// The adapter's transmit buffer, plus the frame of a closed session still on the wire.
inline constexpr uint32_t kPortRingCapacity = kMaxTransmitBuffer + 1;
// Frames of a bus's nodes and from outside share one ring per bus, as large as
// its ports' transmit buffers together and as much again.
inline constexpr uint32_t kBusRingReserve = 64;
inline constexpr uint32_t busRingCapacity(std::size_t portsOnBus) {
    return kBusRingReserve + kMaxTransmitBuffer * static_cast<uint32_t>(portsOnBus);
}
inline constexpr uint32_t kMaxMessage = 8192;  // the longest ISO-TP message, FD
inline constexpr uint32_t kMaxProcesses = 32;

// A CAN frame as stored: flags as bytes, read back through toFrame().
struct StoredFrame {
    uint32_t id;
    uint8_t extended;
    uint8_t fd;
    uint8_t brs;
    uint8_t dlc;
    uint8_t data[64];
};

inline StoredFrame storedFrame(const CanFrame& f) {
    StoredFrame s{};
    s.id = f.id;
    s.extended = f.extended ? 1 : 0;
    s.fd = f.fd ? 1 : 0;
    s.brs = f.brs ? 1 : 0;
    s.dlc = f.dlc;
    for (std::size_t i = 0; i < sizeof s.data; ++i) s.data[i] = f.data[i];
    return s;
}

inline CanFrame toFrame(const StoredFrame& s) {
    CanFrame f;
    f.id = s.id;
    f.extended = s.extended != 0;
    f.fd = s.fd != 0;
    f.brs = s.brs != 0;
    f.dlc = static_cast<uint8_t>(s.dlc & 0xF);
    for (std::size_t i = 0; i < sizeof s.data; ++i) f.data[i] = s.data[i];
    return f;
}

struct ClockState {
    int64_t originNs;  // steady clock reading at adapter time 0 (system-wide)
    uint64_t frozenNs;
    uint32_t frozen;
    uint32_t pad;
};

// A process holding the bench; its ports are released when it is gone.
struct ProcessSlot {
    uint32_t used;
    uint32_t pid;  // for messages only: liveness is the system's presence mark
    uint64_t joinedNs;
};

struct JournalHeader {
    uint64_t used;  // bytes of entries; published with release stores
    uint64_t capacity;
};

struct BenchHeader {
    std::array<char, 8> magic;
    uint32_t layoutVersion;
    uint32_t headerSize;
    uint64_t totalSize;
    uint64_t digest;  // of the bench text
    uint32_t textLength;
    uint32_t shared;
    uint64_t sessionSerial;  // sessions are numbered across processes
    uint64_t repairs;        // steps undone after their process died holding the lock
    ClockState clock;
    JournalHeader journal;
    ProcessSlot processes[kMaxProcesses];
};

struct AdapterState {
    uint32_t plugged;
    uint32_t latencyUs;
    uint32_t usbIntervalUs;
    uint32_t unplugs;  // a handle opened before the last unplug is dead
};

// Head and size of a ring of fixed capacity kept elsewhere.
struct RingState {
    uint32_t head;
    uint32_t size;
};

// A frame waiting for or occupying the wire. Its times are set when it reaches
// the front of its bus, from the end of the frame before it.
struct WireFrame {
    StoredFrame frame;
    QvCanRecord asWritten;  // the sender's record, for the confirmation
    uint32_t timed;
    uint32_t node;     // in the bus's ring: 0 from outside, else 1 + the node's index on the bus
    uint64_t session;  // the sending port's session; 0 for node and injected frames
    uint64_t order;    // place in the bus's wire order
    uint64_t submitNs;
    uint64_t durationNs;
    uint64_t startNs;
    uint64_t endNs;
};

// Records waiting for QV_Read, ordered by when they may be read; a list
// through fixed entries, so an insertion changes a handful of them. Each
// entry carries a check over its record and due time, the list one over its
// fields (receive_queue.cpp), so stray bytes written over them read as
// damage, not as another frame.
struct ReceiveEntry {
    QvCanRecord record;
    uint32_t prev;
    uint32_t next;
    uint64_t dueNs;
    uint64_t check;
};

struct ReceiveList {
    uint32_t head;
    uint32_t tail;
    uint32_t size;
    uint32_t freeHead;  // entries given back
    uint32_t unused;    // entries from here on never used yet
    uint32_t check;
};

struct PortState {
    uint64_t session;  // 0 while closed
    uint32_t owner;    // process slot of the session
    uint32_t unplugsAtOpen;
    QvBitrate programmed;
    uint32_t canMode;
    uint32_t terminal;
    uint32_t overflow;
    uint32_t pendingTransmit;
    uint32_t readBackSet;
    QvBitrate readBack;
    int64_t confirmationDelayUs;  // negative: confirmations withheld
    uint8_t status[8];
    uint32_t busOff;
    uint32_t pad;
    uint64_t transmittedTotal;
    ReceiveList receive;
    RingState transmitted;  // the newest frames it put on the wire
    RingState outgoing;     // its frames not yet off the wire, in wire order
};

struct BusState {
    uint32_t wireTimed;
    uint16_t lastNominalKbps;  // nodes answer at the rates the bus last ran
    uint16_t lastDataKbps;
    uint64_t lastEndNs;  // end of the frame at the front, or of the last one
    uint64_t nextOrder;
    RingState others;  // frames of its nodes and from outside
};

struct ReceptionState {
    uint32_t state;
    uint32_t size;
    uint32_t expected;
    uint8_t rxDl;
    uint8_t fd;
    uint8_t brs;
    uint8_t nextSn;
    uint32_t waitsLeft;
    uint32_t blockLeft;  // 0 after a CTS with BS 0: no limit
    uint64_t dueNs;      // next flow control, or the N_Cr deadline
};

struct TransmissionState {
    uint32_t state;
    uint32_t size;
    uint32_t offset;
    uint8_t txDl;
    uint8_t fd;
    uint8_t brs;
    uint8_t sn;
    uint32_t blockLeft;
    uint8_t blockLimited;
    uint8_t flowControlNext;  // after the frame in flight
    uint8_t pad[2];
    uint64_t stMinNs;
    uint64_t dueNs;  // deadline (N_As, N_Bs) or when the next CF may go
    uint32_t framesSent;
    uint32_t consecutiveSent;
    uint32_t stopAfter;
    uint32_t wrongSequenceAt;
    StoredFrame inFlight;
};

// One address pair of a node: what it receives and what it sends.
struct LinkState {
    ReceptionState rx;
    TransmissionState tx;
    uint8_t rxData[kMaxMessage];
    uint8_t txData[kMaxMessage];
};

// Faults a test arms on a node; all its address pairs share them.
struct IsoTpFaults {
    uint32_t dropFlowControls;    // flow controls still to leave out
    uint32_t flowControlDelayUs;  // every flow control this much later
    uint32_t overflows;           // first frames still to refuse
    uint32_t wrongSequenceAt;     // 1-based CF of the next segmented answer
    uint32_t stopAfter;           // frames of the next segmented answer
};

struct NodeState {
    uint32_t session;  // the diagnostic session
    uint8_t blockSize;
    uint8_t stMin;
    uint8_t waitFrames;
    uint8_t txDl;
    IsoTpFaults faults;
};

template <class T>
inline constexpr bool kPlain = std::is_trivially_copyable_v<T> && std::is_standard_layout_v<T>;
static_assert(kPlain<BenchHeader> && kPlain<PortState> && kPlain<WireFrame> && kPlain<ReceiveEntry> &&
              kPlain<BusState> && kPlain<NodeState> && kPlain<LinkState> && kPlain<AdapterState>);
// The same bytes in every build that may share a bench.
static_assert(sizeof(StoredFrame) == 72);
static_assert(sizeof(ClockState) == 24);
static_assert(sizeof(BenchHeader) == 96 + 16 * kMaxProcesses);
static_assert(sizeof(WireFrame) == 224);
static_assert(sizeof(ReceiveEntry) == 120);
static_assert(sizeof(PortState) == 136);
static_assert(sizeof(BusState) == 32);
static_assert(sizeof(LinkState) == 160 + 2 * kMaxMessage);
static_assert(sizeof(NodeState) == 28);

}  // namespace qvsim
