/*
 * Resets the simulator around every test and wraps its C calls in helpers that check their status.
 * SetUp sets the configuration variable, resets, then initialises; TearDown sets the variable
 * again, so a path chosen by a test does not leak into the next. Tests open ports by number
 * through enumeration, build records with txRecord and drain them with readAll. A failed check
 * inside a helper marks the test failed but does not end the test's own body.
 */
#include "sim_fixture.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "test_env.h"

namespace qvsim_test {

QvBitrate bitrate(uint16_t nominal, uint16_t data, uint8_t nominalSample, uint8_t dataSample) {
    QvBitrate t{};
    t.nominalKbps = nominal;
    t.dataKbps = data;
    t.nominalSamplePercent = nominalSample;
    t.dataSamplePercent = dataSample;
    return t;
}

// Puts the number in bits 9 to 16, the field kSequenceMask covers: 3 becomes 0x600.
uint32_t sequence(uint8_t n) { return uint32_t{n} << 9; }

QvCanRecord txRecord(uint32_t identifier, uint32_t control, const std::vector<uint8_t>& data) {
    QvCanRecord r{};
    r.header = 2;
    r.length = 72;
    r.identifier = identifier;
    r.control = control;
    // Data longer than the record's array is cut; shorter data leaves the zeros from r{}.
    std::copy_n(data.begin(), std::min<std::size_t>(data.size(), sizeof r.data), r.data);
    return r;
}

std::vector<uint8_t> payload(const QvCanRecord& r) {
    static constexpr uint8_t kFd[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
    const uint8_t dlc = r.control & 0xF;
    // A classic DLC of 9 to 15 still means 8 bytes, while with kFdf a DLC of 13 means 32.
    const std::size_t n = (r.control & kFdf) ? kFd[dlc] : std::min<uint8_t>(dlc, 8);
    return {r.data, r.data + n};
}

void setConfigVariable(const std::string& given) {
    const std::string path = given.empty() ? qvj::test::privateBenchFile() : given;
#if defined(_WIN32)
    // The C runtime's copy of the environment is what the library reads.
    ASSERT_EQ(_putenv_s("QVAPI_SIM_CONFIG", path.c_str()), 0);
#else
    ASSERT_EQ(setenv("QVAPI_SIM_CONFIG", path.c_str(), 1), 0);
#endif
}

void SimTest::SetUp() {
    setConfigVariable("");
    ASSERT_EQ(QVSIM_Reset(), 0);
    ASSERT_EQ(QV_Init(), 0u);
}

void SimTest::TearDown() {
    setConfigVariable("");
    EXPECT_EQ(QVSIM_Reset(), 0);
}

std::vector<QvChannelInfo> SimTest::enumerate(int32_t capacity) {
    std::vector<QvChannelInfo> infos(static_cast<std::size_t>(capacity));
    int32_t count = capacity;
    EXPECT_EQ(QV_Enumerate(infos.data(), &count), 0u);
    // The call overwrites count, so it is clamped before it sizes the vector.
    infos.resize(static_cast<std::size_t>(std::clamp(count, 0, capacity)));
    return infos;
}

QvChannelInfo SimTest::info(uint16_t port, std::size_t adapter) {
    std::vector<std::string> uids;
    for (const auto& i : enumerate()) {
        std::string uid(reinterpret_cast<const char*>(i.deviceUid), sizeof i.deviceUid);
        // A new UID counts as the next adapter, so an adapter's ports must be adjacent in the
        // list. Adapter 1 can match once the second UID has appeared.
        if (uids.empty() || uids.back() != uid) uids.push_back(uid);
        if (uids.size() == adapter + 1 && i.port == port) return i;
    }
    ADD_FAILURE() << "no port " << port << " on adapter " << adapter;
    return QvChannelInfo{};
}

QV_HANDLE SimTest::open(uint16_t port, bool run, QvBitrate timing, std::size_t adapter) {
    const QvChannelInfo i = info(port, adapter);
    QV_HANDLE h = nullptr;
    EXPECT_EQ(QV_OpenEx(&h, &i, 1, 0xFFFF, &timing, nullptr, 0), 0u);
    if (run) {
        EXPECT_EQ(QV_SetCanMode(h, 0), 0u);
    }
    return h;
}

std::vector<QvCanRecord> SimTest::readAll(QV_HANDLE handle) {
    std::vector<QvCanRecord> out;
    for (;;) {
        QvCanRecord r{};
        const uint32_t st = QV_Read(handle, &r);
        if (st == QVSIM_ST_NOTHING_TO_READ) return out;
        EXPECT_EQ(st, 0u);
        // Any other error also ends the loop, which could otherwise spin on a lasting failure.
        if (st != 0) return out;
        out.push_back(r);
    }
}

void SimTest::loadBench(const std::string& json) {
    // The lambda runs only when the load fails, fetching the error text for the message.
    ASSERT_EQ(QVSIM_LoadBench(json.c_str()), 0) << [] {
        char text[512];
        QVSIM_GetLastError(text, sizeof text);
        return std::string(text);
    }();
    ASSERT_EQ(QV_Init(), 0u);
}

}  // namespace qvsim_test
