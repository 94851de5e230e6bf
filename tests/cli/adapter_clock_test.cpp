// The adapter's 32-bit microsecond stamps extended past their wraps, with the
// host's clock given by hand: a late read never adds a wrap, a quiet bus of
// any length keeps the count, a stamp a little before the one read before it
// steps back.
#include <gtest/gtest.h>

#include "adapter_clock.h"

namespace qvj::client {
namespace {

constexpr int64_t kWrap = int64_t{1} << 32;
constexpr int64_t kS = 1000000;
constexpr int64_t kMin = 60 * kS;

uint32_t stampOf(int64_t adapterUs) { return static_cast<uint32_t>(adapterUs); }

TEST(AdapterClock, WrapsAreDecidedFromTheStampsAndTheHostClockTogether) {
    struct Step {
        int64_t adapterUs;  // when it left the wire, on the adapter's unwrapped clock
        int64_t readAfterUs;  // how long after that it was read
    };
    const struct {
        const char* name;
        int64_t startUs;  // adapter clock at the first message
        std::vector<Step> steps;
    } cases[] = {
        // The review's case: 1 s after the one before, read 40 minutes later.
        {"ReadFortyMinutesLate", 1000 * kS, {{1000 * kS, 0}, {1001 * kS, 40 * kMin}}},
        {"ReadLateAcrossAWrap", kWrap - 10 * kS, {{kWrap - 10 * kS, 0}, {kWrap + 5 * kS, 60 * kMin}}},
        {"QuietForAWrapAndMore", 0, {{0, 0}, {kWrap + 25 * kS, 1000}, {2 * kWrap + 3 * kS, 1000}}},
        {"QuietForManyWraps", 5 * kS, {{5 * kS, 0}, {7 * kWrap + 9 * kS, 200}}},
        {"LoopbackStampedBefore", kWrap - 500, {{kWrap - 500, 100}, {kWrap + 300, 100}, {kWrap - 200, 900}}},
        {"FirstReadLateThenOnTime", 100 * kS, {{100 * kS, 30 * kMin}, {200 * kS, 0}, {kWrap + 300 * kS, 0}}},
        {"BusyAcrossWraps", kWrap - 3 * kS, {{kWrap - 3 * kS, 0}, {kWrap - 1 * kS, 50}, {kWrap + 1 * kS, 2 * kS},
                                              {2 * kWrap + 1 * kS, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AdapterClock clock;
        const int64_t hostAtStart = 123456789;  // any offset between the clocks
        int64_t first = 0;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            const int64_t host = hostAtStart + (s.adapterUs - c.startUs) + s.readAfterUs;
            const int64_t extended = clock.extend(stampOf(s.adapterUs), host);
            if (i == 0) first = extended;
            EXPECT_EQ(extended - first, s.adapterUs - c.steps[0].adapterUs) << "message " << i;
        }
    }
}

}  // namespace
}  // namespace qvj::client
