// Recording into a session state without a writer: what lands in the ring and
// what is counted as dropped.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api_scope.h"
#include "platform.h"
#include "sink_state.h"

namespace qvj::diagnostic {
namespace {

// Holds a bare SinkState with no thread behind it, so the test itself plays the writer: what
// recordInto puts in the ring stays there until takeAll fetches it.
class RecordTest : public ::testing::Test {
  protected:
    std::unique_ptr<SinkState> state = std::make_unique<SinkState>();

    // The buffer is sized for a full ring and then cut to the number of entries taken. The ring is
    // shared with recordInto, so it is emptied under the state's lock.
    std::vector<LogEntry> takeAll() {
        std::vector<LogEntry> out(EventRing::kCapacity);
        std::lock_guard guard(state->lock);
        out.resize(state->ring.take(out.data(), EventRing::kCapacity));
        return out;
    }
    uint64_t dropped() const { return state->dropped.load(); }
};

TEST_F(RecordTest, FillsEveryFieldOfTheEntry) {
    // The clock readings before and after the call bracket the entry's time, which cannot be known
    // exactly.
    const uint64_t before = platform::systemTimeFiletime();
    {
        ApiScope scope("PassThruIoctl", 42);
        recordInto(*state, "IOCTL", 1, 2, 3, "detail text");
    }
    const uint64_t after = platform::systemTimeFiletime();
    const auto entries = takeAll();
    ASSERT_EQ(entries.size(), 1u);
    const LogEntry& e = entries[0];
    EXPECT_GE(e.filetime, before);
    EXPECT_LE(e.filetime, after);
    EXPECT_NE(e.qpc, 0);
    EXPECT_EQ(e.thread, platform::threadId());
    EXPECT_EQ(e.scopeId, 42u);
    EXPECT_STREQ(e.scopeName, "PassThruIoctl");
    EXPECT_EQ(e.a, 1u);
    EXPECT_EQ(e.b, 2u);
    EXPECT_EQ(e.c, 3u);
    EXPECT_STREQ(e.eventName, "IOCTL");
    EXPECT_STREQ(e.detail, "detail text");
    EXPECT_FALSE(e.detailTruncated);
    EXPECT_EQ(dropped(), 0u);
}

TEST_F(RecordTest, OutsideAnyScopeIsUnscopedWithTargetZero) {
    // A null detail is allowed and is stored as an empty text, not marked as truncated.
    recordInto(*state, "CHANNEL_STOPPED", 0, 0, 0, nullptr);
    const auto entries = takeAll();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_STREQ(entries[0].scopeName, "unscoped");
    EXPECT_EQ(entries[0].scopeId, 0u);
    EXPECT_STREQ(entries[0].detail, "");
    EXPECT_FALSE(entries[0].detailTruncated);
}

TEST_F(RecordTest, NestedScopesStampTheInnermost) {
    ApiScope outer("PassThruConnect", 1);
    {
        // Ends at the closing brace, after which the outer scope must be stamped again.
        ApiScope inner("worker", 9);
        recordInto(*state, "A", 0, 0, 0, nullptr);
    }
    recordInto(*state, "B", 0, 0, 0, nullptr);
    const auto entries = takeAll();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_STREQ(entries[0].scopeName, "worker");
    EXPECT_EQ(entries[0].scopeId, 9u);
    EXPECT_STREQ(entries[1].scopeName, "PassThruConnect");
    EXPECT_EQ(entries[1].scopeId, 1u);
}

struct TextCase {
    size_t nameLength;
    size_t detailLength;
    size_t keptName;
    size_t keptDetail;
    bool truncated;
};

// Takes the parameter through WithParamInterface, because TestWithParam would bring in a second
// ::testing::Test base beside the one from RecordTest.
class RecordTextTest : public RecordTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(RecordTextTest, CutsTextsToTheirFields) {
    const TextCase& c = GetParam();
    const std::string name(c.nameLength, 'N');
    const std::string detail(c.detailLength, 'd');
    recordInto(*state, name.c_str(), 0, 0, 0, detail.c_str());
    const auto entries = takeAll();
    ASSERT_EQ(entries.size(), 1u);
    // Building the string stops at the terminator, so this also fails if a cut text is left
    // without one.
    EXPECT_EQ(std::string(entries[0].eventName), name.substr(0, c.keptName));
    EXPECT_EQ(std::string(entries[0].detail), detail.substr(0, c.keptDetail));
    EXPECT_EQ(entries[0].detailTruncated, c.truncated);
}

// The fields keep 39 characters of the name and 255 of the detail. The second row just fits; the
// third is one over in both.
INSTANTIATE_TEST_SUITE_P(Limits, RecordTextTest,
                         ::testing::Values(TextCase{0, 0, 0, 0, false},
                                           TextCase{39, 255, 39, 255, false},
                                           TextCase{40, 256, 39, 255, true},
                                           TextCase{100, 5000, 39, 255, true},
                                           TextCase{1, 1, 1, 1, false}));

TEST_F(RecordTest, LongScopeNameIsCut) {
    const std::string longName(60, 's');
    ApiScope scope(longName.c_str(), 1);
    recordInto(*state, "E", 0, 0, 0, nullptr);
    const auto entries = takeAll();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(std::string(entries[0].scopeName), std::string(39, 's'));
}

TEST_F(RecordTest, FullRingCountsTheRestAsDropped) {
    // The ring keeps 128 and nobody empties it, so 200 - 128 = 72 are dropped.
    for (int i = 0; i < 200; ++i) recordInto(*state, "E", static_cast<uint32_t>(i), 0, 0, nullptr);
    EXPECT_EQ(state->ring.count(), 128u);
    EXPECT_EQ(dropped(), 72u);
}

TEST_F(RecordTest, NotAcceptingRecordsAndCountsNothing) {
    // Refused records differ from dropped ones: they leave no trace in the ring or in the count.
    state->accepting.store(false);
    for (int i = 0; i < 10; ++i) recordInto(*state, "E", 0, 0, 0, "x");
    EXPECT_EQ(state->ring.count(), 0u);
    EXPECT_EQ(dropped(), 0u);
}

TEST_F(RecordTest, BusyLockDropsInsteadOfWaiting) {
    // Recording needs a second thread, as this one owns the mutex. If recordInto waited for the
    // lock, join() would never return and the test would hang.
    std::lock_guard writerHoldsIt(state->lock);
    std::thread producer([&] { recordInto(*state, "E", 0, 0, 0, nullptr); });
    producer.join();  // returns although the lock stays held
    EXPECT_EQ(dropped(), 1u);
    EXPECT_EQ(state->ring.count(), 0u);
}

TEST_F(RecordTest, KeepsTheThreadsSystemErrorValue) {
    // Accepted, dropped for a full ring, and refused while not accepting.
    for (int round = 0; round < 3; ++round) {
        if (round == 1) {
            // Round 0 left one entry, so these calls fill the other 127 places and the call under
            // test meets a full ring.
            for (int i = 0; i < 200; ++i) recordInto(*state, "E", 0, 0, 0, nullptr);
        }
        if (round == 2) state->accepting.store(false);
        platform::setLastSystemError(1234);
        recordInto(*state, "E", 0, 0, 0, nullptr);
        // Read into a variable first, since the code behind EXPECT_EQ could itself change the
        // thread's error value.
        const uint32_t seen = platform::lastSystemError();
        EXPECT_EQ(seen, 1234u) << "round " << round;
    }
}

}  // namespace
}  // namespace qvj::diagnostic
