// The simulated adapter library as one process sees it: the bench it is on
// (its own, or one shared with other processes), and what belongs to this
// process alone: the open handles, the call counters and armed call
// failures, the last error. One mutex orders this process's calls; a shared
// bench's own lock orders the processes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bench.h"
#include "membership.h"
#include "qvapi.h"
#include "qvsim.h"
#include "status.h"

namespace qvsim {

enum class Fn {
    Init,
    UnInit,
    Enumerate,
    OpenEx,
    Close,
    Read,
    Write,
    SetBitrate,
    GetBitrate,
    SetCanMode,
    GetCanMode,
    SetTerminalRegister,
    GetTerminalRegister,
    ClearBufferEx,
    ClearBuffer,
    RecoverBusOff,
    GetStatus,
    GetTimestamp,
    GetVersion,
    Count
};
inline constexpr std::size_t kFunctionCount = static_cast<std::size_t>(Fn::Count);
// -1 when no QV_ function has this name.
int functionIndex(const char* name);

inline constexpr std::size_t kMaxHandles = 64;
inline constexpr uint32_t kDefaultVersion = 0x02010300;

class Simulator {
  public:
    static Simulator& instance();
    Simulator();

    // Runs one QV_ function on the bench: counts it, answers an armed failure
    // instead, and keeps exceptions inside the library.
    template <class Body>
    uint32_t call(Fn fn, Body&& body) {
        std::lock_guard lock(mutex_);
        if (const auto armed = countCall(fn)) return *armed;
        if (gone_) return status::kUnplugged;
        return onBench(body, status::kLimit);
    }
    // The same for QV_Init, which may replace the bench and so takes its lock itself.
    template <class Body>
    uint32_t callReplacing(Fn fn, Body&& body) {
        std::lock_guard lock(mutex_);
        if (const auto armed = countCall(fn)) return *armed;
        if (gone_) return status::kUnplugged;
        try {
            return body();
        } catch (...) {
            return status::kLimit;
        }
    }

    // Runs one control function under the same locks.
    template <class Body>
    auto control(Body&& body) -> decltype(body()) {
        using Result = decltype(body());
        std::lock_guard lock(mutex_);
        if (gone_) return static_cast<Result>(QVSIM_E_LIMIT);
        return onBench(body, static_cast<Result>(QVSIM_E_LIMIT));
    }
    // A control function of this process alone (the last error, the bench's
    // name): answered without the bench, so also when it is damaged.
    template <class Body>
    auto local(Body&& body) -> decltype(body()) {
        std::lock_guard lock(mutex_);
        return body();
    }
    // QVSIM_Reset and QVSIM_LoadBench: they replace the bench.
    template <class Body>
    int32_t controlReplacing(Body&& body) {
        std::lock_guard lock(mutex_);
        if (gone_) return QVSIM_E_LIMIT;
        try {
            return body();
        } catch (...) {
            return QVSIM_E_LIMIT;
        }
    }

    // Leaves a shared bench as the process ends, where its name would outlive it.
    static void leaveAtExit();

    // ---- QV_ bodies (bench lock held, but init: replacing)
    [[nodiscard]] uint32_t init();
    [[nodiscard]] uint32_t uninit();
    [[nodiscard]] uint32_t enumerate(QvChannelInfo* infos, int32_t* count);
    [[nodiscard]] uint32_t open(QV_HANDLE* handle, const QvChannelInfo* info, uint32_t mode, uint32_t mask,
                                const QvBitrate* timing);
    [[nodiscard]] uint32_t close(QV_HANDLE handle);
    [[nodiscard]] uint32_t read(QV_HANDLE handle, QvCanRecord* record);
    [[nodiscard]] uint32_t write(QV_HANDLE handle, const QvCanRecord* record);
    [[nodiscard]] uint32_t setBitrate(QV_HANDLE handle, const QvBitrate* timing);
    [[nodiscard]] uint32_t getBitrate(QV_HANDLE handle, QvBitrate* timing);
    [[nodiscard]] uint32_t setCanMode(QV_HANDLE handle, uint32_t mode);
    [[nodiscard]] uint32_t getCanMode(QV_HANDLE handle, uint32_t* mode);
    [[nodiscard]] uint32_t setTerminal(QV_HANDLE handle, uint32_t value);
    [[nodiscard]] uint32_t getTerminal(QV_HANDLE handle, uint32_t* value);
    [[nodiscard]] uint32_t clearBuffers(QV_HANDLE handle, uint32_t mask, bool reportEmpty);
    [[nodiscard]] uint32_t recoverBusOff(QV_HANDLE handle);
    [[nodiscard]] uint32_t getStatus(QV_HANDLE handle, uint8_t* status);
    [[nodiscard]] uint32_t getTimestamp(QV_HANDLE handle, uint32_t* timestamp);
    uint32_t version() const { return version_; }

    // ---- control bodies (bench lock held, but reset and loadBench: replacing)
    [[nodiscard]] int32_t reset();
    [[nodiscard]] int32_t loadBench(const char* json);
    uint32_t lastError(char* buffer, uint32_t size) const;
    uint32_t benchName(char* buffer, uint32_t size) const;
    uint64_t repairs() const { return bench_->header().repairs; }
    int32_t findAdapter(const char* uidHex) const;
    [[nodiscard]] int32_t setPlugged(int32_t adapter, bool plugged);
    [[nodiscard]] int32_t failNext(const char* name, uint32_t status, uint32_t count);
    void holdNextStep(uint32_t milliseconds, QvsimHeldCallback held, void* context);
    int64_t callCount(const char* name) const;
    uint32_t openHandles() const;
    bool initialised() const { return initialised_; }
    void setEnumerateCount(int32_t count, uint32_t calls);
    void setVersion(uint32_t version) { version_ = version; }
    [[nodiscard]] int32_t injectRecord(int32_t adapter, uint32_t port, const QvCanRecord* record);
    [[nodiscard]] int32_t sendOnBus(const char* bus, const QvCanRecord* frame);
    Port* port(int32_t adapter, uint32_t number) const { return bench_->port(adapter, number); }
    Adapter* adapter(int32_t index) const { return bench_->adapter(index); }
    Bus* bus(const char* name) const { return name ? bench_->bus(name) : nullptr; }
    [[nodiscard]] int32_t setBusOff(int32_t adapter, uint32_t port, bool busOff);
    Clock& clock() { return bench_->clock(); }

  private:
    struct Counter {
        uint64_t calls = 0;
        uint32_t failStatus = 0;
        uint32_t failRemaining = 0;
    };
    struct HandleSlot {
        uint64_t id = 0;  // 0: free
        uint32_t port = 0;
        uint64_t session = 0;
        uint32_t unplugs = 0;  // the adapter's unplug count at open
        bool lost = false;     // its adapter was unplugged since
    };
    enum class Source { Configured, Loaded };

    // An armed failure's status, or nothing; counts the call either way.
    std::optional<uint32_t> countCall(Fn fn);

    // One step on the bench: lock, housekeeping, lazy delivery, the body, and
    // the journal's commit; a failure anywhere undoes the step.
    template <class Body, class Result>
    Result onBench(Body& body, Result failure) {
        const BenchLock held(*bench_);
        if (!held) {
            noteDamage();
            return failure;
        }
        try {
            releaseDepartedNow();
            advanceBuses();
            const Result result = body();
            bench_->journal().commit();
            // Cut short under this step: what it read and wrote was not the bench.
            if (noteDamage()) return failure;
            return result;
        } catch (const std::exception& e) {
            bench_->journal().rollback();
            // A segment cut short under the step reads as zeros, which fail
            // the checks too: the cut is what to tell.
            if (!noteDamage()) noteFailure(e);
            return failure;
        }
    }
    // Keeps the memory's damage as the last error; true when there is some.
    bool noteDamage();
    void noteFailure(const std::exception& e);
    // QVSIM_HoldNextStep: waits before the next commit of a change, once.
    static void holdBeforeCommit(void* simulator, Journal::Moment moment);
    void releaseDepartedNow();
    void advanceBuses();
    [[nodiscard]] bool configuredText(std::string& text);
    // Replaces the bench with the one `text` describes; false (the bench as
    // it was) when it cannot be parsed or joined.
    // Image files named relative to the bench file; false (lastError_ says why) when one cannot be written.
    [[nodiscard]] bool placeImageFiles(BenchConfig& config, const std::string& benchFile);
    [[nodiscard]] bool rebuild(const std::string& text);
    // Closes this process's handles and leaves the bench; an empty bench
    // remains when it was shared.
    void leave();
    // Handles, counters, faults of calls and the bench's source as after loading.
    void resetProcess();
    // Closes this process's handles (bench lock held).
    void dropAllHandles();
    [[nodiscard]] uint32_t lookup(QV_HANDLE handle, Port*& port);
    HandleSlot* slotOf(QV_HANDLE handle);

    std::mutex mutex_;  // guards everything below
    std::unique_ptr<Bench> bench_;
    uint32_t processSlot_ = 0;
    bool gone_ = false;  // left at exit
    Source source_ = Source::Configured;
    std::string loadedText_;
    std::string benchText_;  // what bench_ was built from; empty when no bench could be
    std::string lastError_;
    std::array<HandleSlot, kMaxHandles> handles_{};
    uint64_t nextSerial_ = 1;
    std::array<Counter, kFunctionCount> counters_{};
    bool initialised_ = false;
    uint32_t version_ = kDefaultVersion;
    int32_t enumerateCount_ = 0;
    uint32_t enumerateCountCalls_ = 0;
    std::chrono::steady_clock::time_point lastDepartureCheck_{};
    uint32_t holdMs_ = 0;
    QvsimHeldCallback held_ = nullptr;
    void* heldContext_ = nullptr;
};

}  // namespace qvsim
