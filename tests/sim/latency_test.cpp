// The adapter's USB link: records reach the host a latency after the frame's
// end on the wire, in batches at the polling interval, with the adapter time
// stamps of the wire.
#include "sim_fixture.h"

namespace qvsim_test {
namespace {

// The extra text is spliced in right after the "pid" value, so it must start with a comma; an
// empty string leaves the optional link settings out. Both ports belong to one adapter and the bus
// has no nodes, so the only traffic is what a test sends.
std::string benchWith(const std::string& adapterExtra) {
    return R"({"adapters": [{"uid": "51560A1C000123456789ABCD", "model": "m", "serial": "s",
               "vid": 1, "pid": 2)" +
           adapterExtra + R"(, "ports": [{"number": 1, "capabilities": "0x0006"},
                                         {"number": 2, "capabilities": "0x0006"}]}],
               "buses": [{"name": "bus0", "timing": "wire", "nodes": []}]})";
}

class LatencyTest : public SimTest {
  protected:
    // Loading restarts the clock, so it is frozen after.
    void load(const std::string& adapterExtra) {
        loadBench(benchWith(adapterExtra));
        ASSERT_EQ(QVSIM_FreezeClock(1), 0);
    }
    // The sequence number shares the control word with the length 8, which lets a test match
    // confirmations to writes. A failed assertion here leaves only this helper, and the calling
    // test runs on.
    void sendOne(QV_HANDLE h, uint8_t seq) {
        ASSERT_EQ(write(h, txRecord(0x123, 8 | sequence(seq), std::vector<uint8_t>(8))), 0u);
    }
};

TEST_F(LatencyTest, RecordsArriveLatencyAfterTheWireWithWireTimeStamps) {
    load(R"(, "latency_us": 500)");
    const QV_HANDLE a = open(1);
    const QV_HANDLE b = open(2);
    const uint64_t start = QVSIM_Now();
    sendOne(a, 7);
    // The frame takes 230 us on the wire and the link adds 500, so both records are due at 730: at
    // 729 neither port may have anything, and one more microsecond releases both.
    ASSERT_EQ(QVSIM_AdvanceClock(230 + 499), 0);
    EXPECT_TRUE(readAll(a).empty());
    EXPECT_TRUE(readAll(b).empty());
    ASSERT_EQ(QVSIM_AdvanceClock(1), 0);
    const auto confirmation = readAll(a);
    const auto received = readAll(b);
    ASSERT_EQ(confirmation.size(), 1u);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(confirmation[0].header, kConfirmation);
    EXPECT_EQ(confirmation[0].control & kSequenceMask, sequence(7));
    // The stamp is the end of the frame on the wire, start + 230, without the 500 us of latency.
    // The cast matches the record's 32-bit stamp, which wraps where the 64-bit clock does not.
    EXPECT_EQ(confirmation[0].timestamp, static_cast<uint32_t>(start + 230));
    EXPECT_EQ(received[0].timestamp, static_cast<uint32_t>(start + 230));
}

TEST_F(LatencyTest, PollingIntervalHandsRecordsOverInBatches) {
    load(R"(, "latency_us": 100, "usb_interval_us": 1000)");
    const QV_HANDLE a = open(1);
    open(2);
    const uint64_t start = QVSIM_Now();
    // Rounds the moment the first record is ready up to the next multiple of 1000. With start =
    // 5500 it is ready at 5830, so the poll is at 6000.
    const uint64_t firstPoll = (start + 230 + 100 + 999) / 1000 * 1000;
    for (uint8_t i = 0; i < 3; ++i) sendOne(a, i);
    ASSERT_EQ(QVSIM_AdvanceClock(firstPoll - start - 1), 0);
    EXPECT_TRUE(readAll(a).empty());
    ASSERT_EQ(QVSIM_AdvanceClock(1), 0);
    // Frames ending before the poll minus the latency come together, in order.
    std::size_t expected = 0;
    // How many of the three frames make the first poll depends on where start falls in the
    // interval. With start = 5500 the frames end at 5730, 5960 and 6190; adding 100, only the
    // first is ready by 6000, so one is expected and two remain for the next poll.
    for (uint64_t end = start + 230; end + 100 <= firstPoll && expected < 3; end += 230) ++expected;
    const auto batch = readAll(a);
    ASSERT_EQ(batch.size(), expected);
    for (std::size_t i = 0; i < batch.size(); ++i)
        EXPECT_EQ(batch[i].control & kSequenceMask, sequence(static_cast<uint8_t>(i)));
    ASSERT_EQ(QVSIM_AdvanceClock(1000), 0);
    EXPECT_EQ(readAll(a).size(), 3 - expected);
}

TEST_F(LatencyTest, ControlChangesTheLinkForRecordsStillToCome) {
    load("");
    const QV_HANDLE a = open(1);
    open(2);
    EXPECT_EQ(QVSIM_SetAdapterLatency(1, 10, 0), QVSIM_E_UNKNOWN);
    EXPECT_EQ(QVSIM_SetAdapterLatency(0, 1000001, 0), QVSIM_E_INVALID);
    EXPECT_EQ(QVSIM_SetAdapterLatency(0, 0, 1000001), QVSIM_E_INVALID);
    ASSERT_EQ(QVSIM_SetAdapterLatency(0, 250, 0), 0);
    sendOne(a, 1);
    ASSERT_EQ(QVSIM_AdvanceClock(230 + 249), 0);
    EXPECT_TRUE(readAll(a).empty());
    ASSERT_EQ(QVSIM_AdvanceClock(1), 0);
    EXPECT_EQ(readAll(a).size(), 1u);
    // With no latency and no polling interval, the record is readable as soon as the frame ends,
    // at 230.
    ASSERT_EQ(QVSIM_SetAdapterLatency(0, 0, 0), 0);
    sendOne(a, 2);
    ASSERT_EQ(QVSIM_AdvanceClock(230), 0);
    EXPECT_EQ(readAll(a).size(), 1u);
}

TEST_F(LatencyTest, ConfirmationDelayFaultAddsToTheLink) {
    load(R"(, "latency_us": 200)");
    const QV_HANDLE a = open(1);
    open(2);
    ASSERT_EQ(QVSIM_SetConfirmationDelay(0, 1, 300), 0);
    sendOne(a, 1);
    // The 300 us delay adds to the 200 us latency, so the confirmation is due 500 us after the
    // frame's end.
    ASSERT_EQ(QVSIM_AdvanceClock(230 + 499), 0);
    EXPECT_TRUE(readAll(a).empty());
    ASSERT_EQ(QVSIM_AdvanceClock(1), 0);
    EXPECT_EQ(readAll(a).size(), 1u);
}

TEST_F(LatencyTest, SmallTransmitBufferFillsSooner) {
    load(R"(, "tx_buffer": 3)");
    const QV_HANDLE a = open(1);
    open(2);
    // The clock is frozen, so no frame finishes between these writes and all three places stay
    // taken for the fourth.
    for (uint8_t i = 0; i < 3; ++i) sendOne(a, i);
    EXPECT_EQ(write(a, txRecord(0x123, 8, std::vector<uint8_t>(8))), QVSIM_ST_BUFFER_FULL);
    ASSERT_EQ(QVSIM_AdvanceClock(230), 0);
    sendOne(a, 3);
}

TEST_F(SimTest, BenchRefusesLinkValuesOutOfRange) {
    for (const char* extra : {R"(, "latency_us": 1000001)", R"(, "usb_interval_us": -1)",
                              R"(, "tx_buffer": 0)", R"(, "tx_buffer": 129)", R"(, "latency_us": "x")"}) {
        // Calls the loader directly because a refusal is the expected result here.
        EXPECT_EQ(QVSIM_LoadBench(benchWith(extra).c_str()), QVSIM_E_INVALID) << extra;
        char text[256] = {};
        QVSIM_GetLastError(text, sizeof text);
        EXPECT_NE(std::string(text).find("adapters[0]."), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace qvsim_test
