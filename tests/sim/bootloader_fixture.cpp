/*
 * Builds a JSON bench with one reprogrammable diagnostic node and drives it through UDS requests.
 * start() has to run before any request: it loads the bench, freezes the clock, opens port 1 and
 * creates the tester that ask(), unlock() and reach() talk through. The free functions build
 * request bytes, numbers most significant byte first, and memory() goes past the protocol straight
 * to the node's storage.
 */
#include "bootloader_fixture.h"

namespace qvsim_test {

std::string bootloaderBench(const std::string& extra, bool shared) {
    return std::string(R"({"shared": )") + (shared ? "true" : "false") + R"(,
      "adapters": [{"uid": "0000000000000000000000B1", "model": "m", "serial": "s", "vid": 1, "pid": 1,
        "ports": [{"number": 1, "capabilities": 6}, {"number": 2, "capabilities": 6}]}],
      "buses": [{"name": "bus0", "nodes": [{"type": "diagnostic",
        "addresses": [{"request": "0x7E0", "functional": "0x7DF", "response": "0x7E8"}],
        "dids": [{"id": "0xF199", "data": "20240101", "writable": true}],
        "bootloader": {
          "programming_from_default": false,
          "security": [{"level": 1, "mask": "0x5A5A5A5A"},
                       {"level": "0x11", "seed_length": 2, "algorithm": "add", "constant": "0x1234",
                        "attempts": 2, "delay_ms": 1000}],
          "memory": [{"address": "0x0", "size": "0x10000"}, {"address": "0x80000000", "size": "0x1000"}],
          "erase_us_per_kib": 1000, "reset_ms": 50,
          "dtcs": [{"code": "0x123456", "status": "0x09"}, {"code": "0xC01234", "status": "0x00"}])" +
           extra + "}}]}]}";
}

Bytes be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}

Bytes eraseRequest(uint32_t address, uint32_t length) {
    // 0x44 announces four length bytes and four address bytes, so both values go out at full
    // width.
    Bytes r{0x31, 0x01, 0xFF, 0x00, 0x44};
    for (const uint32_t v : {address, length})
        for (const uint8_t b : be32(v)) r.push_back(b);
    return r;
}

Bytes downloadRequest(uint32_t address, uint32_t length) {
    Bytes r{0x34, 0x00, 0x44};
    for (const uint32_t v : {address, length})
        for (const uint8_t b : be32(v)) r.push_back(b);
    return r;
}

Bytes block(uint8_t counter, const Bytes& data) {
    Bytes r{0x36, counter};
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

void BootloaderTest::start(const std::string& extra, bool fd) {
    loadBench(bootloaderBench(extra));
    ASSERT_EQ(QVSIM_FreezeClock(1), 0);
    handle_ = open(1);
    tester_.emplace(handle_, 0x7E0, 0x7E8, fd);
}

Bytes BootloaderTest::ask(const Bytes& request) {
    auto answer = tester().ask(request);
    // ASSERT macros compile only in functions returning void, so a missing answer is recorded here
    // and an empty Bytes goes back.
    EXPECT_TRUE(answer.has_value()) << "no answer";
    return answer.value_or(Bytes{});
}

void BootloaderTest::unlock(uint8_t level) {
    const Bytes seed = ask({0x27, level});
    // 0x67, the level and the seed: 2 + 4 bytes at level 0x01, 2 + 2 at level 0x11.
    ASSERT_EQ(seed.size(), level == 0x01 ? 6u : 4u);
    uint32_t s = 0;
    for (std::size_t i = 2; i < seed.size(); ++i) s = s << 8 | seed[i];
    const bool add = level == 0x11;
    const uint32_t key = keyFor(s, add, add ? 0x1234 : kMask, seed.size() - 2);
    Bytes request{0x27, static_cast<uint8_t>(level + 1)};
    // Sends as many key bytes as the seed had, highest first: for two bytes i runs 1, 0, giving
    // key >> 8 and then key.
    for (std::size_t i = seed.size() - 2; i-- > 0;) request.push_back(static_cast<uint8_t>(key >> (8 * i)));
    ASSERT_EQ(ask(request), (Bytes{0x67, static_cast<uint8_t>(level + 1)}));
}

void BootloaderTest::reach(Stage stage) {
    if (stage == Stage::Default) return;
    // The bench refuses programming straight from the default session, so the path leads through
    // the extended one.
    ASSERT_EQ(ask({0x10, 0x03})[0], 0x50);
    if (stage == Stage::Extended) return;
    ASSERT_EQ(ask({0x10, 0x02})[0], 0x50);
    if (stage == Stage::Programming) return;
    unlock();
    if (stage == Stage::Unlocked) return;
    ASSERT_EQ(ask(downloadRequest(kDownloadAddress, kDownloadSize)), (Bytes{0x74, 0x20, 0x0F, 0xFF}));
}

Bytes BootloaderTest::memory(uint32_t address, uint32_t length) {
    Bytes out(length);
    EXPECT_EQ(QVSIM_ReadNodeMemory("bus0", 0, address, out.data(), length), 0);
    return out;
}

}  // namespace qvsim_test
