// The reprogramming target over time: downloads, erase with response pending,
// the memory check, S3, SecurityAccess's attempts and delay, reset, faults,
// CAN FD blocks and the image file.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "bootloader_fixture.h"

namespace qvsim_test {
namespace {

// Bitwise CRC-32 over reflected bits: each byte goes into the low end and eight shifts to the
// right work it in. Starting from all ones and inverting the result belong to the standard form
// the node's check is compared with; an empty input gives 0.
uint32_t crc32(const Bytes& data) {
    uint32_t crc = 0xFFFFFFFF;
    for (const uint8_t b : data) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = crc & 1 ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    return ~crc;
}

Bytes checkRequest(uint32_t crc) { return concat({0x31, 0x01, 0x02, 0x02}, be32(crc)); }

// Repeats only after 256 bytes, since 7 is odd, so data stored a few bytes off shows. Another salt
// shifts the whole pattern: salt 1 starts 1, 8, 15 and salt 2 starts 2, 9, 16.
Bytes patternData(std::size_t n, uint8_t salt = 0) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((i * 7 + salt) & 0xFF);
    return out;
}

const Bytes kPending36{0x7F, 0x36, 0x78};

TEST(UdsTesterKey, XorAndAdd) {
    EXPECT_EQ(keyFor(0x12345678, false, 0x5A5A5A5A, 4), 0x486E0C22u);
    // 0xFFFF + 0x1234 is 0x11233; a two-byte key keeps only 0x1233.
    EXPECT_EQ(keyFor(0xFFFF, true, 0x1234, 2), 0x1233u);
}

TEST(Crc32, StandardCheckValue) {
    // The check value of CRC-32 (IEEE 802.3, zlib): "123456789".
    EXPECT_EQ(crc32(Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0xCBF43926u);
}

using Download = BootloaderTest;

TEST_F(Download, CounterWrapsOverMoreThan256Blocks) {
    // Blocks of five bytes: every request one single frame.
    start(R"(, "max_block_length": 7)");
    reach(Stage::Unlocked);
    const Bytes data = patternData(300 * 5);
    ASSERT_EQ(ask(downloadRequest(0x2000, static_cast<uint32_t>(data.size()))), (Bytes{0x74, 0x20, 0x00, 0x07}));
    // Six data bytes with the service byte and the counter make eight, over the limit of seven.
    // The refusal leaves the expected counter at 1, where the loop begins.
    EXPECT_EQ(ask(block(0x01, Bytes(6, 0))), (Bytes{0x7F, 0x36, 0x13})) << "longer than answered";
    for (std::size_t i = 0; i < 300; ++i) {
        // Block 255 carries 0xFF, block 256 carries 0x00 and block 257 carries 0x01 again; the
        // last one, block 300, carries 0x2C.
        const auto counter = static_cast<uint8_t>((i + 1) & 0xFF);
        const Bytes chunk(data.begin() + static_cast<std::ptrdiff_t>(i * 5),
                          data.begin() + static_cast<std::ptrdiff_t>(i * 5 + 5));
        ASSERT_EQ(ask(block(counter, chunk)), (Bytes{0x76, counter})) << "block " << i + 1;
    }
    EXPECT_EQ(ask({0x37}), Bytes{0x77});
    EXPECT_EQ(memory(0x2000, static_cast<uint32_t>(data.size())), data);
    EXPECT_EQ(memory(0x2000 + static_cast<uint32_t>(data.size()), 4), Bytes(4, 0xFF)) << "nothing past it";
}

// A tester that missed an answer sends the same block again. The node has to know it by counter
// and data together, answer it positively and store nothing, while the refused blocks in between
// leave the expected counter at 3.
TEST_F(Download, RetransmittedBlockIsNotWrittenTwice) {
    start();
    reach(Stage::Unlocked);
    ASSERT_EQ(ask(downloadRequest(0x3000, 30)), (Bytes{0x74, 0x20, 0x0F, 0xFF}));
    const Bytes a = patternData(10, 1), b = patternData(10, 2), c = patternData(10, 3);
    ASSERT_EQ(ask(block(1, a)), (Bytes{0x76, 0x01}));
    ASSERT_EQ(ask(block(2, b)), (Bytes{0x76, 0x02}));
    EXPECT_EQ(ask(block(2, b)), (Bytes{0x76, 0x02})) << "the same block again";
    EXPECT_EQ(ask(block(2, c)), (Bytes{0x7F, 0x36, 0x73})) << "the counter again with other data";
    EXPECT_EQ(ask(block(1, a)), (Bytes{0x7F, 0x36, 0x73})) << "only the block just taken repeats";
    ASSERT_EQ(ask(block(3, c)), (Bytes{0x76, 0x03}));
    // Thirty bytes arrived, not forty: the exit finds the transfer complete.
    EXPECT_EQ(ask({0x37}), Bytes{0x77});
    EXPECT_EQ(memory(0x3000, 30), concat(concat(a, b), c));
}

// The order matters: routine 0xFF01 answers 0 while no check has failed, and 1 after the wrong CRC
// further down.
TEST_F(Download, CheckMemoryComparesTheCrcOfWhatArrived) {
    start();
    reach(Stage::Unlocked);
    const Bytes data = patternData(kDownloadSize);
    ASSERT_EQ(ask(downloadRequest(kDownloadAddress, kDownloadSize)), (Bytes{0x74, 0x20, 0x0F, 0xFF}));
    ASSERT_EQ(ask(block(1, data)), (Bytes{0x76, 0x01}));
    ASSERT_EQ(ask({0x37}), Bytes{0x77});
    EXPECT_EQ(ask({0x31, 0x01, 0xFF, 0x01}), (Bytes{0x71, 0x01, 0xFF, 0x01, 0x00}));
    EXPECT_EQ(ask(checkRequest(crc32(data))), (Bytes{0x71, 0x01, 0x02, 0x02, 0x00}));
    // The same with the range given: 31 01 0202 44 <address> <length> <crc>.
    const Bytes firstHalf(data.begin(), data.begin() + kDownloadSize / 2);
    const Bytes ranged = concat(concat(concat({0x31, 0x01, 0x02, 0x02, 0x44}, be32(kDownloadAddress)),
                                       be32(kDownloadSize / 2)),
                                be32(crc32(firstHalf)));
    EXPECT_EQ(ask(ranged), (Bytes{0x71, 0x01, 0x02, 0x02, 0x00}));
    EXPECT_EQ(ask(checkRequest(crc32(data) ^ 1)), (Bytes{0x71, 0x01, 0x02, 0x02, 0x01}));
    EXPECT_EQ(ask({0x31, 0x01, 0xFF, 0x01}), (Bytes{0x71, 0x01, 0xFF, 0x01, 0x01})) << "a failed check counts";
    EXPECT_EQ(maybe({0x31, 0x81, 0x02, 0x02, 0, 0, 0, 0}), std::nullopt) << "suppressed";
}

// Known bytes are written first, so memory() can show that the erase takes effect at the end of
// its time and not at its start.
TEST_F(Download, EraseAnswersPendingUntilItsTimeHasPassed) {
    start();
    reach(Stage::Unlocked);
    ASSERT_EQ(ask(downloadRequest(0, 4)), (Bytes{0x74, 0x20, 0x0F, 0xFF}));
    ASSERT_EQ(ask(block(1, {1, 2, 3, 4})), (Bytes{0x76, 0x01}));
    ASSERT_EQ(ask({0x37}), Bytes{0x77});
    // 64 KiB at 1 ms per KiB: 64 ms.
    EXPECT_EQ(ask(eraseRequest(0, 0x10000)), (Bytes{0x7F, 0x31, 0x78}));
    EXPECT_EQ(ask({0x22, 0xF1, 0x86}), (Bytes{0x7F, 0x22, 0x21})) << "busy while erasing";
    EXPECT_EQ(maybe({0x3E, 0x80}), std::nullopt);
    advanceMs(63);
    EXPECT_TRUE(tester().answers().empty());
    EXPECT_EQ(memory(0, 4), (Bytes{1, 2, 3, 4})) << "not erased yet";
    advanceMs(1);
    const auto done = tester().answers();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0], (Bytes{0x71, 0x01, 0xFF, 0x00, 0x00}));
    EXPECT_EQ(memory(0, 4), Bytes(4, 0xFF));
}

TEST_F(Download, LongEraseRepeatsPendingEachHalfP2Star) {
    start(R"(, "erase_us_per_kib": 100000)");
    reach(Stage::Unlocked);
    // 64 KiB at 100 ms per KiB: 6.4 s; P2* 5 s, so 0x78 again at 2.5 s and 5 s.
    ASSERT_EQ(ask(eraseRequest(0, 0x10000)), (Bytes{0x7F, 0x31, 0x78}));
    for (int i = 0; i < 2; ++i) {
        advanceMs(2500);
        const auto answers = tester().answers();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0], (Bytes{0x7F, 0x31, 0x78}));
    }
    advanceMs(1400);
    const auto answers = tester().answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], (Bytes{0x71, 0x01, 0xFF, 0x00, 0x00}));
    // 6.4 s have passed without a request, more than the 5 s of S3, and the programming session is
    // still there.
    EXPECT_EQ(ask({0x22, 0xF1, 0x86}), (Bytes{0x62, 0xF1, 0x86, 0x02})) << "S3 held while erasing";
}

TEST_F(Download, FdBlocksAsLongAsTheLinkCarries) {
    start("", true);
    reach(Stage::Unlocked);
    // The node allows 0x2000 bytes per block here, where the classic link gets 0x0FFF. Less the
    // service byte and the counter that is 8190 data bytes, so 8290 bytes need one full block and
    // one of 100.
    const Bytes data = patternData(0x2000 - 2 + 100);
    ASSERT_EQ(ask(downloadRequest(0x4000, static_cast<uint32_t>(data.size()))), (Bytes{0x74, 0x20, 0x20, 0x00}));
    ASSERT_EQ(ask(block(1, Bytes(data.begin(), data.end() - 100))), (Bytes{0x76, 0x01}));
    ASSERT_EQ(ask(block(2, Bytes(data.end() - 100, data.end()))), (Bytes{0x76, 0x02}));
    ASSERT_EQ(ask({0x37}), Bytes{0x77});
    EXPECT_EQ(memory(0x4000, static_cast<uint32_t>(data.size())), data);
}

using Sessions = BootloaderTest;

// The suppressed tester present at 4.9 s restarts S3, so the session is still alive at 9.8 s. The
// read there is a request too and starts another 5 s, which then run out exactly.
TEST_F(Sessions, S3FallsBackToDefaultAndLocks) {
    start();
    reach(Stage::Unlocked);
    advanceMs(4900);
    ASSERT_EQ(maybe({0x3E, 0x80}), std::nullopt);  // keeps the session for another 5 s
    advanceMs(4900);
    EXPECT_EQ(ask({0x22, 0xF1, 0x86}), (Bytes{0x62, 0xF1, 0x86, 0x02}));
    advanceMs(5000);
    EXPECT_EQ(ask({0x22, 0xF1, 0x86}), (Bytes{0x62, 0xF1, 0x86, 0x01}));
    ASSERT_EQ(ask({0x10, 0x03})[0], 0x50);
    EXPECT_EQ(ask({0x2E, 0xF1, 0x99, 1, 2, 3, 4}), (Bytes{0x7F, 0x2E, 0x33})) << "locked again";
}

TEST_F(Sessions, S3WaitsWhileALongRequestArrives) {
    // A block of 50 bytes in 8 frames, 900 ms apart (each within N_Cr): 6.3 s
    // from its first frame to its last, more than S3.
    start();
    reach(Stage::Downloading);
    tester().setFrameGap(900'000);
    EXPECT_EQ(ask(block(1, patternData(50))), (Bytes{0x76, 0x01}));
    tester().setFrameGap(0);
    EXPECT_EQ(ask({0x22, 0xF1, 0x86}), (Bytes{0x62, 0xF1, 0x86, 0x02}));
    // A request abandoned halfway: S3 runs again from its last frame.
    tester().write(0x7E0, {0x10, 0x40, 0x36, 0x02, 0, 0, 0, 0});
    // The first frame announces 0x40 bytes and brings six; no consecutive frame follows, so no
    // answer is due.
    ASSERT_TRUE(tester().answers().empty());
    advanceMs(4900);
    EXPECT_EQ(ask({0x22, 0xF1, 0x86}), (Bytes{0x62, 0xF1, 0x86, 0x02}));
    advanceMs(5000);
    EXPECT_EQ(ask({0x22, 0xF1, 0x86}), (Bytes{0x62, 0xF1, 0x86, 0x01}));
}

// Asking for the session that is already active counts as a change: the transfer gets 0x24 because
// the download is gone, and the new download gets 0x33 because the unlock is gone too.
TEST_F(Sessions, SessionChangeLocksAndEndsTheDownload) {
    start();
    reach(Stage::Downloading);
    ASSERT_EQ(ask({0x10, 0x02})[0], 0x50);
    EXPECT_EQ(ask(block(1, {1})), (Bytes{0x7F, 0x36, 0x24}));
    EXPECT_EQ(ask(downloadRequest(0x1000, 0x10)), (Bytes{0x7F, 0x34, 0x33}));
}

// 3E 00 is answered in the default session, so its silence comes from the reset. With reset_ms at
// 50 the node is mute at 49 ms and back at 50 ms, in the default session.
TEST_F(Sessions, ResetAnswersThenIsSilentForItsTime) {
    start();
    reach(Stage::Unlocked);
    EXPECT_EQ(ask({0x11, 0x01}), (Bytes{0x51, 0x01}));
    EXPECT_EQ(maybe({0x3E, 0x00}), std::nullopt);
    advanceMs(49);
    EXPECT_EQ(maybe({0x3E, 0x00}), std::nullopt);
    advanceMs(1);
    EXPECT_EQ(ask({0x22, 0xF1, 0x86}), (Bytes{0x62, 0xF1, 0x86, 0x01}));
}

// Clearing keeps both codes listed but sets their status to 0x50, that is 0x10 and 0x40, the two
// test-not-completed bits. The 0x09 that had bit 0x01 set is gone, so mask 0x01 finds nothing.
TEST_F(Sessions, DtcClearLeavesTestNotCompleted) {
    start();
    ASSERT_EQ(ask({0x14, 0xFF, 0xFF, 0xFF}), Bytes{0x54});
    EXPECT_EQ(ask({0x19, 0x0A}), (Bytes{0x59, 0x0A, 0xFF, 0x12, 0x34, 0x56, 0x50, 0xC0, 0x12, 0x34, 0x50}));
    EXPECT_EQ(ask({0x19, 0x02, 0x01}), (Bytes{0x59, 0x02, 0xFF}));
}

TEST_F(Sessions, WrittenDidReadsBack) {
    start();
    reach(Stage::Unlocked);
    ASSERT_EQ(ask({0x2E, 0xF1, 0x99, 0xDE, 0xAD, 0xBE, 0xEF}), (Bytes{0x6E, 0xF1, 0x99}));
    EXPECT_EQ(ask({0x22, 0xF1, 0x99}), (Bytes{0x62, 0xF1, 0x99, 0xDE, 0xAD, 0xBE, 0xEF}));
}

using Security = BootloaderTest;

// Uses up the two attempts: the first wrong key gets 0x35, the second gets 0x36 and starts the
// delay, during which even a seed request is refused with 0x37.
TEST_F(Security, WrongKeysThenDelay) {
    start();
    reach(Stage::Extended);
    // Level 0x11: 2-byte seeds, key = seed + 0x1234, two attempts, 1 s delay.
    const Bytes seed = ask({0x27, 0x11});
    ASSERT_EQ(seed.size(), 4u);
    EXPECT_NE(seed[2] | seed[3], 0) << "never a zero seed while locked";
    const uint32_t s = uint32_t{seed[2]} << 8 | seed[3];
    const uint32_t wrong = keyFor(s, true, 0x1234, 2) ^ 1;
    const Bytes wrongKey{0x27, 0x12, static_cast<uint8_t>(wrong >> 8), static_cast<uint8_t>(wrong)};
    EXPECT_EQ(ask(wrongKey), (Bytes{0x7F, 0x27, 0x35}));
    // The seed was used up by the first key, so this one gets 0x24 and costs no attempt: the next
    // seed request is still answered.
    EXPECT_EQ(ask(wrongKey), (Bytes{0x7F, 0x27, 0x24})) << "a seed answers one key";
    ASSERT_EQ(ask({0x27, 0x11}).size(), 4u);
    EXPECT_EQ(ask(wrongKey), (Bytes{0x7F, 0x27, 0x36}));
    EXPECT_EQ(ask({0x27, 0x11}), (Bytes{0x7F, 0x27, 0x37}));
    advanceMs(999);
    EXPECT_EQ(ask({0x27, 0x11}), (Bytes{0x7F, 0x27, 0x37}));
    advanceMs(1);
    unlock(0x11);
    // An unlocked level gives a seed of zeros, the sign that no key is needed.
    EXPECT_EQ(ask({0x27, 0x11}), (Bytes{0x67, 0x11, 0x00, 0x00}));
}

TEST_F(Security, LevelOneKeyIsSeedXorMask) {
    start();
    reach(Stage::Programming);
    unlock(0x01);
    EXPECT_EQ(ask(downloadRequest(0x1000, 1)), (Bytes{0x74, 0x20, 0x0F, 0xFF}));
}

// Each fault fires once, on its block; the tester's retry then succeeds.
using Faults = BootloaderTest;

// The refused block is neither stored nor counted, so the retry with counter 2 is taken as new
// data and fills 0x1001.
TEST_F(Faults, NegativeAnswerAtBlock) {
    start(R"(, "faults": {"negative_at_block": 2, "negative_code": "0x72"})");
    reach(Stage::Unlocked);
    ASSERT_EQ(ask(downloadRequest(0x1000, 3)), (Bytes{0x74, 0x20, 0x0F, 0xFF}));
    ASSERT_EQ(ask(block(1, {1})), (Bytes{0x76, 0x01}));
    EXPECT_EQ(ask(block(2, {2})), (Bytes{0x7F, 0x36, 0x72}));
    EXPECT_EQ(memory(0x1001, 1), Bytes{0xFF}) << "not written";
    EXPECT_EQ(ask(block(2, {2})), (Bytes{0x76, 0x02}));
    EXPECT_EQ(ask(block(3, {3})), (Bytes{0x76, 0x03}));
    EXPECT_EQ(memory(0x1000, 3), (Bytes{1, 2, 3}));
}

// Three 0x78 answers 10 ms apart: the first comes with the block, the loop takes those at 10 and
// 20 ms, and the real answer follows at 30 ms. The interval is given in microseconds.
TEST_F(Faults, ResponsePendingStorm) {
    start();
    reach(Stage::Unlocked);
    ASSERT_EQ(QVSIM_SetNodeFault("bus0", 0, QVSIM_FAULT_PENDING_AT_BLOCK, 1), 0);
    ASSERT_EQ(QVSIM_SetNodeFault("bus0", 0, QVSIM_FAULT_PENDING_COUNT, 3), 0);
    ASSERT_EQ(QVSIM_SetNodeFault("bus0", 0, QVSIM_FAULT_PENDING_INTERVAL, 10000), 0);
    ASSERT_EQ(ask(downloadRequest(0x1000, 2)), (Bytes{0x74, 0x20, 0x0F, 0xFF}));
    EXPECT_EQ(ask(block(1, {1})), kPending36);
    for (int i = 0; i < 2; ++i) {
        advanceMs(10);
        EXPECT_EQ(tester().answers(), std::vector<Bytes>{kPending36});
    }
    advanceMs(10);
    EXPECT_EQ(tester().answers(), std::vector<Bytes>{(Bytes{0x76, 0x01})});
    EXPECT_EQ(ask(block(2, {2})), (Bytes{0x76, 0x02})) << "once";
}

// Block 2 is stored although its answer is lost. The retry must be recognized as a repeat: taken
// as new data it would exceed the two bytes requested.
TEST_F(Faults, LostAnswerThenRetransmission) {
    start(R"(, "faults": {"lost_answer_at_block": 2})");
    reach(Stage::Unlocked);
    ASSERT_EQ(ask(downloadRequest(0x1000, 2)), (Bytes{0x74, 0x20, 0x0F, 0xFF}));
    ASSERT_EQ(ask(block(1, {1})), (Bytes{0x76, 0x01}));
    EXPECT_EQ(maybe(block(2, {2})), std::nullopt);
    EXPECT_EQ(ask(block(2, {2})), (Bytes{0x76, 0x02})) << "the retry is a retransmission";
    EXPECT_EQ(ask({0x37}), Bytes{0x77});
}

// The fault hits before block 2 is stored, so its byte stays 0xFF while block 1 survives the
// reset. After the 50 ms the node is in the default session.
TEST_F(Faults, ResetInTheMiddleOfADownload) {
    start();
    reach(Stage::Unlocked);
    ASSERT_EQ(QVSIM_SetNodeFault("bus0", 0, QVSIM_FAULT_RESET_AT_BLOCK, 2), 0);
    ASSERT_EQ(ask(downloadRequest(0x1000, 2)), (Bytes{0x74, 0x20, 0x0F, 0xFF}));
    ASSERT_EQ(ask(block(1, {1})), (Bytes{0x76, 0x01}));
    EXPECT_EQ(maybe(block(2, {2})), std::nullopt);
    EXPECT_EQ(maybe({0x3E, 0x00}), std::nullopt) << "silent while it resets";
    advanceMs(50);
    EXPECT_EQ(ask({0x22, 0xF1, 0x86}), (Bytes{0x62, 0xF1, 0x86, 0x01}));
    EXPECT_EQ(memory(0x1000, 2), (Bytes{1, 0xFF}));
}

// Faults and memory belong to bootloader nodes; this bench lists none, so both calls answer
// QVSIM_E_UNKNOWN.
TEST_F(Faults, OnlyOnABootloader) {
    loadBench(R"({"adapters": [{"uid": "0000000000000000000000B2", "model": "m", "serial": "s", "vid": 1,
      "pid": 1, "ports": [{"number": 1, "capabilities": 6}]}]})");
    EXPECT_EQ(QVSIM_SetNodeFault("bus0", 0, QVSIM_FAULT_RESET_AT_BLOCK, 2), QVSIM_E_UNKNOWN);
    uint8_t byte = 0;
    EXPECT_EQ(QVSIM_ReadNodeMemory("bus0", 0, 0, &byte, 1), QVSIM_E_UNKNOWN);
}

TEST_F(Faults, NegativeCodeIsChecked) {
    start();
    // 0x78 means the answer is still to come, so it cannot serve as the code of a refusal.
    EXPECT_EQ(QVSIM_SetNodeFault("bus0", 0, QVSIM_FAULT_NEGATIVE_CODE, 0x78), QVSIM_E_INVALID);
    // A code is one byte; cut to 8 bits this value would turn into 0.
    EXPECT_EQ(QVSIM_SetNodeFault("bus0", 0, QVSIM_FAULT_NEGATIVE_CODE, 0x10000), QVSIM_E_INVALID);
    EXPECT_EQ(QVSIM_SetNodeFault("bus0", 0, QVSIM_FAULT_NEGATIVE_CODE, 0x31), 0);
}

}  // namespace
}  // namespace qvsim_test
