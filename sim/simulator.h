// The whole simulated adapter library behind one mutex: the bench, the open
// handles, the call counters and armed failures, the clock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "bench.h"
#include "clock.h"
#include "qvapi.h"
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

    // Runs one QV_ function: counts it, answers an armed failure instead, and
    // keeps exceptions inside the library.
    template <class Body>
    uint32_t call(Fn fn, Body&& body) {
        std::lock_guard lock(mutex_);
        Counter& c = counters_[static_cast<std::size_t>(fn)];
        ++c.calls;
        if (c.failRemaining > 0) {
            --c.failRemaining;
            return c.failStatus;
        }
        try {
            advanceBuses();
            return body();
        } catch (...) {
            return status::kLimit;
        }
    }

    // Runs one control function under the same lock.
    template <class Body>
    auto control(Body&& body) -> decltype(body()) {
        std::lock_guard lock(mutex_);
        try {
            advanceBuses();
            return body();
        } catch (...) {
            return static_cast<decltype(body())>(QVSIM_E_LIMIT);
        }
    }

    // ---- QV_ bodies (mutex held)
    [[nodiscard]] uint32_t init();
    [[nodiscard]] uint32_t uninit();
    [[nodiscard]] uint32_t enumerate(QvChannelInfo* infos, int32_t* count);
    [[nodiscard]] uint32_t open(QV_HANDLE* handle, const QvChannelInfo* info, uint32_t mode,
                                uint32_t mask, const QvBitrate* timing);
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

    // ---- control bodies (mutex held)
    [[nodiscard]] int32_t reset();
    [[nodiscard]] int32_t loadBench(const char* json);
    uint32_t lastError(char* buffer, uint32_t size) const;
    int32_t findAdapter(const char* uidHex) const;
    [[nodiscard]] int32_t setPlugged(int32_t adapter, bool plugged);
    [[nodiscard]] int32_t failNext(const char* name, uint32_t status, uint32_t count);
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
    Clock& clock() { return clock_; }

  private:
    struct Counter {
        uint64_t calls = 0;
        uint32_t failStatus = 0;
        uint32_t failRemaining = 0;
    };
    struct HandleSlot {
        uint64_t id = 0;  // 0: free
        Port* port = nullptr;
        bool lost = false;  // its adapter was unplugged
    };
    enum class Source { Configured, Loaded };

    void advanceBuses();
    [[nodiscard]] bool configuredText(std::string& text);
    [[nodiscard]] bool rebuild(const std::string& text);
    void dropAllHandles();
    void endSession(Port& port);
    [[nodiscard]] uint32_t lookup(QV_HANDLE handle, Port*& port);
    HandleSlot* slotOf(QV_HANDLE handle);

    std::mutex mutex_;  // guards everything below
    std::unique_ptr<Bench> bench_;
    Source source_ = Source::Configured;
    std::string benchText_;  // what bench_ was built from
    std::string lastError_;
    std::array<HandleSlot, kMaxHandles> handles_{};
    uint64_t nextSerial_ = 1;
    std::array<Counter, kFunctionCount> counters_{};
    bool initialised_ = false;
    uint32_t version_ = kDefaultVersion;
    int32_t enumerateCount_ = 0;
    uint32_t enumerateCountCalls_ = 0;
    Clock clock_;
};

}  // namespace qvsim
