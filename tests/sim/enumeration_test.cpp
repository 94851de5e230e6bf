/*
 * Checks how adapters and ports are listed and how a bench description becomes that list. Most
 * tests start from the fixture's default bench of two ports, then either load JSON text directly
 * or uninitialise the library, name a file and let QV_Init read it. Enumeration takes a capacity
 * in the count argument and returns the number of records through the same variable, so buffers
 * are prefilled to reveal which records were written. Bad descriptions must be refused with a
 * reason, and when one is loaded directly the current bench must stay in place.
 */
#include <cstring>
#include <fstream>

#include "sim_fixture.h"
#include "test_env.h"

namespace qvsim_test {
namespace {

// Binary form of the uid that enumeration reports for the default adapter; it is compared as 12
// raw bytes.
constexpr uint8_t kDefaultUidBytes[12] = {0x51, 0x56, 0x0A, 0x1C, 0x00, 0x01,
                                          0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD};
// Exactly 64 bytes, the longest model name accepted; 65 is one of the refused cases below. It must
// stay above kTwoAdapters, which copies it during static initialisation in order of declaration.
const std::string kModel64(64, 'M');

// Two adapters: odd capabilities, a CAN-only port, a model name without NUL.
const std::string kTwoAdapters = R"({
  "adapters": [
    {"uid": "00112233445566778899AABB", "model": ")" +
                                 kModel64 + R"(", "serial": "SER-A",
     "firmware": [1, 2, 3, 4], "vid": 4660, "pid": "0x00FF",
     "ports": [{"number": 3, "capabilities": "0xC006", "bus": "x", "reserved": [9, 8, 7, 6]},
               {"number": 4, "capabilities": 2, "bus": "x"}]},
    {"uid": "FFEEDDCCBBAA998877665544", "model": "second", "serial": "0123456789ABCDEF",
     "vid": 1, "pid": 2, "ports": [{"number": 1, "capabilities": 6}]}
  ]
})";

using EnumerationTest = SimTest;

TEST_F(EnumerationTest, DefaultBenchIsOneFdAdapterWithTwoPortsOnOneBus) {
    const auto infos = enumerate();
    ASSERT_EQ(infos.size(), 2u);
    for (uint16_t i = 0; i < 2; ++i) {
        const QvChannelInfo& p = infos[i];
        EXPECT_EQ(p.port, i + 1);
        EXPECT_EQ(p.capabilities, 0x0006);
        EXPECT_EQ(std::memcmp(p.deviceUid, kDefaultUidBytes, 12), 0);
        EXPECT_STREQ(p.modelName, "QUARVIS CAN FD Duo (simulated)");
        EXPECT_STREQ(p.serialNumber, "QS2400012345");
        EXPECT_EQ(std::memcmp(p.firmware, "\x02\x01\x03\x00", 4), 0);
        EXPECT_EQ(p.vendorId, 0x5156);
        EXPECT_EQ(p.productId, 0x0002);
    }
    // Three different answers: the index of a known adapter, UNKNOWN for a well-formed uid that is
    // not on the bench, and INVALID for text too short to be a uid.
    EXPECT_EQ(QVSIM_FindAdapter(kDefaultUid), 0);
    EXPECT_EQ(QVSIM_FindAdapter("00112233445566778899AABB"), QVSIM_E_UNKNOWN);
    EXPECT_EQ(QVSIM_FindAdapter("0011"), QVSIM_E_INVALID);
}

struct CapacityCase {
    int32_t capacity;
    int32_t reported;
};

class EnumerationCapacity : public SimTest, public testing::WithParamInterface<CapacityCase> {};

TEST_P(EnumerationCapacity, FillsAtMostTheCapacityAndReportsIt) {
    const auto [capacity, reported] = GetParam();
    std::vector<QvChannelInfo> infos(4);
    // Every byte becomes 0xEE, so a record that the call did not touch still shows port 0xEEEE.
    std::memset(infos.data(), 0xEE, infos.size() * sizeof(QvChannelInfo));
    int32_t count = capacity;
    ASSERT_EQ(QV_Enumerate(infos.data(), &count), 0u);
    EXPECT_EQ(count, reported);
    // Both sides must agree for each record. With capacity 1, record 0 has a real port and records
    // 1 to 3 keep 0xEEEE; with capacity 4, only two records are filled because the bench has two
    // ports.
    for (std::size_t i = 0; i < infos.size(); ++i)
        EXPECT_EQ(infos[i].port == 0xEEEE, static_cast<int32_t>(i) >= reported) << "record " << i;
}

INSTANTIATE_TEST_SUITE_P(Capacities, EnumerationCapacity,
                         testing::Values(CapacityCase{-3, 0}, CapacityCase{0, 0},
                                         CapacityCase{1, 1}, CapacityCase{2, 2},
                                         CapacityCase{4, 2}));

TEST_F(EnumerationTest, CallerThatRetriesLargerFindsEveryPort) {
    loadBench(kTwoAdapters);
    int32_t capacity = 1;
    std::vector<QvChannelInfo> infos;
    // The count never exceeds the capacity, so a full buffer does not tell whether more ports
    // exist. Capacity 1 returns 1 and 2 returns 2, so both are doubled; 4 returns 3, which is less
    // and ends the search. The limit of 8 attempts keeps a wrong count from looping forever.
    for (int attempt = 0; attempt < 8; ++attempt) {
        infos.assign(static_cast<std::size_t>(capacity), QvChannelInfo{});
        int32_t count = capacity;
        ASSERT_EQ(QV_Enumerate(infos.data(), &count), 0u);
        if (count < capacity) {
            infos.resize(static_cast<std::size_t>(count));
            break;
        }
        capacity *= 2;
    }
    ASSERT_EQ(infos.size(), 3u);
    EXPECT_EQ(QVSIM_CallCount("QV_Enumerate"), 3);  // capacities 1, 2, 4
}

class OddEnumerationCount : public SimTest, public testing::WithParamInterface<int32_t> {};

TEST_P(OddEnumerationCount, ReportedForTheArmedCallsOnlyAndNothingWrittenPastTheRoom) {
    // Arms the odd count for two calls; the third must report the true count again.
    ASSERT_EQ(QVSIM_SetEnumerateCount(GetParam(), 2), 0);
    for (int call = 0; call < 3; ++call) {
        std::vector<QvChannelInfo> infos(3);
        std::memset(infos.data(), 0xEE, infos.size() * sizeof(QvChannelInfo));
        // The buffer has three records but the call is told of one. Even when it reports 1000, it
        // may fill only record 0, and record 1 must keep its 0xEEEE.
        int32_t count = 1;
        ASSERT_EQ(QV_Enumerate(infos.data(), &count), 0u);
        EXPECT_EQ(count, call < 2 ? GetParam() : 1) << "call " << call;
        EXPECT_EQ(infos[0].port, 1);
        EXPECT_EQ(infos[1].port, 0xEEEE);
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, OddEnumerationCount, testing::Values(-5, 0, 2, 1000));

TEST_F(EnumerationTest, JsonBenchCarriesEveryFieldAsConfigured) {
    loadBench(kTwoAdapters);
    const auto infos = enumerate();
    ASSERT_EQ(infos.size(), 3u);
    // The name fills the field and has no terminator, so the length is given explicitly; reading
    // it as a C string would run past the field. The 16-byte serial number below is handled the
    // same way.
    EXPECT_EQ(std::string(infos[0].modelName, 64), kModel64);
    EXPECT_STREQ(infos[0].serialNumber, "SER-A");
    EXPECT_EQ(std::memcmp(infos[0].firmware, "\x01\x02\x03\x04", 4), 0);
    // The bench gives vid as a plain number and pid as hexadecimal text, so these two lines cover
    // both notations.
    EXPECT_EQ(infos[0].vendorId, 4660);
    EXPECT_EQ(infos[0].productId, 0x00FF);
    EXPECT_EQ(infos[0].port, 3);
    EXPECT_EQ(infos[0].capabilities, 0xC006);
    EXPECT_EQ(std::memcmp(infos[0].reserved, "\x09\x08\x07\x06", 4), 0);
    EXPECT_EQ(infos[1].capabilities, 0x0002);
    // Port 4 has no reserved entry in the JSON, and a missing one reads as zeros.
    EXPECT_EQ(std::memcmp(infos[1].reserved, "\0\0\0\0", 4), 0);
    EXPECT_EQ(std::string(infos[2].serialNumber, 16), "0123456789ABCDEF");
    EXPECT_EQ(infos[2].deviceUid[0], 0xFF);
    EXPECT_EQ(QVSIM_FindAdapter("FFEEDDCCBBAA998877665544"), 1);
}

struct BadBench {
    const char* name;
    std::string json;
};

class InvalidBench : public SimTest, public testing::WithParamInterface<BadBench> {};

TEST_P(InvalidBench, IsRefusedWithAReasonAndLeavesTheBenchAlone) {
    EXPECT_EQ(QVSIM_LoadBench(GetParam().json.c_str()), QVSIM_E_INVALID);
    char reason[256] = {};
    EXPECT_GT(QVSIM_GetLastError(reason, sizeof reason), 0u);
    EXPECT_NE(reason[0], '\0');
    EXPECT_EQ(QVSIM_IsInitialised(), 1);
    // Two ports means the default bench is still loaded: a refused text must not replace it, even
    // in part.
    EXPECT_EQ(enumerate().size(), 2u);
}

// Wraps the given text into a bench with one adapter. The fields come without braces or a trailing
// comma, and ports is a complete JSON array, so one part can be broken while the other stays
// valid.
std::string adapterWith(const std::string& fields, const std::string& ports) {
    return R"({"adapters": [{)" + fields + R"(, "ports": )" + ports + "}]}";
}
const std::string kOkFields =
    R"("uid": "00112233445566778899AABB", "model": "m", "serial": "s", "vid": 1, "pid": 2)";
const std::string kOkPorts = R"([{"number": 1, "capabilities": 6}])";

// Each text departs from a valid bench in one respect, so a refusal points to that rule.
// UnknownTiming inserts its buses entry at index 1, just after the opening brace. The names become
// test names, so they must be unique and contain only characters that GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(
    Texts, InvalidBench,
    testing::Values(
        BadBench{"NotJson", "{adapters"}, BadBench{"NoAdapters", "{}"},
        BadBench{"ShortUid",
                 adapterWith(R"("uid": "0011", "model": "m", "serial": "s", "vid": 1, "pid": 2)",
                             kOkPorts)},
        BadBench{"Model65Bytes",
                 adapterWith(R"("uid": "00112233445566778899AABB", "model": ")" +
                                 std::string(65, 'M') + R"(", "serial": "s", "vid": 1, "pid": 2)",
                             kOkPorts)},
        BadBench{
            "Serial17Bytes",
            adapterWith(
                R"("uid": "00112233445566778899AABB", "model": "m", "serial": "0123456789ABCDEFG", "vid": 1, "pid": 2)",
                kOkPorts)},
        BadBench{
            "VidTooLarge",
            adapterWith(
                R"("uid": "00112233445566778899AABB", "model": "m", "serial": "s", "vid": 65536, "pid": 2)",
                kOkPorts)},
        BadBench{"FirmwareThreeBytes",
                 adapterWith(kOkFields + R"(, "firmware": [1, 2, 3])", kOkPorts)},
        BadBench{
            "PortTwice",
            adapterWith(kOkFields,
                        R"([{"number": 1, "capabilities": 6}, {"number": 1, "capabilities": 6}])")},
        BadBench{"CapabilitiesNotANumber",
                 adapterWith(kOkFields, R"([{"number": 1, "capabilities": "lots"}])")},
        BadBench{"UnknownTiming",
                 adapterWith(kOkFields, kOkPorts)
                     .insert(1, R"("buses": [{"name": "bus0", "timing": "slow"}], )")},
        BadBench{"SameUidTwice", R"({"adapters": [{)" + kOkFields + ", \"ports\": []}, {" +
                                     kOkFields + ", \"ports\": []}]}"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the bench file named by QVAPI_SIM_CONFIG

class ConfigFileTest : public SimTest {
  protected:
    std::string writeFile(const std::string& text) {
        const auto path = qvj::test::freshFolder("bench") / "bench.json";
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the path is handed out.
        std::ofstream(path) << text;
        return path.string();
    }
};

TEST_F(ConfigFileTest, IsReadByQvInit) {
    // The fixture has already initialised the library, and a second QV_Init would change nothing,
    // so it must be uninitialised before the file can be picked up.
    ASSERT_EQ(QV_UnInit(), 0u);
    setConfigVariable(writeFile(kTwoAdapters));
    ASSERT_EQ(QV_Init(), 0u);
    EXPECT_EQ(enumerate().size(), 3u);
    // QVSIM_Reset goes back to the configured bench, the file.
    ASSERT_EQ(QVSIM_Reset(), 0);
    ASSERT_EQ(QV_Init(), 0u);
    EXPECT_EQ(enumerate().size(), 3u);
}

// The reason names the file the user has to find and what is wrong in it.
TEST_F(ConfigFileTest, UnreadableOrInvalidFileFailsQvInitNamingTheFile) {
    ASSERT_EQ(QV_UnInit(), 0u);
    // Two ways to be unreadable: a name beside a real file at which nothing was written, and a
    // path that exists but is a folder.
    const std::string missing = writeFile("") + ".missing";
    const std::string folder = qvj::test::freshFolder("bench-folder").string();
    const struct {
        std::string path;
        // Start of the expected message, with % standing for the path, which is known only at run
        // time.
        std::string reason;
    } cases[] = {
        {writeFile("{not json"), "QVAPI_SIM_CONFIG file %: bench: not valid JSON at line 1, column 3"},
        {writeFile(""), "QVAPI_SIM_CONFIG file %: bench: not valid JSON at line 1, column 1"},
        {writeFile(adapterWith(kOkFields, "[{\"number\": 0}]")), "QVAPI_SIM_CONFIG file %: adapters[0].ports[0]"},
        {missing, "cannot read QVAPI_SIM_CONFIG file %: "},
        {folder, "cannot read QVAPI_SIM_CONFIG file %: "},
    };
    for (const auto& c : cases) {
        setConfigVariable(c.path);
        EXPECT_EQ(QV_Init(), QVSIM_ST_NO_SUCH_DEVICE) << c.path;
        // A failed QV_Init leaves the library uninitialised, which lets the next case call it
        // again without QV_UnInit.
        EXPECT_EQ(QVSIM_IsInitialised(), 0);
        char reason[512] = {};
        (void)QVSIM_GetLastError(reason, sizeof reason);
        std::string expected = c.reason;
        expected.replace(expected.find('%'), 1, c.path);
        // rfind with position 0 matches only at the start, so this is a prefix test. The size
        // check after it demands further text, because the message must also say why.
        EXPECT_EQ(std::string(reason).rfind(expected, 0), 0u) << reason;
        EXPECT_GT(std::string(reason).size(), expected.size()) << "and why: " << reason;
    }
}

TEST_F(ConfigFileTest, FaultsArmedBeforeQvInitSurviveIt) {
    ASSERT_EQ(QV_UnInit(), 0u);
    // The adapter is unplugged while the library is uninitialised. An empty list after QV_Init
    // shows that initialising does not reset the fault.
    ASSERT_EQ(QVSIM_SetPlugged(0, 0), 0);
    ASSERT_EQ(QV_Init(), 0u);
    EXPECT_TRUE(enumerate().empty());
}

}  // namespace
}  // namespace qvsim_test
