#include "simulator.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "bit_timing.h"
#include "frame.h"

namespace qvsim {
namespace {

constexpr const char* kConfigVariable = "QVAPI_SIM_CONFIG";

constexpr std::array<const char*, kFunctionCount> kFunctionNames{"QV_Init",
                                                                 "QV_UnInit",
                                                                 "QV_Enumerate",
                                                                 "QV_OpenEx",
                                                                 "QV_Close",
                                                                 "QV_Read",
                                                                 "QV_Write",
                                                                 "QV_SetBitrate",
                                                                 "QV_GetBitrate",
                                                                 "QV_SetCanMode",
                                                                 "QV_GetCanMode",
                                                                 "QV_SetTerminalRegister",
                                                                 "QV_GetTerminalRegister",
                                                                 "QV_ClearBufferEx",
                                                                 "QV_ClearBuffer",
                                                                 "QV_RecoverBusOff",
                                                                 "QV_GetStatus",
                                                                 "QV_GetTimestamp",
                                                                 "QV_GetVersion"};

constexpr uint32_t kClearReceive = 0x1111;
constexpr uint32_t kClearTransmit = 0x2222;
constexpr uint8_t kErrorStateBusOff = 3;

// Handle values: a serial above the slot index, so a stale handle never
// matches a reused slot; below 2^31 so it also fits a 32-bit pointer.
constexpr unsigned kSlotBits = 6;
static_assert(kMaxHandles <= (1u << kSlotBits));
constexpr uint64_t kSerialLimit = 1u << 24;

uint32_t microseconds(uint64_t ns) { return static_cast<uint32_t>(ns / 1000); }

void copyText(char* out, std::size_t size, const std::string& text) {
    std::memcpy(out, text.data(), std::min(size, text.size()));
}

}  // namespace

int functionIndex(const char* name) {
    if (!name) return -1;
    for (std::size_t i = 0; i < kFunctionNames.size(); ++i)
        if (std::strcmp(name, kFunctionNames[i]) == 0) return static_cast<int>(i);
    return -1;
}

Simulator& Simulator::instance() {
    // Never destroyed: a provider's worker may still call in while the process
    // runs its static destructors.
    union Holder {
        Simulator value;
        Holder() : value() {}
        ~Holder() {}
    };
    static Holder holder;
    return holder.value;
}

Simulator::Simulator() { (void)reset(); }

void Simulator::advanceBuses() {
    const uint64_t now = clock_.nowNs();
    for (const auto& bus : bench_->buses()) bus->advance(now);
}

bool Simulator::configuredText(std::string& text) {
    const char* path = std::getenv(kConfigVariable);
    if (!path || !*path) {
        text = defaultBenchJson();
        return true;
    }
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    if (!file || !(content << file.rdbuf())) {
        lastError_ = std::string("cannot read ") + kConfigVariable + " file " + path;
        return false;
    }
    text = content.str();
    return true;
}

bool Simulator::rebuild(const std::string& text) {
    BenchConfig config;
    if (!parseBench(text, config, lastError_)) return false;
    dropAllHandles();
    bench_ = std::make_unique<Bench>(config);
    benchText_ = text;
    return true;
}

void Simulator::dropAllHandles() {
    for (auto& slot : handles_) {
        if (slot.id != 0 && !slot.lost) endSession(*slot.port);
        slot = HandleSlot{};
    }
}

void Simulator::endSession(Port& port) {
    (void)port.bus.cancelPending(port, clock_.nowNs());
    port.receive.clear();
    port.overflow = false;
    port.pendingTransmit = 0;
    port.session = 0;
}

Simulator::HandleSlot* Simulator::slotOf(QV_HANDLE handle) {
    const auto value = reinterpret_cast<uintptr_t>(handle);
    HandleSlot& slot = handles_[value & ((1u << kSlotBits) - 1)];
    return value != 0 && slot.id == value ? &slot : nullptr;
}

uint32_t Simulator::lookup(QV_HANDLE handle, Port*& port) {
    if (!initialised_) return status::kNotInitialised;
    HandleSlot* slot = slotOf(handle);
    if (!slot) return status::kInvalidHandle;
    if (slot->lost) return status::kUnplugged;
    port = slot->port;
    return status::kOk;
}

// ---------------------------------------------------------------- QV_ bodies

uint32_t Simulator::init() {
    if (initialised_) return status::kOk;
    // The configured bench is read again only when its text changed, so faults
    // armed on the bench before the first QV_Init stay in place.
    if (source_ == Source::Configured) {
        std::string text;
        if (!configuredText(text)) return status::kNoSuchDevice;
        if (text != benchText_ && !rebuild(text)) return status::kNoSuchDevice;
    }
    initialised_ = true;
    return status::kOk;
}

uint32_t Simulator::uninit() {
    if (!initialised_) return status::kNotInitialised;
    dropAllHandles();
    initialised_ = false;
    return status::kOk;
}

uint32_t Simulator::enumerate(QvChannelInfo* infos, int32_t* count) {
    if (!initialised_) return status::kNotInitialised;
    if (!count) return status::kNullPointer;
    const int32_t capacity = std::max<int32_t>(*count, 0);
    if (capacity > 0 && !infos) return status::kNullPointer;
    int32_t written = 0;
    for (const auto& adapter : bench_->adapters()) {
        if (!adapter->plugged) continue;
        for (const auto& port : adapter->ports) {
            if (written == capacity) break;
            QvChannelInfo& info = infos[written++];
            info = QvChannelInfo{};
            const AdapterConfig& a = adapter->config;
            copyText(info.modelName, sizeof info.modelName, a.model);
            copyText(info.serialNumber, sizeof info.serialNumber, a.serial);
            std::copy(a.uid.begin(), a.uid.end(), info.deviceUid);
            std::copy(a.firmware.begin(), a.firmware.end(), info.firmware);
            info.vendorId = a.vendorId;
            info.productId = a.productId;
            info.port = port->config.number;
            info.capabilities = port->config.capabilities;
            std::copy(port->config.reserved.begin(), port->config.reserved.end(), info.reserved);
        }
    }
    *count = written;
    if (enumerateCountCalls_ > 0) {
        --enumerateCountCalls_;
        *count = enumerateCount_;
    }
    return status::kOk;
}

uint32_t Simulator::open(QV_HANDLE* handle, const QvChannelInfo* info, uint32_t mode, uint32_t mask,
                         const QvBitrate* timing) {
    if (!initialised_) return status::kNotInitialised;
    if (!handle || !info || !timing) return status::kNullPointer;
    *handle = nullptr;
    const auto& adapters = bench_->adapters();
    const auto found = std::find_if(adapters.begin(), adapters.end(), [&](const auto& a) {
        return std::equal(a->config.uid.begin(), a->config.uid.end(), info->deviceUid);
    });
    if (found == adapters.end()) return status::kNoSuchDevice;
    if (!(*found)->plugged) return status::kUnplugged;
    Port* port = (*found)->port(info->port);
    if (!port) return status::kNoSuchDevice;
    if (port->session != 0) return status::kInUse;
    if (mode != kModeRun && mode != kModeOffBus) return status::kInvalidValue;
    if (mask != kTerminationOn && mask != kTerminationOff) return status::kInvalidValue;
    QvBitrate programmed{};
    if (!programBitrate(*timing, port->fdCapable(), programmed)) return status::kInvalidValue;
    const auto free = std::find_if(handles_.begin(), handles_.end(),
                                   [](const HandleSlot& s) { return s.id == 0; });
    if (free == handles_.end()) return status::kLimit;

    const auto index = static_cast<uint64_t>(free - handles_.begin());
    const uint64_t id = (nextSerial_ << kSlotBits) | index;
    nextSerial_ = nextSerial_ + 1 == kSerialLimit ? 1 : nextSerial_ + 1;
    *free = HandleSlot{id, port, false};
    port->session = id;
    port->programmed = programmed;
    port->canMode = mode;
    port->terminal = mask;
    port->receive.clear();
    port->overflow = false;
    port->pendingTransmit = 0;
    *handle = reinterpret_cast<QV_HANDLE>(static_cast<uintptr_t>(id));
    return status::kOk;
}

uint32_t Simulator::close(QV_HANDLE handle) {
    if (!initialised_) return status::kNotInitialised;
    HandleSlot* slot = slotOf(handle);
    if (!slot) return status::kInvalidHandle;
    // A handle of an unplugged adapter is released all the same.
    const bool lost = slot->lost;
    if (!lost) endSession(*slot->port);
    *slot = HandleSlot{};
    return lost ? status::kUnplugged : status::kOk;
}

uint32_t Simulator::read(QV_HANDLE handle, QvCanRecord* record) {
    Port* port = nullptr;
    if (const uint32_t st = lookup(handle, port)) return st;
    if (!record) return status::kNullPointer;
    // Lost records are reported once, by a read that hands out nothing.
    if (port->overflow) {
        port->overflow = false;
        return status::kOverflow;
    }
    if (port->receive.empty() || port->receive.front().dueNs > clock_.nowNs())
        return status::kNothingToRead;
    *record = port->receive.front().record;
    port->receive.popFront();
    return status::kOk;
}

uint32_t Simulator::write(QV_HANDLE handle, const QvCanRecord* record) {
    Port* port = nullptr;
    if (const uint32_t st = lookup(handle, port)) return st;
    if (!record) return status::kNullPointer;
    CanFrame frame;
    if (!frameFromRecord(*record, frame)) return status::kInvalidValue;
    if (frame.fd && !port->fdCapable()) return status::kNotSupported;
    if (port->busOff) return status::kBusOff;
    if (port->canMode != kModeRun) return status::kOffBus;
    const uint64_t now = clock_.nowNs();
    if (const uint32_t st = port->bus.transmit(*port, frame, *record, now)) return st;
    port->bus.advance(now);
    return status::kOk;
}

uint32_t Simulator::setBitrate(QV_HANDLE handle, const QvBitrate* timing) {
    Port* port = nullptr;
    if (const uint32_t st = lookup(handle, port)) return st;
    if (!timing) return status::kNullPointer;
    QvBitrate programmed{};
    if (!programBitrate(*timing, port->fdCapable(), programmed)) return status::kInvalidValue;
    port->programmed = programmed;
    return status::kOk;
}

uint32_t Simulator::getBitrate(QV_HANDLE handle, QvBitrate* timing) {
    Port* port = nullptr;
    if (const uint32_t st = lookup(handle, port)) return st;
    if (!timing) return status::kNullPointer;
    *timing = port->readBack.value_or(port->programmed);
    return status::kOk;
}

uint32_t Simulator::setCanMode(QV_HANDLE handle, uint32_t mode) {
    Port* port = nullptr;
    if (const uint32_t st = lookup(handle, port)) return st;
    if (mode != kModeRun && mode != kModeOffBus) return status::kInvalidValue;
    if (mode == kModeOffBus) (void)port->bus.cancelPending(*port, clock_.nowNs());
    port->canMode = mode;
    return status::kOk;
}

uint32_t Simulator::getCanMode(QV_HANDLE handle, uint32_t* mode) {
    Port* port = nullptr;
    if (const uint32_t st = lookup(handle, port)) return st;
    if (!mode) return status::kNullPointer;
    *mode = port->canMode;
    return status::kOk;
}

uint32_t Simulator::setTerminal(QV_HANDLE handle, uint32_t value) {
    Port* port = nullptr;
    if (const uint32_t st = lookup(handle, port)) return st;
    if (value != kTerminationOn && value != kTerminationOff) return status::kInvalidValue;
    port->terminal = value;
    return status::kOk;
}

uint32_t Simulator::getTerminal(QV_HANDLE handle, uint32_t* value) {
    Port* port = nullptr;
    if (const uint32_t st = lookup(handle, port)) return st;
    if (!value) return status::kNullPointer;
    *value = port->terminal;
    return status::kOk;
}

uint32_t Simulator::clearBuffers(QV_HANDLE handle, uint32_t mask, bool reportEmpty) {
    Port* port = nullptr;
    if (const uint32_t st = lookup(handle, port)) return st;
    if (mask == 0 || (mask & ~(kClearReceive | kClearTransmit)) != 0) return status::kInvalidValue;
    const uint64_t now = clock_.nowNs();
    std::size_t cleared = 0;
    if (mask & kClearReceive) {
        // Late confirmations are not in the buffer yet; they still come.
        cleared += port->receive.removeIf([now](const ReceiveEntry& e) { return e.dueNs <= now; });
        cleared += port->overflow ? 1 : 0;
        port->overflow = false;
    }
    if (mask & kClearTransmit) cleared += port->bus.cancelPending(*port, now);
    return cleared == 0 && reportEmpty ? status::kNotSupported : status::kOk;
}

uint32_t Simulator::recoverBusOff(QV_HANDLE handle) {
    Port* port = nullptr;
    if (const uint32_t st = lookup(handle, port)) return st;
    port->busOff = false;
    port->status = {};
    return status::kOk;
}

uint32_t Simulator::getStatus(QV_HANDLE handle, uint8_t* out) {
    Port* port = nullptr;
    if (const uint32_t st = lookup(handle, port)) return st;
    if (!out) return status::kNullPointer;
    std::array<uint8_t, 8> s = port->status;
    if (port->busOff && s[0] == 0) s[0] = kErrorStateBusOff;
    std::copy(s.begin(), s.end(), out);
    return status::kOk;
}

uint32_t Simulator::getTimestamp(QV_HANDLE handle, uint32_t* timestamp) {
    Port* port = nullptr;
    if (const uint32_t st = lookup(handle, port)) return st;
    if (!timestamp) return status::kNullPointer;
    *timestamp = microseconds(clock_.nowNs());
    return status::kOk;
}

// ---------------------------------------------------------------- control bodies

int32_t Simulator::reset() {
    dropAllHandles();
    initialised_ = false;
    counters_ = {};
    version_ = kDefaultVersion;
    enumerateCount_ = 0;
    enumerateCountCalls_ = 0;
    clock_.restart();
    source_ = Source::Configured;
    std::string text;
    benchText_.clear();
    if (configuredText(text) && rebuild(text)) return 0;
    // Nothing usable configured: an empty bench, and QV_Init tries again.
    bench_ = std::make_unique<Bench>(BenchConfig{});
    return QVSIM_E_INVALID;
}

int32_t Simulator::loadBench(const char* json) {
    if (!json) return QVSIM_E_INVALID;
    BenchConfig config;
    if (!parseBench(json, config, lastError_)) return QVSIM_E_INVALID;
    if (reset() != 0) lastError_.clear();
    bench_ = std::make_unique<Bench>(config);
    benchText_ = json;
    source_ = Source::Loaded;
    return 0;
}

uint32_t Simulator::lastError(char* buffer, uint32_t size) const {
    if (buffer && size > 0) {
        const std::size_t n = std::min<std::size_t>(size - 1, lastError_.size());
        std::memcpy(buffer, lastError_.data(), n);
        buffer[n] = '\0';
    }
    return static_cast<uint32_t>(lastError_.size());
}

int32_t Simulator::findAdapter(const char* uidHex) const {
    const auto uid = uidHex ? parseUid(uidHex) : std::nullopt;
    if (!uid) return QVSIM_E_INVALID;
    const auto& adapters = bench_->adapters();
    for (std::size_t i = 0; i < adapters.size(); ++i)
        if (adapters[i]->config.uid == *uid) return static_cast<int32_t>(i);
    return QVSIM_E_UNKNOWN;
}

int32_t Simulator::setPlugged(int32_t index, bool plugged) {
    Adapter* adapter = bench_->adapter(index);
    if (!adapter) return QVSIM_E_UNKNOWN;
    if (!plugged && adapter->plugged) {
        for (auto& slot : handles_) {
            if (slot.id == 0 || slot.lost || &slot.port->adapter != adapter) continue;
            endSession(*slot.port);
            slot.lost = true;  // stays dead after a replug, as a re-enumerated device would
        }
    }
    adapter->plugged = plugged;
    return 0;
}

int32_t Simulator::failNext(const char* name, uint32_t st, uint32_t count) {
    const int index = functionIndex(name);
    if (index < 0) return QVSIM_E_UNKNOWN;
    counters_[static_cast<std::size_t>(index)].failStatus = st;
    counters_[static_cast<std::size_t>(index)].failRemaining = count;
    return 0;
}

int64_t Simulator::callCount(const char* name) const {
    const int index = functionIndex(name);
    if (index < 0) return QVSIM_E_UNKNOWN;
    return static_cast<int64_t>(counters_[static_cast<std::size_t>(index)].calls);
}

uint32_t Simulator::openHandles() const {
    return static_cast<uint32_t>(std::count_if(handles_.begin(), handles_.end(),
                                               [](const HandleSlot& s) { return s.id != 0; }));
}

void Simulator::setEnumerateCount(int32_t count, uint32_t calls) {
    enumerateCount_ = count;
    enumerateCountCalls_ = calls;
}

int32_t Simulator::injectRecord(int32_t adapter, uint32_t number, const QvCanRecord* record) {
    Port* p = port(adapter, number);
    if (!p) return QVSIM_E_UNKNOWN;
    if (!record) return QVSIM_E_INVALID;
    return p->deliver(*record, clock_.nowNs()) ? 0 : QVSIM_E_LIMIT;
}

int32_t Simulator::sendOnBus(const char* name, const QvCanRecord* record) {
    Bus* b = bus(name);
    if (!b) return QVSIM_E_UNKNOWN;
    CanFrame frame;
    if (!record || !frameFromRecord(*record, frame)) return QVSIM_E_INVALID;
    const uint64_t now = clock_.nowNs();
    if (b->inject(frame, now) != status::kOk) return QVSIM_E_LIMIT;
    b->advance(now);
    return 0;
}

int32_t Simulator::setBusOff(int32_t adapter, uint32_t number, bool busOff) {
    Port* p = port(adapter, number);
    if (!p) return QVSIM_E_UNKNOWN;
    if (busOff) (void)p->bus.cancelPending(*p, clock_.nowNs());
    p->busOff = busOff;
    return 0;
}

}  // namespace qvsim
