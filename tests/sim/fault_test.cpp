/*
 * Exercises the faults a test can arm on a simulated port: injected records, withheld or late
 * confirmations, error states, bus-off and timing that reads back differently. Each test arms a
 * fault through a QVSIM call, uses the port through the ordinary QV calls and then compares what
 * came back with the simulator's own record of the port. Tests that check exact times freeze the
 * clock first, so time moves only when they advance it. The bit timing cases show which requests
 * are rounded and which are refused.
 */
#include <cstring>
#include <optional>

#include "sim_fixture.h"

namespace qvsim_test {
namespace {

using FaultTest = SimTest;

TEST_F(FaultTest, InjectedRecordsComeBackByteForByteMalformedOrNot) {
    const QV_HANDLE h = open(1);
    std::vector<QvCanRecord> injected;
    // Captureless lambdas convert to plain function pointers, so each entry is one change made to
    // a fresh valid record. The first changes nothing and serves as the control.
    for (const auto& change : std::vector<void (*)(QvCanRecord&)>{
             [](QvCanRecord&) {},
             [](QvCanRecord& r) { r.header = 5; },
             [](QvCanRecord& r) { r.length = 3; },
             [](QvCanRecord& r) { r.length = 0xFFFF; },
             [](QvCanRecord& r) { r.header = 0x000A; },  // a confirmation nobody asked for
             [](QvCanRecord& r) {
                 r.control = 0xFFFFFFFF;
                 std::memset(r.unused, 0x77, sizeof r.unused);
             },
         }) {
        QvCanRecord r = txRecord(0x123, 8, {1, 2, 3, 4, 5, 6, 7, 8});
        // The timestamp must come back as 4242 too: an injected record is not stamped with the
        // simulator's clock.
        r.timestamp = 4242;
        change(r);
        ASSERT_EQ(QVSIM_InjectRecord(0, 1, &r), 0);
        injected.push_back(r);
    }
    const auto got = readAll(h);
    ASSERT_EQ(got.size(), injected.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(std::memcmp(&got[i], &injected[i], sizeof(QvCanRecord)), 0) << i;
    // An unknown port and a missing record are told apart by their error codes.
    EXPECT_EQ(QVSIM_InjectRecord(0, 9, &injected[0]), QVSIM_E_UNKNOWN);
    EXPECT_EQ(QVSIM_InjectRecord(0, 1, nullptr), QVSIM_E_INVALID);
}

TEST_F(FaultTest, WithheldConfirmationsNeverComeButTheFrameIsSent) {
    // A delay of -1 withholds confirmations altogether, while a positive delay only postpones
    // them.
    ASSERT_EQ(QVSIM_SetConfirmationDelay(0, 1, -1), 0);
    const QV_HANDLE sender = open(1);
    const QV_HANDLE receiver = open(2);
    ASSERT_EQ(write(sender, txRecord(0x321, 2 | sequence(7), {0xAA, 0xBB})), 0u);
    EXPECT_TRUE(readAll(sender).empty());
    const auto received = readAll(receiver);
    ASSERT_EQ(received.size(), 1u);
    ASSERT_EQ(QVSIM_TransmittedCount(0, 1), 1u);
    QvCanRecord sent{};
    ASSERT_EQ(QVSIM_GetTransmitted(0, 1, 0, &sent), 0);
    EXPECT_EQ(sent.identifier, 0x321u);
    // The log keeps the control word as written, with the length and the sequence tag, although
    // the sender never got a confirmation.
    EXPECT_EQ(sent.control, 2 | sequence(7));
    // The log and the receiver must agree on the time of the one transmission.
    EXPECT_EQ(sent.timestamp, received[0].timestamp);
    EXPECT_EQ(QVSIM_GetTransmitted(0, 1, 1, &sent), QVSIM_E_UNKNOWN);
}

TEST_F(FaultTest, LateConfirmationCarriesTheTimeOfTransmissionAndLetsLaterFramesPass) {
    ASSERT_EQ(QVSIM_FreezeClock(1), 0);
    ASSERT_EQ(QVSIM_SetConfirmationDelay(0, 1, 5000), 0);
    const QV_HANDLE a = open(1);
    const QV_HANDLE b = open(2);
    ASSERT_EQ(write(a, txRecord(0x100, 0 | sequence(1), {})), 0u);
    const uint32_t sentAt = static_cast<uint32_t>(QVSIM_Now());
    ASSERT_EQ(QVSIM_AdvanceClock(1000), 0);
    ASSERT_EQ(write(b, txRecord(0x200, 0, {})), 0u);
    // The clock now stands 1000 + 3999 = 4999 after the first write, one short of the 5000 delay.
    // Only the frame from the other port may be readable; the single step further down makes the
    // confirmation due.
    ASSERT_EQ(QVSIM_AdvanceClock(3999), 0);
    auto records = readAll(a);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].identifier, 0x200u);
    // Whatever this call does, the pending confirmation must survive it, since it is still
    // expected one step later.
    EXPECT_EQ(QV_ClearBufferEx(a, 0x1111), QVSIM_ST_NOT_SUPPORTED)
        << "the late one is not in the buffer yet";
    ASSERT_EQ(QVSIM_AdvanceClock(1), 0);
    records = readAll(a);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].header, kConfirmation);
    EXPECT_EQ(records[0].control, sequence(1));
    // The stamp is the moment of the write, not of the delivery 5000 later, so a reader can still
    // tell when the frame went out.
    EXPECT_EQ(records[0].timestamp, sentAt);
}

TEST_F(FaultTest, ErrorStateShowsInStatusUntilRecovered) {
    const QV_HANDLE h = open(1);
    uint8_t st[8];
    ASSERT_EQ(QV_GetStatus(h, st), 0u);
    EXPECT_EQ(st[0], 0);
    // All eight bytes must come back unchanged from QV_GetStatus; the tests take a nonzero first
    // byte as the sign of an error state.
    const uint8_t passive[8] = {2, 130, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(QVSIM_SetPortStatus(0, 1, passive), 0);
    ASSERT_EQ(QV_GetStatus(h, st), 0u);
    EXPECT_EQ(std::memcmp(st, passive, 8), 0);
    EXPECT_EQ(write(h, txRecord(0x10, 0, {})), 0u) << "error passive still sends";
    ASSERT_EQ(QV_RecoverBusOff(h), 0u);
    ASSERT_EQ(QV_GetStatus(h, st), 0u);
    EXPECT_EQ(st[0], 0);
}

TEST_F(FaultTest, BusOffStopsTrafficUntilARecoveryThatWorks) {
    const QV_HANDLE h = open(1);
    const QV_HANDLE other = open(2);
    ASSERT_EQ(QVSIM_SetBusOff(0, 1, 1), 0);
    const uint32_t refused = write(h, txRecord(0x10, 0, {}));
    // At least one of the bits 0x80000 and 0x10 must be set in the refusal. The next line then
    // pins the exact status.
    EXPECT_NE(refused & 0x80010u, 0u);
    EXPECT_EQ(refused, QVSIM_ST_BUS_OFF);
    uint8_t st[8];
    ASSERT_EQ(QV_GetStatus(h, st), 0u);
    EXPECT_NE(st[0], 0);
    ASSERT_EQ(write(other, txRecord(0x20, 0, {})), 0u);
    // The frame was sent while the port was off the bus, so it must not be queued for it.
    EXPECT_TRUE(readAll(h).empty()) << "a bus-off port hears nothing";

    // Only the first recovery fails. The port must stay bus-off after it, which the refused write
    // shows, and the second recovery then takes effect.
    ASSERT_EQ(QVSIM_FailNext("QV_RecoverBusOff", 0x80000, 1), 0);
    EXPECT_EQ(QV_RecoverBusOff(h), 0x80000u);
    EXPECT_EQ(write(h, txRecord(0x10, 0, {})), QVSIM_ST_BUS_OFF);
    ASSERT_EQ(QV_RecoverBusOff(h), 0u);
    ASSERT_EQ(QV_GetStatus(h, st), 0u);
    EXPECT_EQ(st[0], 0);
    EXPECT_EQ(write(h, txRecord(0x10, 0, {})), 0u);
}

struct TimingCase {
    const char* name;
    QvBitrate requested;
    // The rates and sample points expected after rounding, which can differ from the request.
    std::optional<QvBitrate> programmed;  // none: refused
};

class BitTiming : public SimTest, public testing::WithParamInterface<TimingCase> {};

TEST_P(BitTiming, GetBitrateReturnsWhatTheControllerProgrammed) {
    const TimingCase& c = GetParam();
    const QV_HANDLE h = open(1);
    const uint32_t st = QV_SetBitrate(h, &c.requested);
    QvBitrate now{};
    ASSERT_EQ(QV_GetBitrate(h, &now), 0u);
    // A refused request must leave the port exactly as open() programmed it, so the default
    // bitrate() is the expected value.
    if (!c.programmed) {
        EXPECT_EQ(st, QVSIM_ST_INVALID_VALUE);
        const QvBitrate initial = bitrate();
        EXPECT_EQ(std::memcmp(&now, &initial, sizeof now), 0) << "left as it was";
        return;
    }
    ASSERT_EQ(st, 0u);
    EXPECT_EQ(now.nominalKbps, c.programmed->nominalKbps);
    EXPECT_EQ(now.dataKbps, c.programmed->dataKbps);
    EXPECT_EQ(now.nominalSamplePercent, c.programmed->nominalSamplePercent);
    EXPECT_EQ(now.dataSamplePercent, c.programmed->dataSamplePercent);
    QvBitrate state{};
    // Null outputs are allowed for values the caller does not want. With no read-back override
    // armed, the simulator's state and QV_GetBitrate must match byte for byte.
    ASSERT_EQ(QVSIM_GetPortState(0, 1, &state, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(std::memcmp(&state, &now, sizeof now), 0);
}

// A sample point can only fall on a whole quantum, and the result is reported as a whole percent.
// For 87 % of 80 quanta, 69.6 becomes 70, which is 87.5 % and reads as 88. For 80 % of 16 quanta,
// 12.8 becomes 13, which is 81.25 % and reads as 81.
INSTANTIATE_TEST_SUITE_P(
    Requests, BitTiming,
    testing::Values(TimingCase{"Exact", bitrate(500, 2000, 80, 80), bitrate(500, 2000, 80, 80)},
                    // 80 quanta per bit at 500 kbit/s: 87 % lands on 87.5.
                    TimingCase{"NominalSampleQuantised", bitrate(500, 2000, 87, 80),
                               bitrate(500, 2000, 88, 80)},
                    // 16 quanta per bit at 5 Mbit/s: 80 % lands on 81.25.
                    TimingCase{"DataSampleQuantised", bitrate(500, 5000, 80, 80),
                               bitrate(500, 5000, 80, 81)},
                    TimingCase{"Fast", bitrate(1000, 8000, 75, 70), bitrate(1000, 8000, 75, 70)},
                    TimingCase{"ClassicOnly", bitrate(250, 0, 80, 0), bitrate(250, 0, 80, 0)},
                    TimingCase{"RateTheClockCannotMake", bitrate(333, 2000, 80, 80), std::nullopt},
                    TimingCase{"DataBelowNominal", bitrate(500, 250, 80, 80), std::nullopt},
                    TimingCase{"SampleTooEarly", bitrate(500, 2000, 40, 80), std::nullopt},
                    TimingCase{"NoRate", bitrate(0, 2000, 80, 80), std::nullopt},
                    TimingCase{"DataTooFast", bitrate(500, 10000, 80, 80), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FaultTest, ReadBackTimingCanDifferFromWhatWasProgrammed) {
    const QV_HANDLE h = open(1);
    const QvBitrate odd = bitrate(500, 2000, 75, 70);
    // The override affects only what QV_GetBitrate answers. The port keeps its programmed sample
    // point of 80, and passing null removes the override.
    ASSERT_EQ(QVSIM_SetReadBackTiming(0, 1, &odd), 0);
    QvBitrate got{};
    ASSERT_EQ(QV_GetBitrate(h, &got), 0u);
    EXPECT_EQ(std::memcmp(&got, &odd, sizeof got), 0);
    QvBitrate programmed{};
    ASSERT_EQ(QVSIM_GetPortState(0, 1, &programmed, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(programmed.nominalSamplePercent, 80);
    ASSERT_EQ(QVSIM_SetReadBackTiming(0, 1, nullptr), 0);
    ASSERT_EQ(QV_GetBitrate(h, &got), 0u);
    EXPECT_EQ(got.nominalSamplePercent, 80);
}

TEST_F(FaultTest, PortStateFollowsTheSetters) {
    const QV_HANDLE h = open(2, false);
    ASSERT_EQ(QV_SetTerminalRegister(h, 120), 0u);
    ASSERT_EQ(QV_SetCanMode(h, 0), 0u);
    // Both start with values other than the expected ones, so an output that was never written
    // fails the test.
    uint32_t terminal = 0, mode = 9;
    ASSERT_EQ(QVSIM_GetPortState(0, 2, nullptr, &terminal, &mode, nullptr), 0);
    EXPECT_EQ(terminal, 120u);
    EXPECT_EQ(mode, 0u);
    EXPECT_EQ(QVSIM_GetPortState(3, 2, nullptr, &terminal, &mode, nullptr), QVSIM_E_UNKNOWN);
}

TEST_F(FaultTest, TransmittedRecordsKeepTheirOrderAndTimes) {
    ASSERT_EQ(QVSIM_FreezeClock(1), 0);
    const QV_HANDLE h = open(1);
    // Frames go out 10 clock units apart, each with its own identifier and tag, so a swapped or
    // missing log entry shows up.
    for (uint8_t i = 0; i < 3; ++i) {
        ASSERT_EQ(write(h, txRecord(0x100 + i, 0 | sequence(i), {})), 0u);
        ASSERT_EQ(QVSIM_AdvanceClock(10), 0);
    }
    ASSERT_EQ(QVSIM_TransmittedCount(0, 1), 3u);
    QvCanRecord previous{};
    for (uint32_t i = 0; i < 3; ++i) {
        QvCanRecord r{};
        ASSERT_EQ(QVSIM_GetTransmitted(0, 1, i, &r), 0);
        EXPECT_EQ(r.identifier, 0x100u + i);
        EXPECT_EQ(r.control, sequence(static_cast<uint8_t>(i)));
        if (i > 0) {
            // Unsigned subtraction gives 10 even if the 32-bit timestamp wraps between two frames.
            EXPECT_EQ(r.timestamp - previous.timestamp, 10u);
        }
        previous = r;
    }
}

}  // namespace
}  // namespace qvsim_test
