/*
 * Checks the life of a handle: what opening programs, what closing releases, and how calls answer
 * when the library is uninitialised, the handle is invalid or the adapter is unplugged. A shared
 * table holds one call of each function that takes a handle, and several tests run the whole table
 * against one state and expect the same status throughout. The table closes the handle as its last
 * step, so a test that loops over it must not count on the handle afterwards.
 */
#include <cstring>
#include <functional>

#include "sim_fixture.h"

namespace qvsim_test {
namespace {

// One call of every function that takes a handle, with harmless arguments.
struct HandleCall {
    // Must be the exact name of the function, as it is also passed to QVSIM_CallCount and
    // QVSIM_FailNext, which refuse unknown names.
    const char* name;
    std::function<uint32_t(QV_HANDLE)> call;
};

// Each entry supplies its own valid arguments, so the state of the handle or library decides the
// status and not a bad argument.
std::vector<HandleCall> handleCalls() {
    return {
        {"QV_Read",
         [](QV_HANDLE h) {
             QvCanRecord r{};
             return QV_Read(h, &r);
         }},
        {"QV_Write",
         [](QV_HANDLE h) {
             const auto r = txRecord(0x123, 8, {});
             return QV_Write(h, &r, 0, 0);
         }},
        {"QV_SetBitrate",
         [](QV_HANDLE h) {
             const auto t = bitrate();
             return QV_SetBitrate(h, &t);
         }},
        {"QV_GetBitrate",
         [](QV_HANDLE h) {
             QvBitrate t{};
             return QV_GetBitrate(h, &t);
         }},
        {"QV_SetCanMode", [](QV_HANDLE h) { return QV_SetCanMode(h, 0); }},
        {"QV_GetCanMode",
         [](QV_HANDLE h) {
             uint32_t m = 0;
             return QV_GetCanMode(h, &m);
         }},
        {"QV_SetTerminalRegister", [](QV_HANDLE h) { return QV_SetTerminalRegister(h, 120); }},
        {"QV_GetTerminalRegister",
         [](QV_HANDLE h) {
             uint32_t v = 0;
             return QV_GetTerminalRegister(h, &v);
         }},
        {"QV_ClearBufferEx", [](QV_HANDLE h) { return QV_ClearBufferEx(h, 0x1111); }},
        {"QV_ClearBuffer", [](QV_HANDLE h) { return QV_ClearBuffer(h); }},
        {"QV_RecoverBusOff", [](QV_HANDLE h) { return QV_RecoverBusOff(h); }},
        {"QV_GetStatus",
         [](QV_HANDLE h) {
             uint8_t s[8];
             return QV_GetStatus(h, s);
         }},
        {"QV_GetTimestamp",
         [](QV_HANDLE h) {
             uint32_t t = 0;
             return QV_GetTimestamp(h, &t);
         }},
        // Last: it ends the handle.
        {"QV_Close", [](QV_HANDLE h) { return QV_Close(h); }},
    };
}

using HandleTest = SimTest;

TEST_F(HandleTest, EveryCallBeforeQvInitFails) {
    // The handle is real when it is opened, yet after QV_UnInit the calls must report the missing
    // initialisation and not an invalid handle.
    const QV_HANDLE h = open(1);
    ASSERT_EQ(QV_UnInit(), 0u);
    EXPECT_EQ(QVSIM_IsInitialised(), 0);
    for (const auto& c : handleCalls()) EXPECT_EQ(c.call(h), QVSIM_ST_NOT_INITIALISED) << c.name;
    int32_t count = 4;
    QvChannelInfo infos[4];
    EXPECT_EQ(QV_Enumerate(infos, &count), QVSIM_ST_NOT_INITIALISED);
    // The zeroed record names no real port. The expected status shows that initialisation is
    // checked before the port is looked up.
    const QvChannelInfo i{};
    const QvBitrate t = bitrate();
    QV_HANDLE other = nullptr;
    EXPECT_EQ(QV_OpenEx(&other, &i, 1, 0xFFFF, &t, nullptr, 0), QVSIM_ST_NOT_INITIALISED);
    EXPECT_EQ(QV_UnInit(), QVSIM_ST_NOT_INITIALISED);
}

TEST_F(HandleTest, InvalidHandlesAreRefusedByEveryCall) {
    // The old handle must stay invalid after the port is opened again; if its value were reused, a
    // late call through it would act on the new owner's port.
    const QV_HANDLE closed = open(1);
    ASSERT_EQ(QV_Close(closed), 0u);
    const QV_HANDLE reopened = open(1);  // same slot, new handle
    for (const QV_HANDLE bad :
         {QV_HANDLE{nullptr}, closed, reinterpret_cast<QV_HANDLE>(uintptr_t{0x7777})})
        for (const auto& c : handleCalls())
            EXPECT_EQ(c.call(bad), QVSIM_ST_INVALID_HANDLE) << c.name;
    uint32_t mode = 9;
    // The table just ran QV_Close on three bad handles, and none of that may have touched the
    // valid one.
    EXPECT_EQ(QV_GetCanMode(reopened, &mode), 0u);
}

TEST_F(HandleTest, OpenProgramsThePortAndCloseReleasesIt) {
    const QvChannelInfo i = info(2);
    const QvBitrate t = bitrate(500, 2000, 80, 80);
    QV_HANDLE h = nullptr;
    ASSERT_EQ(QV_OpenEx(&h, &i, 1, 0xFFFF, &t, nullptr, 0), 0u);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(QVSIM_OpenHandleCount(), 1u);
    uint32_t mode = 0, terminal = 0;
    QvBitrate programmed{};
    int32_t isOpen = 0;
    ASSERT_EQ(QVSIM_GetPortState(0, 2, &programmed, &terminal, &mode, &isOpen), 0);
    EXPECT_EQ(mode, 1u);
    EXPECT_EQ(terminal, 0xFFFFu);
    EXPECT_EQ(isOpen, 1);
    EXPECT_EQ(std::memcmp(&programmed, &t, sizeof t), 0);

    ASSERT_EQ(QV_Close(h), 0u);
    EXPECT_EQ(QVSIM_OpenHandleCount(), 0u);
    // Null pointers skip the values that are not needed, leaving only the open flag.
    ASSERT_EQ(QVSIM_GetPortState(0, 2, nullptr, nullptr, nullptr, &isOpen), 0);
    EXPECT_EQ(isOpen, 0);
    EXPECT_EQ(QV_Close(h), QVSIM_ST_INVALID_HANDLE);
}

struct OpenCase {
    const char* name;
    // Receives the channel, mode, terminal value and bit rate of an otherwise valid open, and
    // alters the part under test.
    std::function<void(QvChannelInfo&, uint32_t&, uint32_t&, QvBitrate&)> change;
    uint32_t status;
};

TEST_F(HandleTest, OpenRefusesWhatCannotBeOpened) {
    // Holds port 1 throughout, so the unchanged InUse case collides with it. Cases about a bad
    // value move to port 2, which is free, so that the value and not the occupied port causes the
    // refusal.
    const QV_HANDLE first = open(1, false);
    const std::vector<OpenCase> cases{
        {"InUse", [](QvChannelInfo&, uint32_t&, uint32_t&, QvBitrate&) {}, QVSIM_ST_IN_USE},
        {"UnknownUid",
         [](QvChannelInfo& i, uint32_t&, uint32_t&, QvBitrate&) { i.deviceUid[11] ^= 1; },
         QVSIM_ST_NO_SUCH_DEVICE},
        {"UnknownPort", [](QvChannelInfo& i, uint32_t&, uint32_t&, QvBitrate&) { i.port = 7; },
         QVSIM_ST_NO_SUCH_DEVICE},
        {"ModeTwo",
         [](QvChannelInfo& i, uint32_t& m, uint32_t&, QvBitrate&) {
             i.port = 2;
             m = 2;
         },
         QVSIM_ST_INVALID_VALUE},
        {"Terminal100",
         [](QvChannelInfo& i, uint32_t&, uint32_t& t, QvBitrate&) {
             i.port = 2;
             t = 100;
         },
         QVSIM_ST_INVALID_VALUE},
        {"Rate333",
         [](QvChannelInfo& i, uint32_t&, uint32_t&, QvBitrate& b) {
             i.port = 2;
             b.nominalKbps = 333;
         },
         QVSIM_ST_INVALID_VALUE},
    };
    for (const auto& c : cases) {
        QvChannelInfo i = info(1);
        uint32_t mode = 1, terminal = 0xFFFF;
        QvBitrate t = bitrate();
        c.change(i, mode, terminal, t);
        // A non-null start value proves that a failed open sets the handle to null and does not
        // just leave it alone.
        QV_HANDLE h = reinterpret_cast<QV_HANDLE>(uintptr_t{1});
        EXPECT_EQ(QV_OpenEx(&h, &i, mode, terminal, &t, nullptr, 0), c.status) << c.name;
        EXPECT_EQ(h, nullptr) << c.name;
    }
    const QvChannelInfo i = info(2);
    QV_HANDLE h = nullptr;
    EXPECT_EQ(QV_OpenEx(&h, &i, 1, 0xFFFF, nullptr, nullptr, 0), QVSIM_ST_NULL_POINTER);
    // Only the first handle is counted, so none of the refused opens left one behind.
    EXPECT_EQ(QVSIM_OpenHandleCount(), 1u);
    EXPECT_EQ(QV_Close(first), 0u);
}

TEST_F(HandleTest, UnInitReleasesEveryHandle) {
    // The returned handles are dropped on purpose: QV_UnInit has to release them without any
    // QV_Close.
    open(1);
    open(2);
    ASSERT_EQ(QVSIM_OpenHandleCount(), 2u);
    ASSERT_EQ(QV_UnInit(), 0u);
    EXPECT_EQ(QVSIM_OpenHandleCount(), 0u);
    ASSERT_EQ(QV_Init(), 0u);
    EXPECT_EQ(QV_Init(), 0u);  // a second QV_Init changes nothing
    const QV_HANDLE h = open(1);
    EXPECT_NE(h, nullptr);
}

TEST_F(HandleTest, ModeAndTerminalSettersTakeOnlyTheirValues) {
    const QV_HANDLE h = open(1, false);
    struct Case {
        // Setter and getter share these signatures for both settings, so one loop serves both. The
        // pointer types carry QVAPI_CALL because the calling convention is part of the function
        // type.
        QV_STATUS(QVAPI_CALL* set)(QV_HANDLE, uint32_t);
        QV_STATUS(QVAPI_CALL* get)(QV_HANDLE, uint32_t*);
        uint32_t value;
        bool valid;
    };
    const Case cases[] = {
        {QV_SetCanMode, QV_GetCanMode, 0, true},
        {QV_SetCanMode, QV_GetCanMode, 1, true},
        {QV_SetCanMode, QV_GetCanMode, 2, false},
        {QV_SetTerminalRegister, QV_GetTerminalRegister, 120, true},
        {QV_SetTerminalRegister, QV_GetTerminalRegister, 0xFFFF, true},
        {QV_SetTerminalRegister, QV_GetTerminalRegister, 121, false},
    };
    for (const auto& c : cases) {
        // The earlier value is read back so that a refusal can be shown to change nothing. Mode 2
        // is tried after mode 1 was set, so 1 must remain; terminal 121 must leave 0xFFFF.
        uint32_t before = 0;
        ASSERT_EQ(c.get(h, &before), 0u);
        EXPECT_EQ(c.set(h, c.value), c.valid ? 0u : QVSIM_ST_INVALID_VALUE) << c.value;
        uint32_t after = 0;
        ASSERT_EQ(c.get(h, &after), 0u);
        EXPECT_EQ(after, c.valid ? c.value : before) << c.value;
    }
}

TEST_F(HandleTest, FailNextAnswersTheStatusForTheArmedCallsAndCountsEveryCall) {
    const QV_HANDLE h = open(1);
    for (const auto& c : handleCalls()) {
        // Closing would end the handle that the remaining entries use, so it has its own check
        // after the loop.
        if (std::string(c.name) == "QV_Close") continue;
        const int64_t before = QVSIM_CallCount(c.name);
        ASSERT_EQ(QVSIM_FailNext(c.name, 0x1234, 2), 0);
        EXPECT_EQ(c.call(h), 0x1234u) << c.name;
        EXPECT_EQ(c.call(h), 0x1234u) << c.name;
        // The third call is only required not to give the armed status. It need not succeed:
        // QV_Read, for one, returns a nonzero status when nothing is queued.
        EXPECT_NE(c.call(h), 0x1234u) << c.name;
        // Calls that answer with an armed failure are counted like the others, hence three.
        EXPECT_EQ(QVSIM_CallCount(c.name), before + 3) << c.name;
    }
    ASSERT_EQ(QVSIM_FailNext("QV_Close", 0x1C00, 1), 0);
    EXPECT_EQ(QV_Close(h), 0x1C00u);
    EXPECT_EQ(QVSIM_OpenHandleCount(), 1u);  // a failed close releases nothing
    EXPECT_EQ(QV_Close(h), 0u);

    // Armed while the library is still initialised, so the fault has to outlast QV_UnInit to reach
    // the next QV_Init.
    ASSERT_EQ(QVSIM_FailNext("QV_Init", 0x4000000, 1), 0);
    ASSERT_EQ(QV_UnInit(), 0u);
    EXPECT_EQ(QV_Init(), 0x4000000u);
    EXPECT_EQ(QVSIM_IsInitialised(), 0);
    EXPECT_EQ(QVSIM_FailNext("QV_Nothing", 1, 1), QVSIM_E_UNKNOWN);
    EXPECT_EQ(QVSIM_CallCount("QV_Nothing"), QVSIM_E_UNKNOWN);
    EXPECT_EQ(QVSIM_CallCount(nullptr), QVSIM_E_UNKNOWN);
}

TEST_F(HandleTest, VersionIsTheDefaultUntilChanged) {
    EXPECT_EQ(QV_GetVersion(), 0x02010300u);
    ASSERT_EQ(QVSIM_SetVersion(0x01000000), 0);
    EXPECT_EQ(QV_GetVersion(), 0x01000000u);
    EXPECT_EQ(QVSIM_CallCount("QV_GetVersion"), 2);
}

TEST_F(HandleTest, UnpluggedAdapterVanishesAndItsHandlesDie) {
    const QV_HANDLE kept = open(1);
    const QV_HANDLE closedWhileGone = open(2);
    ASSERT_EQ(QVSIM_SetPlugged(0, 0), 0);
    EXPECT_TRUE(enumerate().empty());
    // The last entry of the table closes the handle. It too answers UNPLUGGED, but still releases
    // the handle, so only one is left to count.
    for (const auto& c : handleCalls()) EXPECT_EQ(c.call(kept), QVSIM_ST_UNPLUGGED) << c.name;
    EXPECT_EQ(QVSIM_OpenHandleCount(), 1u);  // the close above released it all the same

    EXPECT_EQ(QV_Close(closedWhileGone), QVSIM_ST_UNPLUGGED);
    EXPECT_EQ(QVSIM_OpenHandleCount(), 0u);

    ASSERT_EQ(QVSIM_SetPlugged(0, 1), 0);
    EXPECT_EQ(enumerate().size(), 2u);
    // Port 1 can be opened again after the adapter returns, which shows that the close made while
    // it was gone really freed the port.
    const QV_HANDLE again = open(1);
    uint32_t mode = 9;
    EXPECT_EQ(QV_GetCanMode(again, &mode), 0u);
    EXPECT_EQ(QVSIM_SetPlugged(5, 0), QVSIM_E_UNKNOWN);
}

TEST_F(HandleTest, OpenOnAnUnpluggedAdapterSaysSo) {
    const QvChannelInfo i = info(1);
    // The channel record above was taken first, so the open refers to a known adapter that is
    // merely absent and must not be reported as NO_SUCH_DEVICE.
    ASSERT_EQ(QVSIM_SetPlugged(QVSIM_FindAdapter(kDefaultUid), 0), 0);
    const QvBitrate t = bitrate();
    QV_HANDLE h = nullptr;
    EXPECT_EQ(QV_OpenEx(&h, &i, 1, 0xFFFF, &t, nullptr, 0), QVSIM_ST_UNPLUGGED);
}

}  // namespace
}  // namespace qvsim_test
