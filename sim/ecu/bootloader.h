// A reprogramming target's diagnostic services: sessions with their timers,
// SecurityAccess, the download (erase, RequestDownload, TransferData, exit,
// checks), reset, DIDs and DTCs. Its state lives in the bench's memory
// (boot_state.h); this is one process's view of it, as for the links.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "boot_state.h"
#include "diagnostic_server.h"
#include "isotp_server_link.h"
#include "journal.h"
#include "memory_image.h"
#include "node_config.h"
#include "state.h"

namespace qvsim {

// Where a bootloader's parts lie in the bench's memory.
struct BootMemory {
    const BootState* state = nullptr;
    const uint8_t* dids = nullptr;  // the writable DIDs' bytes, in configured order
    const uint8_t* image = nullptr;
};

class Bootloader {
  public:
    using Bytes = std::vector<uint8_t>;

    struct Reply {
        std::optional<Bytes> answer;  // nothing: suppressed, or lost on purpose
        bool reset = false;           // the node went silent: its links drop what they held
    };
    // An answer the node sends later, on one of its links.
    struct Later {
        uint32_t link;
        bool fd;
        bool brs;
        Bytes answer;
    };

    Bootloader(const NodeConfig& config, const NodeState& node, BootMemory memory, uint32_t linkCount,
               Journal& journal);
    Bootloader(const Bootloader&) = delete;
    Bootloader& operator=(const Bootloader&) = delete;

    // Unjournalled: a fresh bench nobody else sees yet.
    void initialise();

    Reply handle(const IsoTpRequest& request, uint32_t link, std::size_t maxResponse, uint64_t nowNs);
    // A frame of a request still coming in: the session timer does not run
    // out while a long request arrives.
    void receiving(uint64_t nowNs);
    // Resetting: the node hears nothing.
    bool silent(uint64_t nowNs) const { return state().silentUntilNs > nowNs; }
    std::optional<uint64_t> dueNs() const;
    std::optional<Later> poll(uint64_t nowNs);

    BootFaults& editFaults() { return journal_->edit(memory_.state->faults); }
    const BootState& state() const { return *memory_.state; }
    const MemoryImage& image() const { return image_; }

    // The state is one a bootloader can be in; what a joining process checks.
    static bool wellFormed(const BootState& state, const BootloaderConfig& config, uint32_t linkCount);
    // Bytes of the writable DIDs together.
    static std::size_t didStoreSize(const NodeConfig& config);

  private:
    using Answer = std::optional<Bytes>;
    struct Request {
        std::span<const uint8_t> bytes;
        uint32_t link;
        bool fd;
        bool brs;
        std::size_t maxResponse;
        uint64_t nowNs;
        uint8_t sid() const { return bytes[0]; }
        std::size_t size() const { return bytes.size(); }
    };

    BootState& edit() { return journal_->edit(*memory_.state); }
    uint8_t session() const { return static_cast<uint8_t>(node_->session); }
    const SessionTiming& timing() const;
    const BootloaderConfig& boot() const { return *config_.bootloader; }
    void check() const;

    // bootloader.cpp: sessions, reset, tester present, timers
    Answer dispatch(const Request& r, bool& reset);
    Answer sessionControl(const Request& r);
    Answer ecuReset(const Request& r, bool& reset);
    Answer testerPresent(const Request& r);
    void enterSession(uint8_t session, uint64_t nowNs);
    void restartS3(uint64_t nowNs);
    void startReset(uint64_t nowNs);
    void holdAnswer(const Request& r, uint32_t kind, Bytes finalAnswer, uint32_t pendings, uint64_t intervalNs,
                    uint64_t doneNs);
    Later finish(uint64_t nowNs);

    // bootloader_security.cpp
    Answer securityAccess(const Request& r);
    const SecurityLevelConfig* level(uint8_t requestSeedLevel, std::size_t& index) const;
    uint32_t nextSeed(uint8_t length);

    // bootloader_transfer.cpp: routines and the download
    Answer routineControl(const Request& r);
    Answer eraseMemory(const Request& r, uint8_t sub);
    Answer checkMemory(const Request& r, uint8_t sub);
    Answer requestDownload(const Request& r);
    Answer transferData(const Request& r, bool& reset);
    Answer transferExit();

    // bootloader_data.cpp: DIDs, DTCs, communication and DTC setting
    Answer readDataByIdentifier(const Request& r);
    Answer writeDataByIdentifier(const Request& r);
    Answer readDtcInformation(const Request& r);
    Answer clearDtcInformation(const Request& r);
    Answer communicationControl(const Request& r);
    Answer controlDtcSetting(const Request& r);
    const DidConfig* did(uint16_t id, std::size_t& storeOffset) const;

    const NodeConfig& config_;
    const NodeState* node_;
    BootMemory memory_;
    uint32_t linkCount_;
    Journal* journal_;
    DiagnosticServer obd_;
    MemoryImage image_;
};

// A negative answer.
inline std::vector<uint8_t> refuse(uint8_t service, uint8_t code) { return {0x7F, service, code}; }

namespace nrc {
inline constexpr uint8_t kServiceNotSupported = 0x11;
inline constexpr uint8_t kSubFunctionNotSupported = 0x12;
inline constexpr uint8_t kIncorrectLength = 0x13;
inline constexpr uint8_t kResponseTooLong = 0x14;
inline constexpr uint8_t kBusyRepeat = 0x21;
inline constexpr uint8_t kConditionsNotCorrect = 0x22;
inline constexpr uint8_t kSequenceError = 0x24;
inline constexpr uint8_t kOutOfRange = 0x31;
inline constexpr uint8_t kSecurityDenied = 0x33;
inline constexpr uint8_t kInvalidKey = 0x35;
inline constexpr uint8_t kExceededAttempts = 0x36;
inline constexpr uint8_t kDelayNotExpired = 0x37;
inline constexpr uint8_t kTransferSuspended = 0x71;
inline constexpr uint8_t kWrongBlockSequence = 0x73;
inline constexpr uint8_t kResponsePending = 0x78;
inline constexpr uint8_t kSubFunctionNotInSession = 0x7E;
inline constexpr uint8_t kServiceNotInSession = 0x7F;
}  // namespace nrc

inline constexpr uint8_t kSuppressBit = 0x80;
inline constexpr uint8_t kDefaultSession = 1;
inline constexpr uint8_t kProgrammingSession = 2;
inline constexpr uint8_t kExtendedSession = 3;

}  // namespace qvsim
