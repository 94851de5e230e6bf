// Stress and soak run: the provider and the simulated adapter loaded as an
// application loads them, two ports on one instant bus, many threads.
//
// The run alternates two phases. In a churn phase writers, readers, filter,
// periodic and IOCTL churn run on both ports while lifecycle threads close,
// reopen, disconnect and reconnect at random moments. In a quiet phase only
// writers and readers run on channels nothing touches: every writer numbers
// its frames per identifier, and every frame must arrive at the peer exactly
// once. A call that returns later than its time-out plus 2 s is a failure in
// either phase.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "channel_info.h"
#include "j2534_library.h"
#include "native_api.h"
#include "platform.h"
#include "process_figures.h"

namespace {

using namespace qvj;
using namespace ::j2534;
using Clock = std::chrono::steady_clock;
using stress::ProcessFigures;
using stress::processFigures;

// Sizes the sent, seen and received arrays, the time-out table and the {-1, -1, -1} initialiser in
// Check::batch(), so those change with it. Identifiers lie 0x10 apart per port, which leaves room
// for 16 writers at most.
constexpr int kWritersPerPort = 3;
constexpr int kReadersPerPort = 2;
// Indexed by writer: in a quiet phase writer 0 always polls, writer 1 waits 50 ms and writer 2
// waits 500 ms. In churn each write draws one of the three at random.
constexpr uint32_t kWriterTimeouts[kWritersPerPort] = {0, 50, 500};
constexpr uint32_t kWindow = 24;  // frames a quiet-phase writer may be ahead of its reader
constexpr auto kLateMargin = std::chrono::seconds(2);
// Counted from the end of the call's time-out, not from the end of the late margin; Calls::hung()
// subtracts the margin to get there.
constexpr auto kHungAfter = std::chrono::seconds(30);
constexpr uint32_t kConfigDataRate = 0x01;
constexpr uint32_t kConfigLoopback = 0x03;
// writer() compares this whole text with lastError() to tell a timed-out write that is still
// queued from one that was dropped. If the provider's wording changes, this must follow, or frames
// go out uncounted.
constexpr const char* kStillQueued = "Message has not completed on the bus; it remains queued";

const char* const kUsage =
    "usage: stress [--seconds N] [--seed N] [--latency US]\n"
    "\n"
    "Drives the provider beside this program and the simulated adapter (default\n"
    "bench: two ports on one instant bus; with --latency its adapter confirms\n"
    "and delivers US microseconds late, as a USB adapter does) from many threads\n"
    "for N seconds (default 20). Churn phases close, reopen, disconnect and reconnect at random\n"
    "moments while writers, readers, filter, periodic and IOCTL churn run; quiet\n"
    "phases check that every numbered frame arrives exactly once.\n"
    "\n"
    "Fails (exit 1) on: a call returning later than its time-out plus 2 s, a\n"
    "frame lost, duplicated or reordered in a quiet phase, an error status in a\n"
    "quiet phase, a quiet phase without traffic, threads or descriptors\n"
    "(handles on Windows) left behind at the end. A call still running after\n"
    "its time-out plus 30 s ends the run at once (exit 3). Exit 2: bad\n"
    "arguments or setup failure.\n";

// ------------------------------------------------------------------ timed calls

// Every call goes through a slot of its thread, so the watchdog sees calls that
// never return and the tally sees those that return late.
struct CallSlot {
    // Stored last by Calls::run() and read first by Calls::hung(), so a nonzero start means that
    // the name and the allowance are already filled in.
    std::atomic<int64_t> startNs{0};  // 0: no call running
    // Time-out plus late margin, in nanoseconds; for a 50 ms call that is 2,050,000,000.
    std::atomic<int64_t> allowedNs{0};
    // Keeps the bare pointer, so callers must pass text that lives as long as the run; the callers
    // here pass string literals.
    std::atomic<const char*> name{nullptr};
};

// One call that overran; seconds is its whole duration, not the part beyond the allowance.
struct LateCall {
    std::string name;
    uint32_t timeoutMs;
    double seconds;
};

// Uses the steady clock, so a change of the system time can neither fake a late call nor hide one.
int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The mutex guards the containers, while the fields of a slot are atomics that their thread writes
// without it. Slots are only ever added, and each is its own heap object.
class Calls {
public:
    // Called once per thread, before its loop. The reference stays valid while the vector grows,
    // because the vector moves only the pointers.
    CallSlot& slot() {
        std::lock_guard lock(mutex_);
        slots_.push_back(std::make_unique<CallSlot>());
        return *slots_.back();
    }

    // Runs one call, times it and returns its status unchanged. The mutex is not held during the
    // call itself, so calls of different threads overlap freely, which is the point of the run.
    template <typename F>
    uint32_t run(CallSlot& slot, const char* name, uint32_t timeoutMs, F&& call) {
        // Widened before multiplying: in 32 bits the product would wrap from a time-out of 4295 ms
        // on.
        const int64_t allowed = int64_t(timeoutMs) * 1000000 +
                                std::chrono::duration_cast<std::chrono::nanoseconds>(kLateMargin).count();
        slot.name = name;
        slot.allowedNs = allowed;
        const int64_t start = nowNs();
        // Must follow the name and the allowance; set earlier, the watchdog could judge this call
        // by the allowance of the one before.
        slot.startNs = start;
        const uint32_t status = call();
        const int64_t took = nowNs() - start;
        // Cleared before the mutex is taken, so waiting for the tally does not count as part of
        // the call.
        slot.startNs = 0;
        ++total_;
        {
            std::lock_guard lock(mutex_);
            // The key is call name, space, status name; the report prints it as it stands.
            ++statuses_[std::string(name) + " " + client::statusName(status)];
            if (took > allowed) late_.push_back({name, timeoutMs, double(took) / 1e9});
        }
        return status;
    }

    // A call that has run past its time-out plus kHungAfter, or nullptr.
    const char* hung() {
        // Keeps slots_ from growing under the loop when a thread is just registering.
        std::lock_guard lock(mutex_);
        const int64_t now = nowNs();
        // allowedNs already holds the 2 s margin, so 28 s remain to be added. A 500 ms call counts
        // as hung after 2.5 + 28 = 30.5 s.
        const int64_t grace = std::chrono::duration_cast<std::chrono::nanoseconds>(kHungAfter - kLateMargin).count();
        for (const auto& s : slots_) {
            const int64_t start = s->startNs;
            if (start != 0 && now - start > s->allowedNs + grace) return s->name.load();
        }
        return nullptr;
    }

    uint64_t total() const { return total_; }
    // Hands out a copy made under the lock, so the caller can walk it freely.
    std::vector<LateCall> late() {
        std::lock_guard lock(mutex_);
        return late_;
    }
    std::map<std::string, uint64_t> statuses() {
        std::lock_guard lock(mutex_);
        return statuses_;
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<CallSlot>> slots_;
    std::vector<LateCall> late_;
    std::map<std::string, uint64_t> statuses_;
    std::atomic<uint64_t> total_{0};
};

// ------------------------------------------------------------------ phases

enum class Phase { Churn, Quiet, Pause, Stop };

// Threads check in between calls; the main thread switches phases only once
// every thread has parked.
class Gate {
public:
    // The count must equal the number of threads that call enter(). One too many and set(Pause)
    // always runs into its limit; one too few and its equality test can fail or hold too early.
    explicit Gate(int threads) : threads_(threads) {}

    // Waits while the thread may not run in the current phase; returns the
    // phase it may run in and the quiet epoch.
    Phase enter(bool runsWhenQuiet, uint8_t& epoch) {
        std::unique_lock lock(mutex_);
        // Pause admits nobody, Churn and Stop admit everybody, and Quiet admits only threads that
        // passed runsWhenQuiet.
        auto allowed = [&] {
            return phase_ == Phase::Stop || phase_ == Phase::Churn || (phase_ == Phase::Quiet && runsWhenQuiet);
        };
        if (!allowed()) {
            // Raised and lowered under the mutex, so the main thread's test sees an exact count.
            // Threads that sit out a quiet phase simply stay counted through it.
            ++parked_;
            changed_.notify_all();
            wake_.wait(lock, allowed);
            --parked_;
        }
        // Read under the same lock as the phase, so the two belong together even if the main
        // thread switches right afterwards.
        epoch = epoch_;
        return phase_;
    }

    // Sets the phase; Pause waits (up to `limit`) until every thread parked.
    bool set(Phase phase, std::chrono::seconds limit = std::chrono::seconds(0)) {
        std::unique_lock lock(mutex_);
        phase_ = phase;
        // Cycles through 1 to 255 and never yields 0, which marks churn frames: 0 becomes 1, 254
        // becomes 255, and 255 becomes 1 again.
        if (phase == Phase::Quiet) epoch_ = uint8_t(epoch_ % 255 + 1);
        wake_.notify_all();
        if (phase != Phase::Pause) return true;
        // The wait releases the mutex so that threads can enter and park. False means that the
        // limit passed with a thread still at work.
        return changed_.wait_for(lock, limit, [&] { return parked_ == threads_; });
    }

    // Pause leaves the epoch as it is, so after a quiet phase this still names the phase that just
    // ended.
    uint8_t epoch() {
        std::lock_guard lock(mutex_);
        return epoch_;
    }

private:
    std::mutex mutex_;
    // Worker threads wait here for a phase they may run in.
    std::condition_variable wake_;
    // The main thread waits here for the parked count to rise.
    std::condition_variable changed_;
    // Starting paused makes new threads park at once, until execute() opens the first churn phase.
    Phase phase_ = Phase::Pause;
    uint8_t epoch_ = 0;
    int parked_ = 0;
    const int threads_;
};

// ------------------------------------------------------------------ ports and the frame check

uint32_t writerId(int port, int writer) { return 0x100u + uint32_t(port) * 0x10u + uint32_t(writer); }

// Frames of the peer's writers seen on one port in the current quiet epoch.
class Check {
public:
    // Call only while all threads are parked. The duplicated and reordered totals are left alone,
    // since they cover the whole run.
    void reset() {
        std::lock_guard lock(mutex_);
        for (auto& s : seen_) s.clear();
        for (auto& c : received_) c = 0;
    }

    // One read batch; `epoch` is the current quiet epoch (0: none).
    void batch(const PASSTHRU_MSG* msgs, uint32_t n, int peer, uint8_t epoch) {
        // Churn frames carry epoch 0 and have random numbers, so there is nothing to check them
        // against.
        if (epoch == 0) return;
        // Both readers of a port feed the same Check, so their batches are taken one at a time.
        std::lock_guard lock(mutex_);
        // Order is judged only inside one batch. Two readers share the channel and may reach this
        // lock in the opposite order to their reads, so order across batches proves nothing.
        int64_t lastInBatch[kWritersPerPort] = {-1, -1, -1};
        for (uint32_t i = 0; i < n; ++i) {
            const PASSTHRU_MSG& m = msgs[i];
            // Skips echoes of the port's own transmissions and whatever is not 4 identifier bytes
            // plus 8 data bytes, the shape frame() builds.
            if ((m.RxStatus & TX_MSG_TYPE) || m.DataSize != 4 + 8) continue;
            const uint32_t id = uint32_t(m.Data[0]) << 24 | uint32_t(m.Data[1]) << 16 | uint32_t(m.Data[2]) << 8 |
                                m.Data[3];
            // With peer 1 the base is 0x110, so identifier 0x112 gives writer 2. The periodic
            // frames at 0x700 fall outside the range and are dropped on the next line.
            const int writer = int(id) - int(writerId(peer, 0));
            // The epoch test drops leftovers of churn and of earlier quiet phases, whose numbers
            // would otherwise look like duplicates.
            if (writer < 0 || writer >= kWritersPerPort || m.Data[4] != epoch) continue;
            const uint32_t seq = uint32_t(m.Data[5]) << 16 | uint32_t(m.Data[6]) << 8 | m.Data[7];
            auto& seen = seen_[writer];
            // Grows in steps of 1024 beyond the number at hand, so it does not resize for each
            // frame; the 24-bit number bounds the size.
            if (seen.size() <= seq) seen.resize(seq + 1024, false);
            if (seen[seq]) {
                ++duplicated;
            } else {
                seen[seq] = true;
                // Counts distinct numbers only, so a duplicate can neither widen the writer's
                // window nor cover up a lost frame.
                ++received_[writer];
            }
            // Batch numbers 5, 7, 6 count one reordering, at the 6. Because equality counts too, a
            // number repeated back to back is tallied both as duplicated and as reordered.
            if (int64_t(seq) <= lastInBatch[writer]) ++reordered;
            lastInBatch[writer] = seq;
        }
    }

    // Takes no lock, as the counter is atomic; the peer's writers poll this to pace themselves.
    uint32_t received(int writer) { return received_[writer]; }

    std::atomic<uint64_t> duplicated{0};
    std::atomic<uint64_t> reordered{0};

private:
    std::mutex mutex_;
    // One flag per sequence number for each peer writer; guarded by mutex_.
    std::vector<bool> seen_[kWritersPerPort];
    std::atomic<uint32_t> received_[kWritersPerPort] = {};
};

// State of one port, shared by its workers, the lifecycle threads and the main thread. The handles
// are atomics that workers read without the lifecycle lock, so in churn a call may well use a
// handle that has just been closed.
struct Port {
    int index = 0;
    std::string name;
    std::mutex lifecycle;  // one open/close/connect/disconnect sequence at a time
    // 0 means not open; closePort() sets it back before it makes the close call.
    std::atomic<uint32_t> device{0};
    // 0 means not connected. Workers copy it once per call.
    std::atomic<uint32_t> channel{0};
    // Frames each writer of this port got queued in the current quiet phase, which is also the
    // next sequence number. It is matched against the check of the other port.
    std::atomic<uint32_t> sent[kWritersPerPort] = {};
    // Records what arrived on this port, that is, the frames of the other port's writers.
    Check check;
};

// ------------------------------------------------------------------ the run

struct Totals {
    std::atomic<uint64_t> framesWritten{0};
    std::atomic<uint64_t> framesRead{0};
    std::atomic<uint64_t> quietFrames{0};
    std::atomic<uint64_t> lifecycleOps{0};
    std::atomic<uint64_t> quietErrors{0};
    std::atomic<uint64_t> lost{0};
    std::atomic<uint64_t> emptyQuietPhases{0};
    // Needs no atomic: only execute() raises it, on the main thread, and the report reads it on
    // that same thread.
    uint64_t quietPhases = 0;
    std::mutex notesMutex;
    std::vector<std::string> notes;  // first few quiet-phase errors, for the report

    void note(std::string text) {
        std::lock_guard lock(notesMutex);
        // Keeps the first 20 and drops the rest, so a run that fails on each call does not fill
        // the memory; the counters still hold the full numbers.
        if (notes.size() < 20) notes.push_back(std::move(text));
    }
};

class Run {
public:
    // Expects at least two names; main() has checked that before it builds the run.
    Run(client::J2534Library& lib, std::vector<std::string> names, uint32_t seed)
        : lib_(lib), seed_(seed), gate_(threadCount()) {
        for (int i = 0; i < 2; ++i) {
            ports_[i].index = i;
            ports_[i].name = names[size_t(i)];
        }
    }

    // Must match the threads execute() starts: 2 * (3 + 2 + 3) + 2 = 18. The main thread and the
    // watchdog never enter the gate and are not counted.
    static int threadCount() {
        return 2 * (kWritersPerPort + kReadersPerPort + 3) + 2;  // + filter, periodic, IOCTL churn; 2 lifecycle
    }

    bool execute(std::chrono::seconds duration);
    uint64_t duplicated() { return ports_[0].check.duplicated + ports_[1].check.duplicated; }
    uint64_t reordered() { return ports_[0].check.reordered + ports_[1].check.reordered; }
    Calls calls;
    Totals totals;

private:
    // Opens and connects the port if needed, with a clean channel: a pass-all
    // filter, no periodic messages, an empty receive queue. Lifecycle lock held.
    bool stabilize(Port& port, CallSlot& slot);
    bool openAndConnect(Port& port, CallSlot& slot);
    void closePort(Port& port, CallSlot& slot);
    void disconnectPort(Port& port, CallSlot& slot);
    void drain(CallSlot& slot);

    void writer(Port& port, int index, uint32_t seed);
    void reader(Port& port, uint32_t seed);
    void filterChurn(Port& port, uint32_t seed);
    void periodicChurn(Port& port, uint32_t seed);
    void ioctlChurn(Port& port, uint32_t seed);
    void lifecycle(uint32_t seed);

    client::J2534Library& lib_;
    uint32_t seed_;
    Gate gate_;
    Port ports_[2];
};

// Does only the steps that are missing, so it serves a closed, an open and a connected port alike.
// If connecting fails the device stays stored, and the next attempt goes on from there.
bool Run::openAndConnect(Port& port, CallSlot& slot) {
    if (port.device == 0) {
        uint32_t id = 0;
        if (calls.run(slot, "PassThruOpen", 0, [&] { return lib_.PassThruOpen(port.name.c_str(), &id); }) !=
            STATUS_NOERROR)
            return false;
        port.device = id;
    }
    if (port.channel == 0) {
        uint32_t id = 0;
        if (calls.run(slot, "PassThruConnect", 0,
                      [&] { return lib_.PassThruConnect(port.device, CAN, 0, 500000, &id); }) != STATUS_NOERROR)
            return false;
        // The same message serves as mask and pattern: with four zero mask bytes each identifier
        // masks to zero and equals the zero pattern, so all frames pass.
        PASSTHRU_MSG mask{};
        mask.ProtocolID = CAN;
        mask.DataSize = 4;
        uint32_t filter = 0;
        (void)calls.run(slot, "PassThruStartMsgFilter", 0, [&] {
            return lib_.PassThruStartMsgFilter(id, PASS_FILTER, &mask, &mask, nullptr, &filter);
        });
        // Published only after the filter call, so workers do not see the channel earlier. The
        // filter's own status is ignored here; stabilize() sets a filter again and checks it.
        port.channel = id;
    }
    return true;
}

bool Run::stabilize(Port& port, CallSlot& slot) {
    if (!openAndConnect(port, slot)) return false;
    const uint32_t channel = port.channel;
    // Churn traffic still queued goes too, so the quiet phase starts at once
    // instead of after a frame whose confirmation churn's CLEAR_RX_BUFFER dropped.
    for (uint32_t ioctl : {CLEAR_PERIODIC_MSGS, CLEAR_MSG_FILTERS, CLEAR_TX_BUFFER, CLEAR_RX_BUFFER}) {
        // Periodic messages and filters go before the receive queue. With no pass filter left
        // nothing more is let in, so the queue is still empty when the new filter starts.
        if (calls.run(slot, "PassThruIoctl", 0, [&] { return lib_.PassThruIoctl(channel, ioctl, nullptr, nullptr); }) !=
            STATUS_NOERROR)
            return false;
    }
    // Needed again because the clearing above also removed the filter that openAndConnect() had
    // set.
    PASSTHRU_MSG mask{};
    mask.ProtocolID = CAN;
    mask.DataSize = 4;
    uint32_t filter = 0;
    return calls.run(slot, "PassThruStartMsgFilter", 0, [&] {
               return lib_.PassThruStartMsgFilter(channel, PASS_FILTER, &mask, &mask, nullptr, &filter);
           }) == STATUS_NOERROR;
}

void Run::disconnectPort(Port& port, CallSlot& slot) {
    // Takes the handle and clears it in one step, so new worker calls see 0 before the disconnect
    // starts, while calls already under way meet it in the middle.
    const uint32_t channel = port.channel.exchange(0);
    if (channel != 0) (void)calls.run(slot, "PassThruDisconnect", 0, [&] { return lib_.PassThruDisconnect(channel); });
}

void Run::closePort(Port& port, CallSlot& slot) {
    // Closing the device ends its channel as well, so there is no separate disconnect; the stored
    // channel just has to be forgotten.
    port.channel = 0;
    const uint32_t device = port.device.exchange(0);
    if (device != 0) (void)calls.run(slot, "PassThruClose", 0, [&] { return lib_.PassThruClose(device); });
}

// Layout that Check::batch() reads back: identifier in bytes 0 to 3, epoch in 4, number in 5 to 7,
// high byte first, and the last four bytes zero. Identifier 0x112, epoch 3, number 258 gives 00 00
// 01 12 03 00 01 02 00 00 00 00. Only the low 24 bits of the number survive.
PASSTHRU_MSG frame(uint32_t id, uint8_t epoch, uint32_t seq) {
    PASSTHRU_MSG m{};
    m.ProtocolID = CAN;
    m.DataSize = 12;
    m.Data[0] = uint8_t(id >> 24);
    m.Data[1] = uint8_t(id >> 16);
    m.Data[2] = uint8_t(id >> 8);
    m.Data[3] = uint8_t(id);
    m.Data[4] = epoch;
    m.Data[5] = uint8_t(seq >> 16);
    m.Data[6] = uint8_t(seq >> 8);
    m.Data[7] = uint8_t(seq);
    return m;
}

void Run::writer(Port& port, int index, uint32_t seed) {
    CallSlot& slot = calls.slot();
    std::mt19937 random(seed);
    const uint32_t id = writerId(port.index, index);
    // Frames written here are counted by the other port, so its check tells how far this writer
    // may go.
    Check& peerCheck = ports_[1 - port.index].check;
    for (;;) {
        uint8_t epoch = 0;
        const Phase phase = gate_.enter(true, epoch);
        if (phase == Phase::Stop) return;
        const bool quiet = phase == Phase::Quiet;
        // In a quiet phase the number is the count of frames queued so far, and only this thread
        // raises it. A write that queued nothing is therefore tried again under the same number
        // and leaves no gap.
        const uint32_t seq = quiet ? port.sent[index].load() : random() & 0xFFFFFF;
        // With 100 frames received, number 123 still goes out and 124 waits. This bounds the
        // frames that can be in flight or unread.
        if (quiet && seq >= peerCheck.received(index) + kWindow) {
            // Goes back through the gate after each nap instead of waiting here, so a pause is
            // noticed even if the reader has stopped.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        const uint32_t timeout = quiet ? kWriterTimeouts[index] : kWriterTimeouts[random() % kWritersPerPort];
        const PASSTHRU_MSG m = frame(id, quiet ? epoch : 0, seq);
        uint32_t n = 1;
        // One copy for the call; the stored handle may change at any moment during churn.
        const uint32_t channel = port.channel;
        const uint32_t s =
            calls.run(slot, "PassThruWriteMsgs", timeout, [&] { return lib_.PassThruWriteMsgs(channel, &m, &n, timeout); });
        // A write that timed out waiting for its confirmation counts nothing,
        // yet its message stays queued and goes out: it was sent all the same.
        const bool queued = n == 1 || (s == ERR_TIMEOUT && timeout != 0 && lib_.lastError() == kStillQueued);
        if (queued) ++totals.framesWritten;
        if (quiet) {
            // Raised after the write returns, so for a moment the peer may have received more than
            // this says. The final comparison in drain() happens with the writers parked.
            if (queued) ++port.sent[index];
            // A time-out or a full buffer is an ordinary answer to writing at speed, not a fault.
            // The frame is either counted as queued or sent again.
            if (s != STATUS_NOERROR && s != ERR_TIMEOUT && s != ERR_BUFFER_FULL) {
                ++totals.quietErrors;
                totals.note("quiet write on port " + std::to_string(port.index) + ": " + client::statusName(s) + " " +
                            lib_.lastError());
            }
        }
        // Eases off after an error, since in churn a closed channel fails at once and the loop
        // would spin. A full buffer takes this pause too.
        if (s != STATUS_NOERROR && s != ERR_TIMEOUT) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void Run::reader(Port& port, uint32_t seed) {
    CallSlot& slot = calls.slot();
    std::mt19937 random(seed);
    // Reused for each read of this thread; the number of messages asked for is drawn between 1 and
    // 32.
    std::vector<PASSTHRU_MSG> buffer(32);
    constexpr uint32_t kTimeouts[] = {0, 10, 100};
    for (;;) {
        uint8_t epoch = 0;
        const Phase phase = gate_.enter(true, epoch);
        if (phase == Phase::Stop) return;
        const bool quiet = phase == Phase::Quiet;
        const uint32_t timeout = kTimeouts[random() % 3];
        uint32_t n = uint32_t(1 + random() % buffer.size());
        const uint32_t channel = port.channel;
        const uint32_t s = calls.run(slot, "PassThruReadMsgs", timeout,
                                     [&] { return lib_.PassThruReadMsgs(channel, buffer.data(), &n, timeout); });
        // After the call n holds the number of messages delivered, which can be above zero even
        // when the read timed out.
        totals.framesRead += n;
        // Uses the phase and epoch from before the read. That still holds, because the epoch
        // cannot move on until this thread has parked.
        if (quiet) port.check.batch(buffer.data(), n, 1 - port.index, epoch);
        if (quiet && s != STATUS_NOERROR && s != ERR_BUFFER_EMPTY && s != ERR_TIMEOUT) {
            ++totals.quietErrors;
            totals.note("quiet read on port " + std::to_string(port.index) + ": " + client::statusName(s) + " " +
                        lib_.lastError());
        }
        // Sleeps 1 ms after a real error and 200 µs after an empty poll with time-out 0, the two
        // cases in which the loop would otherwise spin. Reads with a time-out have waited already.
        if (s != STATUS_NOERROR && s != ERR_TIMEOUT && s != ERR_BUFFER_EMPTY)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        else if (timeout == 0 && n == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

void Run::filterChurn(Port& port, uint32_t seed) {
    CallSlot& slot = calls.slot();
    std::mt19937 random(seed);
    // May hold ids of a channel that was closed or cleared meanwhile. They are not purged; the
    // stop call on them simply returns a status, which is tallied and ignored.
    std::vector<uint32_t> filters;
    for (;;) {
        uint8_t epoch = 0;
        if (gate_.enter(false, epoch) == Phase::Stop) return;
        const uint32_t channel = port.channel;
        // Starts a filter on half the turns while fewer than 8 are listed; otherwise it stops one,
        // if there is one.
        if (filters.size() < 8 && random() % 2 == 0) {
            PASSTHRU_MSG mask{}, pattern{};
            mask.ProtocolID = pattern.ProtocolID = CAN;
            mask.DataSize = pattern.DataSize = 4;
            // Mask 0x07FF compares all 11 bits of a standard identifier, so each filter matches
            // exactly one; pattern bytes 01 12 match 0x112 alone.
            mask.Data[2] = 0x07;
            mask.Data[3] = 0xFF;
            pattern.Data[2] = uint8_t(random() & 0x07);
            pattern.Data[3] = uint8_t(random());
            const uint32_t type = random() % 3 == 0 ? BLOCK_FILTER : PASS_FILTER;
            uint32_t id = 0;
            if (calls.run(slot, "PassThruStartMsgFilter", 0, [&] {
                    return lib_.PassThruStartMsgFilter(channel, type, &mask, &pattern, nullptr, &id);
                }) == STATUS_NOERROR)
                filters.push_back(id);
        } else if (!filters.empty()) {
            const size_t at = random() % filters.size();
            const uint32_t id = filters[at];
            // Leaves the list before the call and whatever its status, so ids gone stale drain
            // away instead of filling the eight places.
            filters.erase(filters.begin() + long(at));
            (void)calls.run(slot, "PassThruStopMsgFilter", 0, [&] { return lib_.PassThruStopMsgFilter(channel, id); });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 5));
    }
}

void Run::periodicChurn(Port& port, uint32_t seed) {
    CallSlot& slot = calls.slot();
    std::mt19937 random(seed);
    std::vector<uint32_t> running;
    for (;;) {
        uint8_t epoch = 0;
        if (gate_.enter(false, epoch) == Phase::Stop) return;
        const uint32_t channel = port.channel;
        if (running.size() < 4 && random() % 2 == 0) {
            // Identifiers 0x700 and 0x701 lie outside the writers' ranges and the epoch is 0, so
            // the frame check passes these over on both counts.
            const PASSTHRU_MSG m = frame(0x700u + uint32_t(port.index), 0, random() & 0xFF);
            // Between 5 and 54 ms.
            const uint32_t interval = 5 + random() % 50;
            uint32_t id = 0;
            if (calls.run(slot, "PassThruStartPeriodicMsg", 0,
                          [&] { return lib_.PassThruStartPeriodicMsg(channel, &m, &id, interval); }) == STATUS_NOERROR)
                running.push_back(id);
        } else if (!running.empty()) {
            const size_t at = random() % running.size();
            const uint32_t id = running[at];
            // Dropped whatever the stop call returns, for the same reason as in filterChurn().
            running.erase(running.begin() + long(at));
            (void)calls.run(slot, "PassThruStopPeriodicMsg", 0,
                            [&] { return lib_.PassThruStopPeriodicMsg(channel, id); });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
    }
}

void Run::ioctlChurn(Port& port, uint32_t seed) {
    CallSlot& slot = calls.slot();
    std::mt19937 random(seed);
    for (;;) {
        uint8_t epoch = 0;
        if (gate_.enter(false, epoch) == Phase::Stop) return;
        const uint32_t channel = port.channel;
        const uint32_t device = port.device;
        // One turn in six reads the configuration, one reads the voltage, and four clear
        // something, each of the four kinds equally often.
        switch (random() % 6) {
            case 0: {
                SCONFIG params[2] = {{kConfigDataRate, 0}, {kConfigLoopback, 0}};
                // Points at the local array, so both must outlive the call below.
                SCONFIG_LIST list{2, params};
                (void)calls.run(slot, "PassThruIoctl", 0,
                                [&] { return lib_.PassThruIoctl(channel, GET_CONFIG, &list, nullptr); });
                break;
            }
            case 1: {
                uint32_t volts = 0;
                (void)calls.run(slot, "PassThruIoctl", 0,
                                [&] { return lib_.PassThruIoctl(device, READ_VBATT, nullptr, &volts); });
                break;
            }
            default: {
                // Clearing filters and periodic messages also pulls the ids listed by the other
                // churn threads from under them, and clearing queues hits writers and readers in
                // mid-call.
                constexpr uint32_t kClears[] = {CLEAR_TX_BUFFER, CLEAR_RX_BUFFER, CLEAR_PERIODIC_MSGS,
                                                CLEAR_MSG_FILTERS};
                const uint32_t ioctl = kClears[random() % 4];
                (void)calls.run(slot, "PassThruIoctl", 0,
                                [&] { return lib_.PassThruIoctl(channel, ioctl, nullptr, nullptr); });
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 10));
    }
}

void Run::lifecycle(uint32_t seed) {
    CallSlot& slot = calls.slot();
    std::mt19937 random(seed);
    for (;;) {
        uint8_t epoch = 0;
        if (gate_.enter(false, epoch) == Phase::Stop) return;
        // Sleeps 20 to 219 ms after passing the gate. A pause requested meanwhile still waits for
        // the operation below, because this thread parks only on its next turn.
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 200));
        Port& port = ports_[random() % 2];
        // Two lifecycle threads may draw the same port; the lock keeps their sequences apart, so
        // stored handles match what was opened. Workers do not take it.
        std::lock_guard lock(port.lifecycle);
        switch (random() % 5) {
            case 0:  // close and reopen
                closePort(port, slot);
                (void)openAndConnect(port, slot);
                break;
            case 1:  // disconnect and reconnect
                disconnectPort(port, slot);
                (void)openAndConnect(port, slot);
                break;
            // Leaves the port closed until a later turn reopens it; until then workers call with
            // handle 0, so those paths get exercised too.
            case 2:  // close, reopen later
                closePort(port, slot);
                break;
            case 3:  // disconnect, reconnect later
                disconnectPort(port, slot);
                break;
            // Brings back a port that an earlier turn left down, and does nothing if it is up.
            default:
                (void)openAndConnect(port, slot);
        }
        ++totals.lifecycleOps;
    }
}

// Reads what is still on its way after a quiet phase and then settles the account. All threads
// must be parked: the sent counts then stand still and no other reader takes frames.
void Run::drain(CallSlot& slot) {
    const uint8_t epoch = gate_.epoch();
    std::vector<PASSTHRU_MSG> buffer(64);
    for (Port& port : ports_) {
        // Ten seconds for each port, as writes that timed out may still have frames queued.
        // Without the limit a lost frame would keep the loop going for ever.
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        Port& peer = ports_[1 - port.index];
        auto complete = [&] {
            for (int w = 0; w < kWritersPerPort; ++w)
                if (port.check.received(w) < peer.sent[w]) return false;
            return true;
        };
        while (!complete() && Clock::now() < deadline) {
            uint32_t n = uint32_t(buffer.size());
            const uint32_t channel = port.channel;
            const uint32_t s = calls.run(slot, "PassThruReadMsgs", 100,
                                         [&] { return lib_.PassThruReadMsgs(channel, buffer.data(), &n, 100); });
            totals.framesRead += n;
            port.check.batch(buffer.data(), n, peer.index, epoch);
            if (s != STATUS_NOERROR && s != ERR_BUFFER_EMPTY && s != ERR_TIMEOUT) {
                ++totals.quietErrors;
                totals.note("drain read on port " + std::to_string(port.index) + ": " + client::statusName(s) + " " +
                            lib_.lastError());
            }
        }
        // Taken from the check, so it includes what the reader threads received during the phase,
        // not just the reads above.
        uint64_t received = 0;
        for (int w = 0; w < kWritersPerPort; ++w) {
            const uint32_t sent = peer.sent[w], got = port.check.received(w);
            received += got;
            if (got < sent) {
                // Adds the shortfall per writer: 500 sent and 497 received add 3.
                totals.lost += sent - got;
                char id[16];
                std::snprintf(id, sizeof id, "0x%X", writerId(peer.index, w));
                totals.note("lost " + std::to_string(sent - got) + " of " + std::to_string(sent) + " frames of " + id +
                            " in quiet epoch " + std::to_string(epoch));
            }
        }
        totals.quietFrames += received;
        // Judged per direction, so one quiet phase can add two.
        if (received == 0) ++totals.emptyQuietPhases;
    }
}

// Starts the threads, then repeats churn, pause, set-up, quiet, pause and drain until the time is
// up. A false return means a thread did not park or a port could not be set up; the threads are
// stopped and joined in either case.
bool Run::execute(std::chrono::seconds duration) {
    std::vector<std::thread> threads;
    // Each thread gets the next number as its own seed, drawn here in a fixed order. The same
    // --seed thus repeats each thread's random choices, though not their interleaving.
    uint32_t seed = seed_;
    for (Port& port : ports_) {
        for (int w = 0; w < kWritersPerPort; ++w) threads.emplace_back([this, &port, w, s = ++seed] { writer(port, w, s); });
        for (int r = 0; r < kReadersPerPort; ++r) threads.emplace_back([this, &port, s = ++seed] { reader(port, s); });
        threads.emplace_back([this, &port, s = ++seed] { filterChurn(port, s); });
        threads.emplace_back([this, &port, s = ++seed] { periodicChurn(port, s); });
        threads.emplace_back([this, &port, s = ++seed] { ioctlChurn(port, s); });
    }
    for (int i = 0; i < 2; ++i) threads.emplace_back([this, s = ++seed] { lifecycle(s); });

    std::atomic<bool> watching{true};
    std::thread watchdog([&] {
        while (watching) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            if (const char* name = calls.hung()) {
                std::fprintf(stderr, "stress: %s has not returned %lld s after its time-out; giving up\n", name,
                             static_cast<long long>(kHungAfter.count()));
                std::fflush(stderr);
                // A thread stuck in a call can never be joined, so the process ends without
                // destructors or clean-up.
                std::_Exit(3);
            }
        }
    });

    // The main thread makes calls as well, in set-up, drain and the final close, so it needs a
    // slot for the watchdog.
    CallSlot& slot = calls.slot();
    bool ok = true;
    // Tested only between rounds. A round takes at least 2.5 s, so a run goes somewhat past the
    // time asked for.
    const auto end = Clock::now() + duration;
    // Longer than the 30.5 s after which the watchdog gives up on the longest worker call, so a
    // call that hangs is reported by name before this limit passes.
    const auto parkLimit = std::chrono::seconds(60);
    while (ok && Clock::now() < end) {
        gate_.set(Phase::Churn);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        if (!gate_.set(Phase::Pause, parkLimit)) {
            totals.note("threads did not park after a churn phase");
            ok = false;
            break;
        }
        // All threads are parked here. Port 0 is ready while port 1 may still send churn traffic
        // to it; those frames carry epoch 0 and are not counted.
        for (Port& port : ports_) {
            std::lock_guard lock(port.lifecycle);
            for (auto& s : port.sent) s = 0;
            port.check.reset();
            if (!stabilize(port, slot)) {
                totals.note("cannot set up port " + std::to_string(port.index) + " for a quiet phase: " +
                            lib_.lastError());
                ok = false;
            }
        }
        if (!ok) break;
        // Also moves the epoch on, so frames left from earlier phases no longer match.
        gate_.set(Phase::Quiet);
        ++totals.quietPhases;
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        if (!gate_.set(Phase::Pause, parkLimit)) {
            totals.note("threads did not park after a quiet phase");
            ok = false;
            break;
        }
        drain(slot);
    }
    // Wakes parked threads and lets busy ones leave on their next turn, including after a pause
    // that ran out of time.
    gate_.set(Phase::Stop);
    for (auto& t : threads) t.join();
    // No lifecycle lock is needed once the threads are joined.
    for (Port& port : ports_) closePort(port, slot);
    // The watchdog ends last, so the joins and closes above are still under its eye.
    watching = false;
    watchdog.join();
    return ok;
}

std::string figuresText(const ProcessFigures& f) {
    return "rss " + std::to_string(f.rssKiB / 1024) + " MiB, threads " + std::to_string(f.threads) + ", " +
           stress::descriptorWord() + " " + std::to_string(f.descriptors);
}

// Accepts a whole decimal number from 0 to max and leaves out untouched on failure. "20s" fails
// because parsing stops at the s, and an empty text because nothing was parsed.
bool parseNumber(const char* text, long max, long& out) {
    char* end = nullptr;
    // strtol reports overflow through errno and never clears it, so an old value would be taken
    // for a failure.
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 0 || v > max) return false;
    out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    long seconds = 20;
    // Masked to 31 bits, the range --seed accepts, so the printed seed can be passed back as it
    // is.
    long seed = long(std::random_device{}() & 0x7FFFFFFF);
    long latencyUs = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        long* target = arg == "--seconds" ? &seconds
                       : arg == "--seed"  ? &seed
                       : arg == "--latency" ? &latencyUs
                                            : nullptr;
        if (target == nullptr) {
            std::fprintf(stderr, "stress: unknown argument \"%s\"\n%s", arg.c_str(), kUsage);
            return 2;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "stress: %s needs a value\n", arg.c_str());
            return 2;
        }
        const long max = target == &seconds ? 86400 : target == &latencyUs ? 1000000 : 0x7FFFFFFF;
        // Consumes the value together with its option. Zero is fine for the seed and the latency,
        // but a run needs at least one second.
        if (!parseNumber(argv[++i], max, *target) || (target == &seconds && *target == 0)) {
            std::fprintf(stderr, "stress: %s \"%s\" is not a whole number from %d to %ld\n", arg.c_str(), argv[i],
                         target == &seconds ? 1 : 0, max);
            return 2;
        }
    }

    // A private settings store, lock folder and log folder for this run.
    const auto base = std::filesystem::temp_directory_path() / ("qvj-stress-" + std::to_string(platform::processId()));
    // Set before the adapter and the provider are loaded, so both start with these values in the
    // environment.
    for (const auto& [variable, folder] : {std::pair{"QVJ2534_SETTINGS_DIR", "settings"},
                                           std::pair{"QVJ2534_LOCK_DIR", "locks"},
                                           std::pair{"LOCALAPPDATA", "localappdata"}}) {
        std::error_code ec;
        std::filesystem::create_directories(base / folder, ec);
        if (ec) {
            std::fprintf(stderr, "stress: cannot create %s: %s\n", (base / folder).string().c_str(),
                         ec.message().c_str());
            return 2;
        }
        platform::setEnvironment(variable, (base / folder).string().c_str());
    }
    platform::setEnvironment("QVAPI_SIM_CONFIG", QVJ_DUO_BENCH);

    const auto folder = platform::directoryOf(platform::modulePath(nullptr));
    platform::Module sim;
    const auto simPath = folder + platform::toNative(kQvapiFileName);
    const std::string simShown = platform::toUtf8(simPath).value_or(kQvapiFileName);
    if (!platform::Module::load(simPath, sim)) {
        std::fprintf(stderr, "stress: cannot load the simulated adapter %s\n", simShown.c_str());
        return 2;
    }
    NativeApi api;
    api.QV_Init = reinterpret_cast<decltype(api.QV_Init)>(sim.symbol("QV_Init"));
    api.QV_UnInit = reinterpret_cast<decltype(api.QV_UnInit)>(sim.symbol("QV_UnInit"));
    api.QV_Enumerate = reinterpret_cast<decltype(api.QV_Enumerate)>(sim.symbol("QV_Enumerate"));
    using SetLatency = int32_t(QVAPI_CALL*)(int32_t adapter, uint32_t latencyUs, uint32_t usbIntervalUs);
    const auto setLatency = reinterpret_cast<SetLatency>(sim.symbol("QVSIM_SetAdapterLatency"));
    // Called even for latency 0, so an adapter without this entry point is turned down in each
    // run.
    if (setLatency == nullptr || setLatency(0, uint32_t(latencyUs), 0) != 0) {
        std::fprintf(stderr, "stress: the simulated adapter %s takes no latency\n", simShown.c_str());
        return 2;
    }
    std::vector<ChannelInfo> found;
    // The order matters: initialise, list the channels, release again, each step only if the one
    // before succeeded. The adapter is thus released here before the provider is loaded.
    if (api.QV_Init == nullptr || api.QV_Init() != 0 || enumerateChannels(api, found) != 0 ||
        api.QV_UnInit() != 0 || found.size() < 2) {
        std::fprintf(stderr, "stress: the simulated adapter %s does not report two ports\n", simShown.c_str());
        return 2;
    }
    // Declared before the run, which keeps a reference to it, and so outlives it.
    client::J2534Library lib;
    std::string error;
    if (!lib.load(client::defaultProviderPath(), error)) {
        std::fprintf(stderr, "stress: %s\n", error.c_str());
        return 2;
    }

    // Taken with both libraries loaded and before the first open, so loading them does not count
    // as growth.
    const ProcessFigures start = processFigures();
    std::printf("stress: %ld s, seed %ld, adapter latency %ld us, ports %s and %s\n", seconds, seed, latencyUs,
                channelUidText(found[0]).c_str(), channelUidText(found[1]).c_str());
    std::printf("start: %s\n", figuresText(start).c_str());
    std::fflush(stdout);

    Run run(lib, {channelUidText(found[0]), channelUidText(found[1])}, uint32_t(seed));
    const bool completed = run.execute(std::chrono::seconds(seconds));
    // Give the provider's own threads (channel workers, log writer) a moment to end.
    ProcessFigures end = processFigures();
    // Waits up to 50 * 100 ms = 5 s and stops as soon as both figures are back at or below the
    // start.
    for (int i = 0; i < 50 && (end.threads > start.threads || end.descriptors > start.descriptors); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        end = processFigures();
    }

    // All worker threads are joined by now, so notes and quietPhases can be read without a lock.
    const Totals& t = run.totals;
    const auto late = run.calls.late();
    std::printf("end:   %s\n", figuresText(end).c_str());
    std::printf("calls %llu, frames written %llu, read %llu, lifecycle operations %llu\n",
                static_cast<unsigned long long>(run.calls.total()),
                static_cast<unsigned long long>(t.framesWritten.load()),
                static_cast<unsigned long long>(t.framesRead.load()),
                static_cast<unsigned long long>(t.lifecycleOps.load()));
    std::printf("quiet phases %llu: frames checked %llu, lost %llu, duplicated %llu, reordered %llu, "
                "error statuses %llu, without traffic %llu\n",
                static_cast<unsigned long long>(t.quietPhases), static_cast<unsigned long long>(t.quietFrames.load()),
                static_cast<unsigned long long>(t.lost.load()), static_cast<unsigned long long>(run.duplicated()),
                static_cast<unsigned long long>(run.reordered()), static_cast<unsigned long long>(t.quietErrors.load()),
                static_cast<unsigned long long>(t.emptyQuietPhases.load()));
    std::printf("late calls (time-out + 2 s): %zu\n", late.size());
    // Lists the first 20 only; the line above gives the full number.
    for (size_t i = 0; i < late.size() && i < 20; ++i)
        std::printf("  %s, time-out %u ms, returned after %.3f s\n", late[i].name.c_str(), late[i].timeoutMs,
                    late[i].seconds);
    std::printf("statuses:\n");
    // The map is sorted by its key, so the statuses of one call stand together.
    for (const auto& [what, count] : run.calls.statuses())
        std::printf("  %-48s %llu\n", what.c_str(), static_cast<unsigned long long>(count));

    // Begins with the notes, so a single note is enough to fail the run.
    std::vector<std::string> failures = t.notes;
    if (!completed) failures.emplace_back("the run did not complete");
    if (!late.empty()) failures.push_back(std::to_string(late.size()) + " late calls");
    if (t.lost || run.duplicated() || run.reordered())
        failures.emplace_back("frames lost, duplicated or reordered in quiet phases");
    if (t.quietErrors) failures.push_back(std::to_string(t.quietErrors.load()) + " error statuses in quiet phases");
    // No quiet phase at all, as when the first set-up fails, counts as a failure too: such a run
    // has checked nothing.
    if (t.quietPhases == 0 || t.emptyQuietPhases)
        failures.emplace_back("a quiet phase carried no traffic");
    // The log writer may start with the first open and stay; anything more is left behind.
    if (end.threads > start.threads + 1)
        failures.push_back("threads grew from " + std::to_string(start.threads) + " to " + std::to_string(end.threads));
    // Two more than at the start are tolerated: from 10, an end figure of 12 passes and 13 fails.
    if (end.descriptors > start.descriptors + 2)
        failures.push_back(std::string(stress::descriptorWord()) + " grew from " +
                           std::to_string(start.descriptors) + " to " + std::to_string(end.descriptors));

    // Receives an error from the removal and is then ignored, so a folder that cannot be deleted
    // does not change the result.
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
    if (failures.empty()) {
        std::printf("stress: passed\n");
        return 0;
    }
    for (const auto& f : failures) std::printf("FAILED: %s\n", f.c_str());
    return 1;
}
