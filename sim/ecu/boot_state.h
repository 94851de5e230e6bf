// A reprogramming target's state in the bench's memory, beside its NodeState:
// fixed sizes and plain numbers, so a shared bench holds it as it holds the rest.
// The memory image and the writable DIDs' bytes follow it (layout.h).
#pragma once

#include <cstdint>
#include <type_traits>

#include "bootloader_config.h"

namespace qvsim {

struct SecurityLevelState {
    uint32_t failed;  // wrong keys since the last good one or the last delay
    uint32_t pad;
    uint64_t delayUntilNs;  // no seed before this
};

// Faults still armed; each is cleared when it fires.
struct BootFaults {
    uint32_t negativeAtBlock;
    uint32_t negativeCode;
    uint32_t pendingAtBlock;
    uint32_t pendingCount;
    uint32_t pendingIntervalUs;
    uint32_t lostAnswerAtBlock;
    uint32_t resetAtBlock;
    uint32_t pad;
};

// An answer the node owes after response-pending answers: an erase running,
// or a storm of 0x78 a test asked for.
struct PendingAnswer {
    uint32_t kind;  // BootKind
    uint32_t link;  // which of the node's address pairs asked
    uint8_t fd;
    uint8_t brs;
    uint8_t service;
    uint8_t finalLength;
    uint32_t pendingLeft;  // 0x78 answers still to send (a storm)
    uint64_t nextPendingNs;
    uint64_t intervalNs;
    uint64_t doneNs;  // the final answer, once no 0x78 is left to send
    uint8_t finalAnswer[16];
    uint32_t eraseOffset;  // image offset and length erased at doneNs
    uint32_t eraseLength;
};

struct DownloadState {
    uint32_t active;
    uint32_t address;  // as requested
    uint32_t size;
    uint32_t offset;    // in the image
    uint32_t received;  // bytes written so far
    uint32_t blocks;    // distinct blocks taken
    uint32_t counter;   // the last block's sequence counter
    uint32_t lastLength;
    uint32_t maxBlock;  // maxNumberOfBlockLength as answered
    uint32_t pad;
};

struct BootState {
    uint32_t unlockedLevel;  // 0: locked
    uint32_t seedLevel;      // a seed is out for this level; 0: none
    uint32_t seed;
    uint32_t random;  // xorshift state for seeds, never 0
    uint64_t s3DueNs;  // back to the default session then; 0: not running
    uint64_t silentUntilNs;
    DownloadState download;
    // The range of the last RequestDownload, for a check without a range.
    uint32_t lastAddress;
    uint32_t lastSize;
    uint32_t completedDownloads;  // since the session began
    uint32_t checkFailed;
    uint32_t communication;  // CommunicationControl's last control type
    uint32_t dtcSettingOff;
    PendingAnswer pending;
    BootFaults faults;
    SecurityLevelState levels[kMaxSecurityLevels];
    uint8_t dtcStatus[kMaxDtcs];
};

enum BootKind : uint32_t { kNothingPending = 0, kErasing = 1, kHolding = 2 };

static_assert(std::is_trivially_copyable_v<BootState> && std::is_standard_layout_v<BootState>);
// The same bytes in every build that may share a bench.
static_assert(sizeof(SecurityLevelState) == 16);
static_assert(sizeof(BootFaults) == 32);
static_assert(sizeof(PendingAnswer) == 64);
static_assert(sizeof(DownloadState) == 40);
static_assert(sizeof(BootState) == 32 + 40 + 24 + 64 + 32 + 16 * kMaxSecurityLevels + kMaxDtcs);

}  // namespace qvsim
