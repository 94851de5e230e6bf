// Whole logging sessions: acquireSink, recording from the core's threads, the
// writer's lines and files, and the end of a session.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api_scope.h"
#include "log_file.h"
#include "log_hooks.h"
#include "log_switch.h"
#include "log_test_support.h"
#include "platform.h"
#include "sink.h"
#include "sink_state.h"

namespace qvj::diagnostic {
namespace {

using test::log::FrozenClock;
using test::log::LogSessionTest;
using test::log::readLines;
using test::log::sessionFiles;
using test::log::summarise;
using test::log::waitFor;

// Adds the on/off setting and a line count to the session fixture. Since the store is cleared
// around each test, a test that writes no setting runs with logging on.
class WriterTest : public LogSessionTest {
  protected:
    void switchLogging(uint32_t value) {
        platform::SettingsKey key;
        ASSERT_EQ(platform::SettingsKey::createForWrite(kSettingsPath, key),
                  platform::StoreResult::Ok);
        ASSERT_EQ(key.setValue(kFileLogEnabledValue, platform::kTypeDword, &value, sizeof value),
                  platform::StoreResult::Ok);
    }
    // Counts complete lines only, the header included: a session with 128 events written gives
    // 129.
    size_t lineCount(const std::filesystem::path& file) { return readLines(file, true).size(); }
};

TEST_F(WriterTest, SessionHoldsHeaderEventsAndEnd) {
    hooks::setWritersStalled(true);  // a writer taking a batch would make recording drop
    auto sink = acquireSink();
    ASSERT_TRUE(sink);
    {
        ApiScope scope("PassThruOpen", 0);
        recordEvent(sink, "OPEN_BEGIN", 1, 2, 3, "first");
    }
    // Takes no sink: the event must find the live session by itself, and with the scope above
    // closed it is stamped as unscoped.
    recordProcessEvent("CLOSE", 4, 5, 6, nullptr);
    recordEvent(sink, "QVAPI_RUNTIME_VERSION", 0x01020304, 0, 0, "");
    hooks::setWritersStalled(false);
    const auto file = waitForSingleSession();
    sink.reset();
    ASSERT_TRUE(sessionsEnd());

    const auto lines = readLines(file);
    // The header, three events and the end line.
    ASSERT_EQ(lines.size(), 5u);
    const auto s = summarise(file);
    EXPECT_TRUE(s.hasHeader);
    EXPECT_TRUE(s.hasEnd);
    EXPECT_TRUE(s.allValid);
    EXPECT_EQ(s.dropped, 0u);
    ASSERT_EQ(s.events.size(), 3u);
    EXPECT_EQ(s.events[0]["event"], "OPEN_BEGIN");
    EXPECT_EQ(s.events[0]["api"], "PassThruOpen");
    EXPECT_EQ(s.events[0]["detail"], "first");
    EXPECT_EQ(s.events[0]["tid"], platform::threadId());
    EXPECT_EQ(s.events[1]["event"], "CLOSE");
    EXPECT_EQ(s.events[1]["api"], "unscoped");
    EXPECT_EQ(s.events[1]["target"], 0);
    EXPECT_EQ(s.events[1]["a"], 4);
    EXPECT_EQ(s.events[1]["c"], 6);
    // For this event name the writer spells out the first number byte by byte, highest first:
    // 0x01020304 becomes 1.2.3.4.
    EXPECT_EQ(s.events[2]["qvapi_runtime_version"], "1.2.3.4");
    EXPECT_LE(s.events[0]["qpc"].get<int64_t>(), s.events[2]["qpc"].get<int64_t>());
    EXPECT_EQ(lines.back(), "{\"event\":\"SESSION_END\"}");
}

TEST_F(WriterTest, OneSessionWhileASinkLives) {
    auto first = acquireSink();
    auto second = acquireSink();
    ASSERT_TRUE(first);
    EXPECT_EQ(first, second);
    recordEvent(first, "DEVICE_1", 0, 0, 0, nullptr);
    // The session belongs to all holders of the sink together, so it must go on for the second
    // one.
    first.reset();
    recordEvent(second, "DEVICE_2", 0, 0, 0, nullptr);
    recordProcessEvent("STILL_OPEN", 0, 0, 0, nullptr);
    second.reset();
    ASSERT_TRUE(sessionsEnd());
    const auto files = sessionFiles(logFolder());
    ASSERT_EQ(files.size(), 1u);
    const auto s = summarise(files[0]);
    ASSERT_EQ(s.events.size(), 3u);
    EXPECT_EQ(s.events[2]["event"], "STILL_OPEN");
    EXPECT_TRUE(s.hasEnd);
}

TEST_F(WriterTest, WithoutASessionNothingIsRecordedOrCreated) {
    // Neither call may start a session: one finds none alive, the other is handed a null sink. The
    // missing folder shows that no writer ran.
    recordProcessEvent("ORPHAN", 1, 2, 3, "x");
    recordEvent(nullptr, "ORPHAN", 1, 2, 3, "x");
    EXPECT_FALSE(std::filesystem::exists(localAppData() / "QUARVIS"));
}

TEST_F(WriterTest, ReleasedSessionIsNotReachedByProcessEvents) {
    auto sink = acquireSink();
    ASSERT_TRUE(sink);
    sink.reset();
    ASSERT_TRUE(sessionsEnd());
    // The session has fully ended here, so the event must neither reach its file nor open another
    // one. The file keeps only its header and end line.
    recordProcessEvent("LATE", 0, 0, 0, nullptr);
    const auto files = sessionFiles(logFolder());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(summarise(files[0]).events.empty());
}

TEST_F(WriterTest, BurstWhileStalledKeeps128AndReportsTheRest) {
    useFrozenClock();  // no report before the end
    hooks::setWritersStalled(true);
    auto sink = acquireSink();
    ASSERT_TRUE(sink);
    // The stalled writer takes nothing out, so the ring fills at 128 and the other 72 are dropped.
    for (uint32_t i = 0; i < 200; ++i) recordEvent(sink, "BURST", i, 0, 0, nullptr);
    hooks::setWritersStalled(false);
    const auto file = waitForSingleSession();
    // Waits for the header and all kept events before the sink goes, so that the drop report has
    // to come from the end of the session.
    ASSERT_TRUE(waitFor([&] { return lineCount(file) == 1 + 128; }));
    sink.reset();
    ASSERT_TRUE(sessionsEnd());

    const auto lines = readLines(file);
    ASSERT_EQ(lines.size(), 1u + 128u + 2u);
    const auto s = summarise(file);
    ASSERT_EQ(s.events.size(), 128u);
    for (uint32_t i = 0; i < 128; ++i) EXPECT_EQ(s.events[i]["a"], i);
    EXPECT_EQ(lines[129], "{\"event\":\"LOG_RECORDS_DROPPED\",\"count\":72}");
    EXPECT_EQ(lines[130], "{\"event\":\"SESSION_END\"}");
}

TEST_F(WriterTest, ReportsComeEverySecondWhileTheSessionRuns) {
    useFrozenClock();
    hooks::setWritersStalled(true);
    auto sink = acquireSink();
    ASSERT_TRUE(sink);
    // Two more than the ring holds, so the report must say 2.
    for (uint32_t i = 0; i < 130; ++i) recordEvent(sink, "E", i, 0, 0, nullptr);
    hooks::setWritersStalled(false);
    const auto file = waitForSingleSession();
    ASSERT_TRUE(waitFor([&] { return lineCount(file) == 1 + 128; }));
    // The report is due by the tick count, not by real time, so moving the frozen clock by 1000 ms
    // brings it on at once.
    FrozenClock::now += 1000;
    ASSERT_TRUE(waitFor([&] { return summarise(file, true).dropped == 2; }));  // before the end
    sink.reset();
    ASSERT_TRUE(sessionsEnd());
    // Still 2 after the end: the drops already reported must not be reported again.
    EXPECT_EQ(summarise(file).dropped, 2u);
}

TEST_F(WriterTest, ManyThreadsShareTheRateWindow) {
    useFrozenClock();  // one window for the whole test
    auto sink = acquireSink();
    ASSERT_TRUE(sink);
    constexpr int kThreads = 4;
    constexpr int kEach = 100;
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([&sink, t] {
            // Scopes belong to a thread, so each producer opens its own, with targets 1 to 4.
            ApiScope scope("worker", static_cast<uint32_t>(t + 1));
            for (int i = 0; i < kEach; ++i)
                recordEvent(sink, "CHANNEL_HEALTH", static_cast<uint32_t>(i), 0, 0, nullptr);
        });
    }
    for (auto& p : producers) p.join();
    sink.reset();
    ASSERT_TRUE(sessionsEnd());

    const auto files = sessionFiles(logFolder());
    ASSERT_EQ(files.size(), 1u);
    const auto s = summarise(files[0]);
    EXPECT_TRUE(s.allValid);
    EXPECT_TRUE(s.hasEnd);
    EXPECT_GE(s.events.size(), 1u);
    // How many events get through depends on scheduling. With the clock frozen no more than 128
    // may pass, even if the writer empties the ring in between.
    EXPECT_LE(s.events.size(), 128u);
    // The fixed rule is that nothing vanishes silently: written and dropped together make 4 * 100
    // = 400.
    EXPECT_EQ(s.events.size() + s.dropped, static_cast<uint64_t>(kThreads * kEach));
    for (const auto& e : s.events) {
        EXPECT_EQ(e["api"], "worker");
        EXPECT_GE(e["target"].get<int>(), 1);
        EXPECT_LE(e["target"].get<int>(), kThreads);
    }
}

TEST_F(WriterTest, LoggingSwitchedOffStartsNoSession) {
    switchLogging(0);
    EXPECT_FALSE(acquireSink());
    recordProcessEvent("NOTHING", 0, 0, 0, nullptr);
    // Switched off, not even a session state is created, let alone a folder.
    EXPECT_EQ(hooks::liveStateCount(), 0u);
    EXPECT_FALSE(std::filesystem::exists(localAppData() / "QUARVIS"));

    // The setting is looked up again when a session is to start, so the change works within the
    // same process.
    switchLogging(1);
    auto sink = acquireSink();
    EXPECT_TRUE(sink);
}

TEST_F(WriterTest, WithoutAFileRecordingStopsAndCountsNothing) {
    // A relative path is not accepted as a base for the log folder, so the writer gets no file.
    // TearDown restores the variable.
    platform::setEnvironment("LOCALAPPDATA", "relative-logs");
    auto sink = acquireSink();
    ASSERT_TRUE(sink);  // the session exists, only its file does not
    SinkState& state = sink->state();
    // The writer finds out on its own thread. Records made before it stops accepting could still
    // enter the ring and upset the checks below.
    ASSERT_TRUE(waitFor([&] { return !state.accepting.load(); }));
    // Without a file there is nowhere to report drops, so these are refused and not counted.
    for (int i = 0; i < 10; ++i) recordEvent(sink, "LOST", 0, 0, 0, nullptr);
    EXPECT_EQ(state.dropped.load(), 0u);
    {
        // The writer may still be running, so the ring is read under its lock.
        std::lock_guard guard(state.lock);
        EXPECT_EQ(state.ring.count(), 0u);
    }
    sink.reset();
    ASSERT_TRUE(sessionsEnd());
    EXPECT_FALSE(std::filesystem::exists("relative-logs"));
}

TEST_F(WriterTest, QuickReopensStartNewFilesUntilTwoSessionsLive) {
    // Stalling does not keep a writer from creating its file, only from finishing, which holds
    // both sessions alive for the checks below.
    hooks::setWritersStalled(true);  // the writers cannot finish
    auto first = acquireSink();
    ASSERT_TRUE(first);
    ASSERT_TRUE(waitFor([&] { return sessionFiles(logFolder()).size() == 1; }));
    // Two sessions started within one tick of a coarse system clock share a name.
    const uint64_t firstStart =
        std::stoull(sessionFiles(logFolder())[0].filename().string().substr(8, 16), nullptr, 16);
    // The name holds the start time as 16 hex digits from position 8. Once the clock has passed
    // it, the second session gets a later name, hence a file of its own that sorts after the
    // first.
    ASSERT_TRUE(waitFor([&] { return platform::systemTimeFiletime() > firstStart; }));
    first.reset();

    auto second = acquireSink();
    ASSERT_TRUE(second);  // a new session while the first one ends
    ASSERT_TRUE(waitFor([&] { return sessionFiles(logFolder()).size() == 2; }));
    recordEvent(second, "SECOND", 0, 0, 0, nullptr);
    second.reset();

    EXPECT_EQ(hooks::liveStateCount(), 2u);
    // Both sinks are released, but their sessions still count as alive until the writers end, so a
    // third is refused.
    EXPECT_FALSE(acquireSink());  // refused and counted
    hooks::setWritersStalled(false);
    ASSERT_TRUE(sessionsEnd());

    const auto files = sessionFiles(logFolder());
    ASSERT_EQ(files.size(), 2u);
    uint64_t skipped = 0;
    for (const auto& f : files) {
        const auto s = summarise(f);
        EXPECT_TRUE(s.hasHeader) << f;
        EXPECT_TRUE(s.hasEnd) << f;
        EXPECT_TRUE(s.allValid) << f;
        // The skipped attempt may be reported in either file, so only the sum over both is certain
        // to be 1.
        skipped += s.skipped;
    }
    EXPECT_EQ(skipped, 1u);
    EXPECT_EQ(summarise(files[1]).events.size(), 1u);

    // With both gone a new session starts again.
    auto third = acquireSink();
    EXPECT_TRUE(third);
}

TEST_F(WriterTest, KeepsTheThreadsSystemErrorValue) {
    platform::setLastSystemError(4321);
    auto sink = acquireSink();
    // Copied before the check, which could itself change the error value.
    uint32_t seen = platform::lastSystemError();
    EXPECT_EQ(seen, 4321u);
    recordEvent(sink, "E", 0, 0, 0, nullptr);
    seen = platform::lastSystemError();
    EXPECT_EQ(seen, 4321u);
    recordProcessEvent("E", 0, 0, 0, nullptr);
    seen = platform::lastSystemError();
    EXPECT_EQ(seen, 4321u);
    // A different value, so that one left over from the checks above cannot pass for a preserved
    // one.
    platform::setLastSystemError(99);
    auto again = acquireSink();  // the live session
    seen = platform::lastSystemError();
    EXPECT_EQ(seen, 99u);
}

TEST_F(WriterTest, NewSessionPrunesToTheEightNewest) {
    std::filesystem::create_directories(logFolder());
    // Nine old files and the new one make ten, so two must go. Their start times,
    // 0x01D0000000000000 to that plus 8, lie in the past, so the new session sorts last.
    for (int i = 0; i < 9; ++i)
        test::log::writeFile(logFolder() / sessionFileName(0x01D0000000000000ull + i, 1), "old\n");
    auto sink = acquireSink();
    ASSERT_TRUE(sink);
    ASSERT_TRUE(waitFor([&] { return sessionFiles(logFolder()).size() == 8; }));
    sink.reset();
    ASSERT_TRUE(sessionsEnd());
    const auto files = sessionFiles(logFolder());
    ASSERT_EQ(files.size(), 8u);
    EXPECT_TRUE(summarise(files.back()).hasEnd);  // the new session is among them
}

}  // namespace
}  // namespace qvj::diagnostic
