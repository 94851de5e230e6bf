/*
 * Runs the QV_ calls and the simulation's controls against one Bench, which may be shared with
 * other processes. The Simulator keeps what belongs to this process: the handle table, call
 * counters, armed failures and the last error; port, adapter and bus state lives in the bench. A
 * call on a handle goes through lookup to its Port, then reads the state or edits it. Some methods
 * commit the journal themselves, while others return with their edits uncommitted. Replacing a
 * bench goes through leave, which gives up the handles first.
 */
#include "simulator.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

#include "bit_timing.h"
#include "damage.h"
#include "frame.h"
#include "memory_image.h"
#include "message.h"

namespace qvsim {
namespace {

constexpr const char* kConfigVariable = "QVAPI_SIM_CONFIG";

// The order must match the values of Fn: countCall indexes counters_ by Fn, while failNext and
// callCount index it by the position found here.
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

// The two masks share no bits and clearBuffers tests them bit by bit: 0x3333 clears both
// directions, 0x0001 counts as receive, and 0x4444 is refused.
constexpr uint32_t kClearReceive = 0x1111;
constexpr uint32_t kClearTransmit = 0x2222;
constexpr uint8_t kErrorStateBusOff = 3;

// Handle values: a serial above the slot index, so a stale handle never
// matches a reused slot; below 2^31 so it also fits a 32-bit pointer.
constexpr unsigned kSlotBits = 6;
static_assert(kMaxHandles <= (1u << kSlotBits));
// The largest handle has serial 2^24 - 1 and slot 63, which gives 2^30 - 1.
constexpr uint64_t kSerialLimit = 1u << 24;

// How often a call looks for processes of a shared bench that ended without
// leaving, so their ports can be opened again (an open of such a port looks at once).
constexpr auto kDepartureCheckInterval = std::chrono::milliseconds(250);

uint32_t microseconds(uint64_t ns) { return static_cast<uint32_t>(ns / 1000); }

// Cuts the text at size and adds no terminator; enumerate zeroes the record beforehand, so a
// shorter text is followed by zeros.
void copyText(char* out, std::size_t size, const std::string& text) {
    std::memcpy(out, text.data(), std::min(size, text.size()));
}

// The bench of no adapters a process falls back on when none can be built.
std::unique_ptr<Bench> emptyBench() {
    std::string error;
    uint32_t slot = 0;
    return makeBench(BenchConfig{}, std::string(), slot, error);
}

// Lets leaveAtExit find the simulator without calling instance(), which would build one at exit in
// a process that had not used it.
std::atomic<Simulator*> constructed{nullptr};

// A static of this library: its destructor runs when the process ends normally.
struct ProcessEnd {
    ~ProcessEnd() { Simulator::leaveAtExit(); }
} processEnd;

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
        // A union does not destroy its members by itself, so with the empty destructor below,
        // value outlives the end of the process's statics.
        Simulator value;
        Holder() : value() {}
        ~Holder() {}
    };
    static Holder holder;
    return holder.value;
}

// bench_ has to hold a bench before reset runs, because reset first leaves the current one and
// dereferences it.
Simulator::Simulator() : bench_(emptyBench()) {
    (void)reset();
    // Published last, so leaveAtExit does not see a simulator whose reset is still running.
    constructed = this;
}

void Simulator::leaveAtExit() {
    Simulator* sim = constructed.load();
    if (!sim || !BenchMemory::leaveAtExit()) return;
    // A thread stopped inside a call may never let go: try for a short while.
    std::unique_lock lock(sim->mutex_, std::defer_lock);
    // Up to 50 attempts with a sleep of 1 ms after each failed one, so exit is delayed by roughly
    // 50 ms at the least when the mutex stays taken.
    for (int i = 0; i < 50 && !lock.try_lock(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Without the mutex the bench is left untouched, since another thread may be in the middle of
    // using it. gone_ keeps a second pass from leaving twice.
    if (!lock.owns_lock() || sim->gone_ || !sim->bench_->memory().shared()) return;
    leaveBench(*sim->bench_, sim->processSlot_, true);
    sim->gone_ = true;
}

// Counts the call even when it is made to fail. After failNext with a count of 2, the next two
// calls return the armed status and the third returns nullopt, meaning no failure is armed.
std::optional<uint32_t> Simulator::countCall(Fn fn) {
    Counter& c = counters_[static_cast<std::size_t>(fn)];
    ++c.calls;
    if (c.failRemaining == 0) return std::nullopt;
    --c.failRemaining;
    return c.failStatus;
}

// Exceptions of other types leave lastError_ as it was.
void Simulator::noteFailure(const std::exception& e) {
    if (dynamic_cast<const Damaged*>(&e)) lastError_ = message({bench_->memory().where(), ": ", e.what()});
}

bool Simulator::noteDamage() {
    const std::string damage = bench_->memory().damage();
    if (damage.empty()) return false;
    lastError_ = message({"damaged bench: ", damage});
    return true;
}

// Arms a single hold on the journal of the current bench; 0 milliseconds takes the observer off
// again.
void Simulator::holdNextStep(uint32_t milliseconds, QvsimHeldCallback held, void* context) {
    holdMs_ = milliseconds;
    held_ = held;
    heldContext_ = context;
    bench_->journal().observe(milliseconds != 0 ? &Simulator::holdBeforeCommit : nullptr, this);
}

void Simulator::holdBeforeCommit(void* simulator, Journal::Moment moment) {
    // Called only with changes saved and not committed: the bench locked, the step half done.
    if (moment != Journal::Moment::BeforeCommit) return;
    auto& self = *static_cast<Simulator*>(simulator);
    // Taken off before the callback runs, so the hold happens once and a commit made by the
    // callback cannot enter it again. The callback comes before the sleep and so marks the start
    // of the hold.
    self.bench_->journal().observe(nullptr, nullptr);
    if (self.held_) self.held_(self.heldContext_);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::exchange(self.holdMs_, 0)));
}

void Simulator::releaseDepartedNow() {
    if (!bench_->memory().shared()) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastDepartureCheck_ < kDepartureCheckInterval) return;
    // Set before the work, so a release that throws is also not tried again until the interval has
    // passed.
    lastDepartureCheck_ = now;
    releaseDeparted(*bench_, processSlot_, bench_->clock().nowNs());
    // Committed on its own: a later rollback in the same call does not bring the departed
    // processes' sessions back.
    bench_->journal().commit();
}

// One reading of the clock serves the whole loop, so the buses are brought to the same instant.
void Simulator::advanceBuses() {
    const uint64_t now = bench_->clock().nowNs();
    for (const auto& bus : bench_->buses()) bus->advance(now);
}

// An unset or empty variable selects the built-in bench and counts as success. On false,
// lastError_ says why the file could not be read.
bool Simulator::configuredText(std::string& text) {
    const char* path = std::getenv(kConfigVariable);
    if (!path || !*path) {
        text = defaultBenchJson();
        return true;
    }
    std::error_code folder;
    // Opening a stream need not set errno, so an old value is cleared first; if it is still 0
    // after a failure, the message falls back to "cannot open it".
    errno = 0;
    std::ifstream file(path, std::ios::binary);
    const int reason = errno;
    // On some platforms a folder opens like a file and fails only when read, hence the separate
    // test. The error_code overload keeps that test from throwing.
    if (!file || std::filesystem::is_directory(path, folder)) {
        lastError_ = message({"cannot read ", kConfigVariable, " file ", path, ": ",
                              file ? "it is a folder" : reason != 0 ? std::strerror(reason) : "cannot open it"});
        return false;
    }
    text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return true;
}

// Parsing and the image file checks come before leave(), so a text that fails them costs neither
// the current bench nor its handles. After leave() the handles are gone, even if makeBench then
// fails.
bool Simulator::rebuild(const std::string& text) {
    // Text given to loadBench has no file behind it, so its relative image paths are kept as
    // written and its errors name no file.
    const char* benchFile = source_ == Source::Configured ? std::getenv(kConfigVariable) : nullptr;
    if (benchFile && !*benchFile) benchFile = nullptr;
    BenchConfig config;
    if (!parseBench(text, config, lastError_) || !placeImageFiles(config, benchFile ? benchFile : "")) {
        // What is wrong is in a file the user has to find: name it.
        if (benchFile) lastError_ = message({kConfigVariable, " file ", benchFile, ": ", lastError_});
        return false;
    }
    // A shared bench this process is on already is left first, so that when no
    // one else holds it the join finds it gone and starts it afresh.
    leave();
    uint32_t slot = 0;
    std::string error;
    auto next = makeBench(std::move(config), text, slot, error);
    if (!next) {
        // benchText_ was emptied by leave() and stays so, which makes the next init try to build
        // again.
        lastError_ = error;
        return false;
    }
    bench_ = std::move(next);
    processSlot_ = slot;
    benchText_ = text;
    return true;
}

// With bench file cfg/bench.json, image boot.bin becomes cfg/boot.bin. A bench file without a
// folder part leaves the name unchanged, as does an absolute image path. The resolved path is
// written back into config, so makeBench receives it.
bool Simulator::placeImageFiles(BenchConfig& config, const std::string& benchFile) {
    // A relative image file lies beside the bench file that names it.
    const std::filesystem::path base = std::filesystem::path(benchFile).parent_path();
    for (auto& bus : config.buses)
        for (auto& node : bus.nodes) {
            if (!node.bootloader || node.bootloader->imageFile.empty()) continue;
            std::string& file = node.bootloader->imageFile;
            if (std::filesystem::path(file).is_relative() && !base.empty())
                file = (base / std::filesystem::path(file)).string();
            if (auto problem = MemoryImage::fileProblem(file)) {
                lastError_ = *problem;
                return false;
            }
        }
    return true;
}

void Simulator::leave() {
    {
        // The lock covers the handle work and ends with this block, before leaveBench. If it
        // cannot be had, the ports are not touched and only this process's table is emptied.
        const BenchLock held(*bench_);
        if (held)
            dropAllHandles();
        else
            handles_.fill(HandleSlot{});
    }
    leaveBench(*bench_, processSlot_, false);
    // A shared bench is no longer this process's to use after leaving; the empty one keeps bench_
    // valid for callers that dereference it.
    if (bench_->memory().shared()) bench_ = emptyBench();
    benchText_.clear();
}

// Ends the sessions this process still holds and empties the handle table. Failures are swallowed
// and the table is emptied either way, so callers can go on with leaving or uninit.
void Simulator::dropAllHandles() {
    try {
        const uint64_t now = bench_->clock().nowNs();
        for (auto& slot : handles_) {
            if (slot.id == 0 || slot.lost) continue;
            Port* port = bench_->ports()[slot.port];
            // If the sessions differ, the port was released or opened again since, and the session
            // there now is not this handle's to end.
            if (port->state().session == slot.session) endSession(*port, now);
        }
        bench_->journal().commit();
    } catch (...) {
        // Undone; on a shared bench the others release the ports once this process has left.
        bench_->journal().rollback();
    }
    handles_.fill(HandleSlot{});
}

// The low 6 bits pick the slot and the whole value must match. Serial 3 in slot 5 gives 3 * 64 + 5
// = 197; once the slot is reused with serial 4 its id is 261, so 197 is refused. The test for 0
// matters because free slots have id 0.
Simulator::HandleSlot* Simulator::slotOf(QV_HANDLE handle) {
    const auto value = reinterpret_cast<uintptr_t>(handle);
    HandleSlot& slot = handles_[value & ((1u << kSlotBits) - 1)];
    return value != 0 && slot.id == value ? &slot : nullptr;
}

// Sets port only when it returns kOk. Callers write "if (st = lookup(...)) return st", which
// relies on kOk being 0.
uint32_t Simulator::lookup(QV_HANDLE handle, Port*& port) {
    if (!initialised_) return status::kNotInitialised;
    HandleSlot* slot = slotOf(handle);
    if (!slot) return status::kInvalidHandle;
    if (slot->lost) return status::kUnplugged;
    Port* p = bench_->ports()[slot->port];
    // Any process may have unplugged the adapter; the handle is dead from then on.
    if (p->adapter.state().unplugs != slot->unplugs) {
        slot->lost = true;
        return status::kUnplugged;
    }
    // The adapter is still there, but the port has passed out of this handle's session.
    if (p->state().session != slot->session) return status::kInvalidHandle;
    port = p;
    return status::kOk;
}

// ---------------------------------------------------------------- QV_ bodies

uint32_t Simulator::init() {
    if (initialised_) return status::kOk;
    // The bench is built again only when its text changed (or could not be
    // built before), so faults armed on it before the first QV_Init stay.
    std::string text = loadedText_;
    // A configured bench is read anew here, so an edited file takes effect at the first init after
    // an uninit. Text from loadBench is used as stored.
    if (source_ == Source::Configured && !configuredText(text)) return status::kNoSuchDevice;
    // Failures to read or build share one status; lastError_ holds the detail.
    if ((text != benchText_ || benchText_.empty()) && !rebuild(text)) return status::kNoSuchDevice;
    initialised_ = true;
    return status::kOk;
}

// Closes the handles but keeps the bench, its text and the counters, so a following init with the
// same text goes on with the same bench.
uint32_t Simulator::uninit() {
    if (!initialised_) return status::kNotInitialised;
    dropAllHandles();
    initialised_ = false;
    return status::kOk;
}

// On entry *count is the room in infos, on return the number of records written: room for 2 with 3
// ports plugged in gives 2. A negative count is taken as 0, and infos may be null when there is no
// room.
uint32_t Simulator::enumerate(QvChannelInfo* infos, int32_t* count) {
    if (!initialised_) return status::kNotInitialised;
    if (!count) return status::kNullPointer;
    const int32_t capacity = std::max<int32_t>(*count, 0);
    if (capacity > 0 && !infos) return status::kNullPointer;
    int32_t written = 0;
    for (const auto& adapter : bench_->adapters()) {
        if (!adapter->plugged()) continue;
        for (const auto& port : adapter->ports) {
            // Leaves the inner loop alone; a later adapter reaches this test again and stops
            // before writing.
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
    // Replaces the reported count after the records are written, so it need not agree with them.
    // Calls refused above do not use up the override.
    if (enumerateCountCalls_ > 0) {
        --enumerateCountCalls_;
        *count = enumerateCount_;
    }
    return status::kOk;
}

// Checks the request and finds a free slot before it edits the port, so a refusal leaves the
// port's settings and queue as they were. Once the pointers are accepted *handle is set to null,
// and it stays null on later failures.
uint32_t Simulator::open(QV_HANDLE* handle, const QvChannelInfo* info, uint32_t mode, uint32_t mask,
                         const QvBitrate* timing) {
    if (!initialised_) return status::kNotInitialised;
    if (!handle || !info || !timing) return status::kNullPointer;
    *handle = nullptr;
    const auto& adapters = bench_->adapters();
    // Adapters are matched by uid, so it does not matter where the record stood in the
    // enumeration.
    const auto found = std::find_if(adapters.begin(), adapters.end(), [&](const auto& a) {
        return std::equal(a->config.uid.begin(), a->config.uid.end(), info->deviceUid);
    });
    if (found == adapters.end()) return status::kNoSuchDevice;
    if (!(*found)->plugged()) return status::kUnplugged;
    Port* port = (*found)->port(info->port);
    if (!port) return status::kNoSuchDevice;
    const uint64_t now = bench_->clock().nowNs();
    // Held by a process that ended without closing it: released at once.
    if (port->open() && port->state().owner != processSlot_) releaseDeparted(*bench_, processSlot_, now);
    // Tested again after the release. A port held by this same process skips the release and ends
    // up here too.
    if (port->open()) return status::kInUse;
    if (mode != kModeRun && mode != kModeOffBus) return status::kInvalidValue;
    if (mask != kTerminationOn && mask != kTerminationOff) return status::kInvalidValue;
    QvBitrate programmed{};
    if (!programBitrate(*timing, port->fdCapable(), programmed)) return status::kInvalidValue;
    const auto free =
        std::find_if(handles_.begin(), handles_.end(), [](const HandleSlot& s) { return s.id == 0; });
    if (free == handles_.end()) return status::kLimit;

    const uint64_t session = bench_->nextSession();
    // Records left from an earlier session must not reach the new one.
    port->receive.clear();
    PortState& s = port->edit();
    s.session = session;
    s.owner = processSlot_;
    s.programmed = programmed;
    s.canMode = mode;
    s.terminal = mask;
    s.overflow = 0;
    s.pendingTransmit = 0;
    // What follows touches this process only, and cannot fail.
    const auto index = static_cast<uint64_t>(free - handles_.begin());
    const uint64_t id = (nextSerial_ << kSlotBits) | index;
    // The serial wraps from 2^24 - 1 to 1, not 0: serial 0 in slot 0 would make id 0, which marks
    // a free slot.
    nextSerial_ = nextSerial_ + 1 == kSerialLimit ? 1 : nextSerial_ + 1;
    *free = HandleSlot{id, port->index, session, port->adapter.state().unplugs, false};
    *handle = reinterpret_cast<QV_HANDLE>(static_cast<uintptr_t>(id));
    return status::kOk;
}

// Uses slotOf instead of lookup, because lookup returns early for a lost handle and its slot would
// then stay taken.
uint32_t Simulator::close(QV_HANDLE handle) {
    if (!initialised_) return status::kNotInitialised;
    HandleSlot* slot = slotOf(handle);
    if (!slot) return status::kInvalidHandle;
    Port* port = bench_->ports()[slot->port];
    // A handle of an unplugged adapter is released all the same.
    const bool lost = slot->lost || port->adapter.state().unplugs != slot->unplugs;
    // A session that no longer matches belongs to a later opening of the port; then only the slot
    // is given up.
    if (!lost && port->state().session == slot->session) endSession(*port, bench_->clock().nowNs());
    *slot = HandleSlot{};
    return lost ? status::kUnplugged : status::kOk;
}

uint32_t Simulator::read(QV_HANDLE handle, QvCanRecord* record) {
    Port* port = nullptr;
    if (const uint32_t st = lookup(handle, port)) return st;
    if (!record) return status::kNullPointer;
    // Lost records are reported once, by a read that hands out nothing.
    if (port->state().overflow) {
        port->edit().overflow = 0;
        return status::kOverflow;
    }
    if (port->receive.empty()) return status::kNothingToRead;
    // A reference into the queue: the record has to be copied out before popFront moves the entry
    // to the free list.
    const ReceiveEntry& first = port->receive.front();
    // The queue is ordered by due time, so if the front is not due, nothing behind it is. A record
    // due at 500 is withheld while the clock shows 400.
    if (first.dueNs > bench_->clock().nowNs()) return status::kNothingToRead;
    *record = first.record;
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
    // Bus-off is tested before the mode, so a port that is both bus-off and off the bus reports
    // kBusOff.
    if (port->state().busOff) return status::kBusOff;
    if (port->state().canMode != kModeRun) return status::kOffBus;
    const uint64_t now = bench_->clock().nowNs();
    if (const uint32_t st = port->bus.transmit(*port, frame, *record, now)) return st;
    // Committed before the bus advances, so the accepted frame stands even if advancing throws and
    // its changes are rolled back.
    bench_->journal().commit();
    port->bus.advance(now);
    return status::kOk;
}

uint32_t Simulator::setBitrate(QV_HANDLE handle, const QvBitrate* timing) {
    Port* port = nullptr;
    if (const uint32_t st = lookup(handle, port)) return st;
    if (!timing) return status::kNullPointer;
    QvBitrate programmed{};
    if (!programBitrate(*timing, port->fdCapable(), programmed)) return status::kInvalidValue;
    // Reached only with a timing programBitrate accepted; a refused one leaves the earlier setting
    // in force.
    port->edit().programmed = programmed;
    return status::kOk;
}

// When readBackSet is on, readBack is reported in place of the programmed timing, and a later
// setBitrate does not change that.
uint32_t Simulator::getBitrate(QV_HANDLE handle, QvBitrate* timing) {
    Port* port = nullptr;
    if (const uint32_t st = lookup(handle, port)) return st;
    if (!timing) return status::kNullPointer;
    *timing = port->state().readBackSet ? port->state().readBack : port->state().programmed;
    return status::kOk;
}

uint32_t Simulator::setCanMode(QV_HANDLE handle, uint32_t mode) {
    Port* port = nullptr;
    if (const uint32_t st = lookup(handle, port)) return st;
    if (mode != kModeRun && mode != kModeOffBus) return status::kInvalidValue;
    // Frames waiting to be sent are withdrawn when the port goes off the bus. The receive queue is
    // kept and can still be read.
    if (mode == kModeOffBus) (void)port->bus.cancelPending(*port, bench_->clock().nowNs());
    port->edit().canMode = mode;
    return status::kOk;
}

uint32_t Simulator::getCanMode(QV_HANDLE handle, uint32_t* mode) {
    Port* port = nullptr;
    if (const uint32_t st = lookup(handle, port)) return st;
    if (!mode) return status::kNullPointer;
    *mode = port->state().canMode;
    return status::kOk;
}

uint32_t Simulator::setTerminal(QV_HANDLE handle, uint32_t value) {
    Port* port = nullptr;
    if (const uint32_t st = lookup(handle, port)) return st;
    if (value != kTerminationOn && value != kTerminationOff) return status::kInvalidValue;
    port->edit().terminal = value;
    return status::kOk;
}

uint32_t Simulator::getTerminal(QV_HANDLE handle, uint32_t* value) {
    Port* port = nullptr;
    if (const uint32_t st = lookup(handle, port)) return st;
    if (!value) return status::kNullPointer;
    *value = port->state().terminal;
    return status::kOk;
}

uint32_t Simulator::clearBuffers(QV_HANDLE handle, uint32_t mask, bool reportEmpty) {
    Port* port = nullptr;
    if (const uint32_t st = lookup(handle, port)) return st;
    if (mask == 0 || (mask & ~(kClearReceive | kClearTransmit)) != 0) return status::kInvalidValue;
    const uint64_t now = bench_->clock().nowNs();
    std::size_t cleared = 0;
    if (mask & kClearReceive) {
        // Late confirmations are not in the buffer yet; they still come. The
        // queue is ordered by due time, so what is due is at its front.
        while (!port->receive.empty() && port->receive.front().dueNs <= now) {
            port->receive.popFront();
            ++cleared;
        }
        // A pending overflow report counts as something cleared, so a buffer holding nothing else
        // is not reported as empty.
        if (port->state().overflow) {
            ++cleared;
            port->edit().overflow = 0;
        }
    }
    if (mask & kClearTransmit) cleared += port->bus.cancelPending(*port, now);
    // Nothing to clear is an error only for callers that ask for it through reportEmpty; the
    // others get kOk.
    return cleared == 0 && reportEmpty ? status::kNotSupported : status::kOk;
}

// Clears the flag and the stored status bytes whether or not the port was bus-off. The CAN mode
// stays as it was.
uint32_t Simulator::recoverBusOff(QV_HANDLE handle) {
    Port* port = nullptr;
    if (const uint32_t st = lookup(handle, port)) return st;
    PortState& s = port->edit();
    s.busOff = 0;
    std::fill(std::begin(s.status), std::end(s.status), 0);
    return status::kOk;
}

uint32_t Simulator::getStatus(QV_HANDLE handle, uint8_t* out) {
    Port* port = nullptr;
    if (const uint32_t st = lookup(handle, port)) return st;
    if (!out) return status::kNullPointer;
    std::array<uint8_t, 8> s{};
    std::copy(std::begin(port->state().status), std::end(port->state().status), s.begin());
    // Fills in the state only where the stored first byte is 0: a bus-off port with 0 there
    // reports 3, one with 1 there still reports 1. The patch goes into the local copy, not the
    // port.
    if (port->state().busOff && s[0] == 0) s[0] = kErrorStateBusOff;
    std::copy(s.begin(), s.end(), out);
    return status::kOk;
}

uint32_t Simulator::getTimestamp(QV_HANDLE handle, uint32_t* timestamp) {
    Port* port = nullptr;
    if (const uint32_t st = lookup(handle, port)) return st;
    if (!timestamp) return status::kNullPointer;
    *timestamp = microseconds(bench_->clock().nowNs());
    return status::kOk;
}

// ---------------------------------------------------------------- control bodies

void Simulator::resetProcess() {
    // Must come first, since ending the sessions needs the old handles and bench. lastError_ is
    // not among the things reset here.
    leave();
    initialised_ = false;
    counters_ = {};
    version_ = kDefaultVersion;
    enumerateCount_ = 0;
    enumerateCountCalls_ = 0;
    source_ = Source::Configured;
    loadedText_.clear();
}

int32_t Simulator::reset() {
    resetProcess();
    // A private bench is built afresh; a shared one is joined again, and is
    // fresh only when no other process holds it.
    std::string text;
    if (configuredText(text) && rebuild(text)) return 0;
    // Nothing usable configured: an empty bench, and QV_Init tries again.
    bench_ = emptyBench();
    processSlot_ = 0;
    return QVSIM_E_INVALID;
}

// The text is parsed once ahead of resetProcess, so malformed JSON leaves the bench, handles and
// counters alone. rebuild then parses it again for its own use.
int32_t Simulator::loadBench(const char* json) {
    if (!json) return QVSIM_E_INVALID;
    BenchConfig config;
    if (!parseBench(json, config, lastError_)) return QVSIM_E_INVALID;
    resetProcess();
    // Set after resetProcess, which puts the source back to Configured. It stays Loaded even if
    // rebuild fails, so init tries this text again and not the configured file.
    source_ = Source::Loaded;
    loadedText_ = json;
    if (!rebuild(loadedText_)) {
        bench_ = emptyBench();
        processSlot_ = 0;
        return QVSIM_E_INVALID;
    }
    return 0;
}

uint32_t Simulator::lastError(char* buffer, uint32_t size) const { return copyOut(buffer, size, lastError_); }

uint32_t Simulator::benchName(char* buffer, uint32_t size) const {
    return copyOut(buffer, size, bench_->memory().where());
}

// The index counts unplugged adapters as well, so it stays the same across unplugging. A null or
// unparsable uid gives QVSIM_E_INVALID, an unknown one QVSIM_E_UNKNOWN.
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
    // Unplugging an adapter that is already out ends no session and does not raise the count
    // again.
    if (!plugged && adapter->plugged()) {
        const uint64_t now = bench_->clock().nowNs();
        for (const auto& port : adapter->ports)
            if (port->open()) endSession(*port, now);
        // Handles open now stay dead after a replug, as a re-enumerated device's would.
        ++adapter->edit().unplugs;
    }
    adapter->edit().plugged = plugged ? 1 : 0;
    return 0;
}

// Replaces whatever was armed for this function before; a count of 0 disarms it.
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

// A handle lost to an unplug still counts here until it is closed or the table is emptied.
uint32_t Simulator::openHandles() const {
    return static_cast<uint32_t>(
        std::count_if(handles_.begin(), handles_.end(), [](const HandleSlot& s) { return s.id != 0; }));
}

void Simulator::setEnumerateCount(int32_t count, uint32_t calls) {
    enumerateCount_ = count;
    enumerateCountCalls_ = calls;
}

// Delivers straight to the port without passing through its bus. QVSIM_E_LIMIT means deliver
// refused the record.
int32_t Simulator::injectRecord(int32_t adapter, uint32_t number, const QvCanRecord* record) {
    Port* p = port(adapter, number);
    if (!p) return QVSIM_E_UNKNOWN;
    if (!record) return QVSIM_E_INVALID;
    return p->deliver(*record, bench_->clock().nowNs()) ? 0 : QVSIM_E_LIMIT;
}

int32_t Simulator::sendOnBus(const char* name, const QvCanRecord* record) {
    Bus* b = bus(name);
    if (!b) return QVSIM_E_UNKNOWN;
    CanFrame frame;
    if (!record || !frameFromRecord(*record, frame)) return QVSIM_E_INVALID;
    const uint64_t now = bench_->clock().nowNs();
    if (b->inject(frame, now) != status::kOk) return QVSIM_E_LIMIT;
    // The same order as in write: the frame is committed before the bus advances.
    bench_->journal().commit();
    b->advance(now);
    return 0;
}

int32_t Simulator::setBusOff(int32_t adapter, uint32_t number, bool busOff) {
    Port* p = port(adapter, number);
    if (!p) return QVSIM_E_UNKNOWN;
    // Pending frames are withdrawn before the flag is set. The stored status bytes stay as they
    // are; getStatus derives the bus-off state from the flag when the first one is 0.
    if (busOff) (void)p->bus.cancelPending(*p, bench_->clock().nowNs());
    p->edit().busOff = busOff ? 1 : 0;
    return 0;
}

}  // namespace qvsim
