// A bench whose ECU is a reprogramming target, a tester on port 1 and a
// frozen clock, so erase times, S3 and reset times pass only by hand.
#pragma once

#include <optional>
#include <string>

#include "sim_fixture.h"
#include "uds_tester.h"

namespace qvsim_test {

// How far a test has taken the ECU before its own request.
enum class Stage { Default, Extended, Programming, Unlocked, Downloading };

inline constexpr uint32_t kMask = 0x5A5A5A5A;
// Downloading: 0x100 bytes at 0x1000.
inline constexpr uint32_t kDownloadAddress = 0x1000;
inline constexpr uint32_t kDownloadSize = 0x100;

// The bench; `extra` adds keys to the bootloader object (",\"key\": value...").
std::string bootloaderBench(const std::string& extra = "", bool shared = false);

class BootloaderTest : public SimTest {
  protected:
    void start(const std::string& extra = "", bool fd = false);
    void reach(Stage stage);
    // The answer, failing the test when none came.
    Bytes ask(const Bytes& request);
    std::optional<Bytes> maybe(const Bytes& request) { return tester().ask(request); }
    void unlock(uint8_t level = 0x01);
    void advanceMs(uint64_t ms) { ASSERT_EQ(QVSIM_AdvanceClock(ms * 1000), 0); }
    void advanceUs(uint64_t us) { ASSERT_EQ(QVSIM_AdvanceClock(us), 0); }
    UdsTester& tester() { return *tester_; }
    Bytes memory(uint32_t address, uint32_t length);

    QV_HANDLE handle_ = nullptr;
    std::optional<UdsTester> tester_;
};

// 31 01 FF 00 44 <address> <length>, and 34 00 44 <address> <length>.
Bytes eraseRequest(uint32_t address, uint32_t length);
Bytes downloadRequest(uint32_t address, uint32_t length);
Bytes block(uint8_t counter, const Bytes& data);
Bytes be32(uint32_t v);

}  // namespace qvsim_test
