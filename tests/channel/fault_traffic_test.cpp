// Adapter faults armed while a channel carries traffic: what the application
// sees, that every call still returns, and that the device works again once
// the fault is gone (by itself where it is transient, after close and reopen
// always).
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "channel_fixture.h"

namespace qvj::test {
namespace {

using Clock = std::chrono::steady_clock;

// Adapter and port must name what uid(0) opens, since openChannel() connects there; a fault armed
// elsewhere would never meet the traffic.
constexpr int32_t kAdapter = 0;
constexpr uint32_t kPort = 1;
constexpr uint32_t kWriteTimeoutMs = 1000;
constexpr uint32_t kReadTimeoutMs = 200;
// A call is hung, not slow, when it returns this much later than its time-out.
constexpr auto kHangMargin = std::chrono::seconds(10);
// Upper limit for each wait. The waits poll and return as soon as their condition holds, so only a
// failing case spends the full 20 seconds.
constexpr auto kWaitForOutcome = std::chrono::seconds(20);

// One failed call: its direction, its status and the detail text fetched right after it.
struct Outcome {
    bool write;
    uint32_t status;
    std::string text;
};

// A writer, a reader and frames arriving from the bus on one channel, recording
// every call's status and detail text.
class Traffic {
public:
    // Starts three threads that run until stop(). Each keeps its own copy of `inject`, the channel
    // ID or both, but whatever `inject` refers to must outlive this object.
    Traffic(uint32_t channel, const std::function<void(uint32_t)>& inject) {
        threads_.emplace_back([this, channel] {
            const PASSTHRU_MSG m = canMessage(CAN, 0x100, {1, 2, 3});
            while (!stop_) {
                uint32_t n = 1;
                call(true, kWriteTimeoutMs,
                     [&] { return provider().PassThruWriteMsgs(channel, &m, &n, kWriteTimeoutMs); });
            }
        });
        threads_.emplace_back([this, channel] {
            PASSTHRU_MSG buffer[8];
            while (!stop_) {
                // The call overwrites n with the number read, so the capacity has to be set again
                // on each pass.
                uint32_t n = 8;
                const uint32_t s = call(false, kReadTimeoutMs, [&] {
                    return provider().PassThruReadMsgs(channel, buffer, &n, kReadTimeoutMs);
                });
                if (s == STATUS_NOERROR) readFrames_ += n;
            }
        });
        // The injector passes a running number and pauses 2 ms between frames, which limits it to
        // about 500 frames a second.
        threads_.emplace_back([this, inject] {
            for (uint32_t i = 0; !stop_; ++i) {
                inject(i);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    ~Traffic() { stop(); }

    // Can be called repeatedly: the test stops the traffic early and the destructor calls this
    // again, when no thread is joinable any more. A thread inside a provider call is joined only
    // once that call returns, so a writer may take its full time-out.
    void stop() {
        stop_ = true;
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }

    // Forgets what happened so far; later calls count from here.
    void mark() {
        // A call that began before the mark but ends after it counts as a later one.
        std::lock_guard lock(mutex_);
        seen_.clear();
        writesOk_ = 0;
        readFrames_ = 0;
    }

    // Waits for a call answering `status` (and `text`, unless null) after the mark.
    bool waitFor(uint32_t status, const char* text, Outcome& found) {
        const auto deadline = Clock::now() + kWaitForOutcome;
        while (Clock::now() < deadline) {
            {
                std::lock_guard lock(mutex_);
                // The whole list is searched on each pass, so a failure recorded between the mark
                // and this wait is found too. Texts must match exactly, and `found` is written
                // only on success.
                for (const Outcome& o : seen_) {
                    if (o.status == status && (text == nullptr || o.text == text)) {
                        found = o;
                        return true;
                    }
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // Waits until writes succeed and frames arrive again after the mark.
    bool waitForFlow() {
        const auto deadline = Clock::now() + kWaitForOutcome;
        while (Clock::now() < deadline) {
            // Both directions have to move: 20 successful writes and 20 frames read, so a channel
            // that only sends or only receives does not pass.
            if (writesOk_ >= 20 && readFrames_ >= 20) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    std::vector<Outcome> failures() {
        // Returns a copy made under the lock, because the threads may still be adding entries.
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::chrono::milliseconds worstOverrun() const { return std::chrono::milliseconds(worstOverrunMs_.load()); }

private:
    template <typename F>
    uint32_t call(bool write, uint32_t timeoutMs, F&& f) {
        const auto start = Clock::now();
        const uint32_t s = f();
        // The text is fetched on the calling thread straight after the failure, before that thread
        // makes another provider call.
        const std::string text = s == STATUS_NOERROR ? std::string() : provider().lastError();
        // Negative when the call returns early: a write finished after 3 ms with a time-out of
        // 1000 gives -997, which never replaces the initial worst value of 0.
        const auto overrun = std::chrono::duration_cast<std::chrono::milliseconds>(
            Clock::now() - start - std::chrono::milliseconds(timeoutMs));
        if (overrun.count() > worstOverrunMs_) worstOverrunMs_ = overrun.count();
        if (write && s == STATUS_NOERROR) ++writesOk_;
        // A read that finds nothing is normal, so its ERR_BUFFER_EMPTY and ERR_TIMEOUT are not
        // recorded. The same statuses from a write are failures.
        if (s != STATUS_NOERROR && !(!write && (s == ERR_BUFFER_EMPTY || s == ERR_TIMEOUT))) {
            std::lock_guard lock(mutex_);
            // A lasting fault fails call after call, so the list is capped; after 1000 entries
            // later outcomes are dropped until the next mark.
            if (seen_.size() < 1000) seen_.push_back({write, s, text});
        }
        // Calls that fail at once would otherwise spin. A time-out has already waited and needs no
        // extra pause.
        if (s != STATUS_NOERROR && s != ERR_TIMEOUT) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return s;
    }

    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Outcome> seen_;
    std::atomic<uint64_t> writesOk_{0};
    std::atomic<uint64_t> readFrames_{0};
    std::atomic<int64_t> worstOverrunMs_{0};
    // Declared last so that the flag, the mutex and the counters are already constructed when the
    // constructor starts the first thread.
    std::vector<std::thread> threads_;
};

// One table row: `arm` sets the fault while traffic runs, `clear` takes it away, and the remaining
// fields say what callers must see in between and afterwards.
struct FaultCase {
    const char* name;
    std::function<void(Simulator&)> arm;
    std::function<void(Simulator&)> clear;
    // What a call answers once the fault bites; STATUS_NOERROR: traffic goes on.
    uint32_t status;
    const char* text;  // nullptr: any text
    // The channel carries traffic again once the fault is cleared, without a reopen.
    bool recoversInPlace;
    // A handle of an unplugged adapter stays dead: its close reports that, and
    // still removes the device.
    uint32_t closeStatus = STATUS_NOERROR;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// Compared as a whole string. Connect on a lost device answers with a shorter text, so the two
// cannot be exchanged.
const char* const kLost = "Device connection was lost; close and reopen";
const char* const kJobFailed = "Message transmission failed or was cancelled";

std::vector<FaultCase> faultCases() {
    // For faults armed with a count: they wear off by themselves after that many calls, so there
    // is nothing to take back.
    auto nothing = [](Simulator&) {};
    // Rows expecting STATUS_NOERROR demand that the fault stays hidden: the 20 buffer-full answers
    // to QV_Write, for example, must be absorbed without one failed call reaching the application.
    return {
        {"unplugged mid-transfer", [](Simulator& s) { ASSERT_EQ(s.SetPlugged(kAdapter, 0), 0); },
         [](Simulator& s) { ASSERT_EQ(s.SetPlugged(kAdapter, 1), 0); }, ERR_DEVICE_NOT_CONNECTED, kLost, false,
         ERR_DEVICE_NOT_CONNECTED},
        {"read answers adapter gone", [](Simulator& s) { ASSERT_EQ(s.FailNext("QV_Read", 0x1400, 1), 0); }, nothing,
         ERR_DEVICE_NOT_CONNECTED, kLost, false},
        {"read answers records lost", [](Simulator& s) { ASSERT_EQ(s.FailNext("QV_Read", 0x40, 1), 0); }, nothing,
         ERR_BUFFER_OVERFLOW, "Receive queue overflowed", true},
        {"write answers internal failure", [](Simulator& s) { ASSERT_EQ(s.FailNext("QV_Write", 0x2000, 1), 0); },
         nothing, ERR_EXCEEDED_LIMIT, kJobFailed, true},
        {"write answers adapter gone", [](Simulator& s) { ASSERT_EQ(s.FailNext("QV_Write", 0x1400, 1), 0); }, nothing,
         ERR_DEVICE_NOT_CONNECTED, kLost, false},
        {"write answers buffer full", [](Simulator& s) { ASSERT_EQ(s.FailNext("QV_Write", 0x81, 20), 0); }, nothing,
         STATUS_NOERROR, nullptr, true},
        {"status answers adapter gone", [](Simulator& s) { ASSERT_EQ(s.FailNext("QV_GetStatus", 0x1400, 1), 0); },
         nothing, ERR_DEVICE_NOT_CONNECTED, kLost, false},
        {"status answers internal failure", [](Simulator& s) { ASSERT_EQ(s.FailNext("QV_GetStatus", 0x2000, 3), 0); },
         nothing, STATUS_NOERROR, nullptr, true},
        {"bus-off, recovered", [](Simulator& s) { ASSERT_EQ(s.SetBusOff(kAdapter, kPort, 1), 0); },
         [](Simulator& s) { ASSERT_EQ(s.SetBusOff(kAdapter, kPort, 0), 0); }, ERR_TIMEOUT, kJobFailed, true},
        {"bus-off, recovery refused",
         [](Simulator& s) {
             // The refusal is armed before the bus-off. In the other order the running channel
             // could recover successfully before the failure was in place.
             ASSERT_EQ(s.FailNext("QV_RecoverBusOff", 0x8000, 1), 0);
             ASSERT_EQ(s.SetBusOff(kAdapter, kPort, 1), 0);
         },
         [](Simulator& s) { ASSERT_EQ(s.SetBusOff(kAdapter, kPort, 0), 0); }, ERR_TIMEOUT,
         "Bus-off recovery failed; reinitialize or reconnect the channel", false},
        {"confirmations withheld", [](Simulator& s) { ASSERT_EQ(s.SetConfirmationDelay(kAdapter, kPort, -1), 0); },
         [](Simulator& s) { ASSERT_EQ(s.SetConfirmationDelay(kAdapter, kPort, 0), 0); }, ERR_TIMEOUT, nullptr, true},
        {"clock frozen", [](Simulator& s) { ASSERT_EQ(s.FreezeClock(1), 0); },
         [](Simulator& s) { ASSERT_EQ(s.FreezeClock(0), 0); }, STATUS_NOERROR, nullptr, true},
    };
}

class FaultsDuringTraffic : public ChannelTest, public ::testing::WithParamInterface<FaultCase> {
protected:
    // Open, connect with a pass-all filter, and one frame each way.
    uint32_t openChannel() {
        device_ = open(uid(0).c_str());
        const uint32_t channel = connect(device_, CAN);
        passAll(channel);
        return channel;
    }

    void expectRoundTrip(uint32_t channel) {
        EXPECT_EQ(write(channel, canMessage(CAN, 0x321, {9}), 3000), STATUS_NOERROR) << lastError();
        // The identifier 0x322 lies in the first four bytes as 00 00 03 22, so Data[3] is 0x22,
        // and two payload bytes make DataSize 6. Traffic frames use 0x200 and would show 0x00
        // there, so a leftover one cannot pass for this frame.
        const NativeCanRecord record = frameRecord(0x322, {7, 7});
        ASSERT_EQ(simulator().InjectRecord(kAdapter, kPort, &record), 0);
        const auto got = read(channel, 1, 3000);
        ASSERT_EQ(got.size(), 1u) << lastError();
        EXPECT_EQ(got[0].DataSize, 6u);
        EXPECT_EQ(got[0].Data[3], 0x22);
    }
};

TEST_P(FaultsDuringTraffic, CallersSeeTheFaultAndTheDeviceWorksAgain) {
    const FaultCase& c = GetParam();
    Simulator& sim = simulator();
    const uint32_t channel = openChannel();
    // A fatal assertion in a helper only leaves the helper; this wrapper makes it end the test as
    // well.
    ASSERT_NO_FATAL_FAILURE(expectRoundTrip(channel));

    // The payload is the low 16 bits of the running number, low byte first: frame 258 carries 2,
    // 1.
    Traffic traffic(channel, [&sim](uint32_t i) {
        const NativeCanRecord r = frameRecord(0x200, {uint8_t(i), uint8_t(i >> 8)});
        (void)sim.InjectRecord(kAdapter, kPort, &r);
    });
    ASSERT_TRUE(traffic.waitForFlow()) << "no traffic before the fault";
    // Set before arming, so that flow or failures from the healthy phase cannot satisfy the waits
    // that follow.
    traffic.mark();
    ASSERT_NO_FATAL_FAILURE(c.arm(sim));
    if (c.status == STATUS_NOERROR) {
        // Checked while the fault is still armed: traffic must keep flowing, and afterwards each
        // recorded failure is reported on its own.
        EXPECT_TRUE(traffic.waitForFlow()) << "traffic stopped";
        for (const Outcome& o : traffic.failures())
            ADD_FAILURE() << (o.write ? "write " : "read ") << client::statusName(o.status) << " " << o.text;
    } else {
        Outcome seen{};
        EXPECT_TRUE(traffic.waitFor(c.status, c.text, seen))
            << "expected " << client::statusName(c.status) << " " << (c.text ? c.text : "") << "; first seen: "
            << [&] {
                   // GoogleTest evaluates the streamed message only when the expectation fails, so
                   // this lookup does not run in the passing case.
                   const auto f = traffic.failures();
                   return f.empty() ? std::string("nothing")
                                    : std::string(client::statusName(f[0].status)) + " " + f[0].text;
               }();
    }
    ASSERT_NO_FATAL_FAILURE(c.clear(sim));
    if (c.recoversInPlace) {
        // Counts afresh from here, so writes and frames from before the fault was cleared do not
        // pass for recovery.
        traffic.mark();
        EXPECT_TRUE(traffic.waitForFlow()) << "the channel did not carry traffic again once the fault was gone";
    }
    // The threads must be finished before the device is closed, or their calls would hit a channel
    // being removed. It also makes the worst overrun final before it is compared.
    traffic.stop();
    EXPECT_LT(traffic.worstOverrun(), kHangMargin) << "a call outlived its time-out";

    // Whatever the fault left behind, a fresh device works.
    EXPECT_EQ(provider().PassThruClose(device_), c.closeStatus) << lastError();
    // The device counts as closed even when the close reported an error, as for the unplugged
    // adapter; the handle count below confirms that nothing stayed open.
    opened_.clear();
    EXPECT_EQ(sim.OpenHandleCount(), 0u);
    const uint32_t again = openChannel();
    expectRoundTrip(again);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultsDuringTraffic, ::testing::ValuesIn(faultCases()),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                             // Test names may hold only letters, digits and underscores, so other
                             // characters are replaced: "bus-off, recovered" becomes
                             // bus_off__recovered. Case names must still differ after that.
                             std::string name;
                             // The cast is needed because isalnum is undefined for negative
                             // values, which a plain char can have.
                             for (const char* p = info.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

}  // namespace
}  // namespace qvj::test
