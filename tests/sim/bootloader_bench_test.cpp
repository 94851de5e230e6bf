// The reprogramming target as a bench file describes it: the example bench,
// the image file (beside the bench file, shared with other processes), and
// what a bench file gets wrong.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "bootloader_fixture.h"
#include "peer_process.h"
#include "platform.h"
#include "test_env.h"

namespace qvsim_test {
namespace {

// The buffer starts zeroed, so the result is a valid string, if an empty one, even when nothing is
// written to it.
std::string lastError() {
    char text[512] = {};
    QVSIM_GetLastError(text, sizeof text);
    return text;
}

// Binary mode keeps Windows from changing line ends or stopping at a 0x1A byte. A file that cannot
// be opened gives an empty result, so callers check the size before they index into it.
Bytes fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Two upper-case digits per byte with no separators, the form the peer process prints: 0xCA, 0xFE
// becomes CAFE.
std::string hex(const Bytes& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

// JSON text of a path: backslashes of Windows paths escaped.
std::string jsonPath(const std::filesystem::path& p) {
    std::string out;
    for (const char c : p.string()) {
        if (c == '\\') out += '\\';
        out += c;
    }
    return out;
}

class BootloaderBench : public BootloaderTest {
  protected:
    void SetUp() override {
        BootloaderTest::SetUp();
        folder_ = qvj::test::freshFolder("bootloader");
    }

    // The bench as a file QVAPI_SIM_CONFIG names, as a program would use it.
    void useBenchFile(const std::string& text) {
        benchFile_ = (folder_ / "bench.json").string();
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the variable names it and QV_Init runs.
        std::ofstream(benchFile_, std::ios::binary) << text;
        setConfigVariable(benchFile_);
        ASSERT_EQ(QVSIM_Reset(), 0) << lastError();
        ASSERT_EQ(QV_Init(), 0u) << lastError();
        // With the clock frozen, erase times depend on the steps the test makes and not on the
        // speed of the machine.
        ASSERT_EQ(QVSIM_FreezeClock(1), 0);
        handle_ = open(1);
        tester_.emplace(handle_);
    }

    // Runs one whole transfer: request, a single block with counter 1, then exit. The data must
    // fit into one block, and the target must already be unlocked. Only the first byte of the
    // first answer is compared, because the rest states the block length.
    void download(uint32_t address, const Bytes& data) {
        ASSERT_EQ(ask(downloadRequest(address, static_cast<uint32_t>(data.size())))[0], 0x74);
        ASSERT_EQ(ask(block(1, data)), (Bytes{0x76, 0x01}));
        ASSERT_EQ(ask({0x37}), Bytes{0x77});
    }

    std::filesystem::path folder_;
    std::string benchFile_;
};

TEST_F(BootloaderBench, ExampleBenchFlashesOnTheWire) {
    std::ifstream in(QVJ_FLASH_BENCH_FILE, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    loadBench(text.str());
    ASSERT_EQ(QVSIM_FreezeClock(1), 0);
    handle_ = open(1, true, bitrate(500, 2000));
    tester_.emplace(handle_);
    tester().setClockStep(1000);
    EXPECT_EQ(ask({0x10, 0x02}), (Bytes{0x7F, 0x10, 0x7E})) << "programming only from extended";
    reach(Stage::Programming);
    const Bytes seed = ask({0x27, 0x11});
    ASSERT_EQ(seed.size(), 6u);
    // The seed is the four bytes after 0x67 0x11, highest byte first. The casts to uint32_t keep a
    // high byte of 0x80 or more from being shifted into the sign bit of an int. The key goes back
    // under the next subfunction, 0x12.
    const uint32_t key = keyFor(uint32_t{seed[2]} << 24 | uint32_t{seed[3]} << 16 | seed[4] << 8 | seed[5], false,
                                kMask, 4);
    ASSERT_EQ(ask(concat({0x27, 0x12}, be32(key))), (Bytes{0x67, 0x12}));
    // 0x3FFFF0 plus 0x10 is 0x400000, so this range ends exactly at the top of the memory, and the
    // request for 0x400000 below is the first address beyond it. In the answer, 0x20 announces a
    // two-byte block length, here 0x0FFF or 4095.
    EXPECT_EQ(ask(downloadRequest(0x3FFFF0, 0x10)), (Bytes{0x74, 0x20, 0x0F, 0xFF})) << "4 MiB at 0";
    EXPECT_EQ(ask(block(1, Bytes(0x10, 0x11))), (Bytes{0x76, 0x01}));
    EXPECT_EQ(ask({0x37}), Bytes{0x77});
    EXPECT_EQ(ask(downloadRequest(0x400000, 1)), (Bytes{0x7F, 0x34, 0x31}));
    // 64 KiB at 1 ms per KiB.
    EXPECT_EQ(ask(eraseRequest(0x3F0000, 0x10000)), (Bytes{0x7F, 0x31, 0x78}));
    tester().setClockStep(0);
    // The erase takes 64 ms. Stopping at 55 leaves 9 ms for time that passed while the pending
    // answer was fetched, and 10 more make 65, which is past the end in any case.
    advanceMs(55);
    EXPECT_TRUE(tester().answers().empty());
    advanceMs(10);
    EXPECT_EQ(tester().answers(), std::vector<Bytes>{(Bytes{0x71, 0x01, 0xFF, 0x00, 0x00})});
    // Starts as zeros, so the 0xFF bytes must come from the node. The address lies in the erased
    // block and held 0x11 from the download above.
    Bytes erased(0x10);
    ASSERT_EQ(QVSIM_ReadNodeMemory("vehicle", 0, 0x3FFFF0, erased.data(), 0x10), 0);
    EXPECT_EQ(erased, Bytes(0x10, 0xFF));
}

TEST_F(BootloaderBench, ImageFileBesideTheBenchHoldsWhatArrived) {
    useBenchFile(bootloaderBench(R"(, "image_file": "ecu.bin")"));
    const auto file = folder_ / "ecu.bin";
    Bytes image = fileBytes(file);
    // An ASSERT because the iterators below reach up to offset 0x10002 and need a file of full
    // size.
    ASSERT_EQ(image.size(), 0x11000u) << "both ranges, one after the other";
    EXPECT_EQ(image, Bytes(0x11000, 0xFF));
    reach(Stage::Unlocked);
    download(0x1000, {1, 2, 3, 4});
    download(0x80000000, {5, 6});
    image = fileBytes(file);
    EXPECT_EQ(Bytes(image.begin() + 0x1000, image.begin() + 0x1004), (Bytes{1, 2, 3, 4}));
    // The file has no gap between the ranges: the first fills offsets 0 to 0xFFFF, so address
    // 0x80000000, the start of the second, is found at offset 0x10000.
    EXPECT_EQ(Bytes(image.begin() + 0x10000, image.begin() + 0x10002), (Bytes{5, 6}));
    ASSERT_EQ(ask(eraseRequest(0x1000, 0x400)), (Bytes{0x7F, 0x31, 0x78}));
    // 0x400 bytes are 1 KiB, which this bench erases within 1 ms.
    advanceMs(1);
    ASSERT_EQ(tester().answers().size(), 1u);
    image = fileBytes(file);
    EXPECT_EQ(Bytes(image.begin() + 0x1000, image.begin() + 0x1004), Bytes(4, 0xFF));
}

TEST_F(BootloaderBench, SharedBenchSharesTheImageWithOtherProcesses) {
    const auto file = folder_ / "shared.bin";
    std::string text = bootloaderBench(", \"image_file\": \"" + jsonPath(file) + "\"", true);
    // A name of its own: other test runs may hold a shared bench of the same text.
    text.insert(1, "\"name\": \"image " + std::to_string(qvj::platform::processId()) + "\", ");
    useBenchFile(text);
    reach(Stage::Unlocked);
    const Bytes data{0xCA, 0xFE, 0xBA, 0xBE, 0x01, 0x02};
    download(0x2000, data);
    PeerProcess peer;
    // The peer opens the same bench file and reads six bytes at 0x2000, the length and address of
    // the download above. It can only print them if both processes see one memory.
    ASSERT_TRUE(peer.start("shared_peer", {"memory", benchFile_, (folder_ / "stop").string(), "address=0x2000",
                                           "length=6"}));
    EXPECT_EQ(peer.wait(), 0) << peer.output();
    EXPECT_NE(peer.output().find("memory " + hex(data)), std::string::npos) << peer.output();
    const Bytes image = fileBytes(file);
    ASSERT_EQ(image.size(), 0x11000u);
    EXPECT_EQ(Bytes(image.begin() + 0x2000, image.begin() + 0x2006), data);
}

TEST_F(BootloaderBench, ImageFileThatCannotBeWrittenFailsInit) {
    // The folder is not created, so the image file cannot be either. The load must fail and name
    // the full path.
    const auto file = folder_ / "missing" / "ecu.bin";
    EXPECT_EQ(QVSIM_LoadBench(bootloaderBench(", \"image_file\": \"" + jsonPath(file) + "\"").c_str()),
              QVSIM_E_INVALID);
    EXPECT_NE(lastError().find(file.string()), std::string::npos) << lastError();
    EXPECT_NE(lastError().find("cannot be written"), std::string::npos) << lastError();
}

// One faulty bench. The name becomes part of the test name, so it must be unique and consist of
// letters, digits or underscores; the error needs to be only a part of the message.
struct BadBench {
    const char* name;
    const char* extra;  // keys added to the bootloader object
    const char* error;  // what the message says
};

class BadBootloader : public SimTest, public testing::WithParamInterface<BadBench> {};

TEST_P(BadBootloader, IsRefusedNamingTheKey) {
    EXPECT_EQ(QVSIM_LoadBench(bootloaderBench(GetParam().extra).c_str()), QVSIM_E_INVALID);
    EXPECT_NE(lastError().find(GetParam().error), std::string::npos) << lastError();
}

// Several rows sit just past a limit. The mask 0x10000 needs 17 bits where a 2-byte seed has 16,
// and 4096 is one more than the longest classic ISO-TP message of 4095 bytes. The overlapping
// ranges cover 0 to 4095 and 2048 to 6143. P2* is sent in units of 10 ms, so 5005 has no exact
// form.
INSTANTIATE_TEST_SUITE_P(
    Table, BadBootloader,
    testing::Values(
        BadBench{"UnknownKey", R"(, "erase_ms": 3)", "bootloader: unknown key \"erase_ms\""},
        BadBench{"EvenLevel", R"(, "security": [{"level": 2}])", "security[0].level: an odd requestSeed level"},
        BadBench{"SeedLength", R"(, "security": [{"level": 1, "seed_length": 3}])", "seed_length: 2 or 4"},
        BadBench{"AddWithoutConstant", R"(, "security": [{"level": 1, "algorithm": "add"}])",
                 "security[0]: missing \"constant\""},
        BadBench{"UnknownAlgorithm", R"(, "security": [{"level": 1, "algorithm": "rot13"}])",
                 "algorithm: \"xor\" or \"add\""},
        BadBench{"WideMaskForShortSeed", R"(, "security": [{"level": 1, "seed_length": 2, "mask": "0x10000"}])",
                 "the operand of a 2-byte seed is 16 bits"},
        BadBench{"OverlappingRanges",
                 R"(, "memory": [{"address": 0, "size": 4096}, {"address": 2048, "size": 4096}])",
                 "memory[1]: overlaps another range"},
        BadBench{"ImageTooLarge", R"(, "memory": [{"address": 0, "size": "0x8000000"}])", "memory[0].size: out of range"},
        BadBench{"ClassicBlockTooLong", R"(, "max_block_length": 4096)", "max_block_length: out of range"},
        BadBench{"P2StarNotTens", R"(, "sessions": {"default": {"p2_star_ms": 5005}})", "a multiple of 10"},
        BadBench{"PendingAsFinal", R"(, "faults": {"negative_code": "0x78"})", "0x78 is not a final answer"},
        BadBench{"DtcTwice", R"(, "dtcs": [{"code": 1}, {"code": 1}])", "dtcs[1].code: listed twice"}),
    [](const auto& info) { return std::string(info.param.name); });

// Writes its own JSON because bootloaderBench would add the very object whose absence is tested.
// As a TEST_F on a parameterised fixture it has no parameter, so GetParam must not be called here.
TEST_F(BadBootloader, WritableDidNeedsABootloader) {
    EXPECT_EQ(QVSIM_LoadBench(R"({"adapters": [], "buses": [{"name": "bus0", "nodes": [{"type": "diagnostic",
      "dids": [{"id": 1, "data": "00", "writable": true}]}]}]})"),
              QVSIM_E_INVALID);
    EXPECT_NE(lastError().find("writable: needs a \"bootloader\""), std::string::npos) << lastError();
}

}  // namespace
}  // namespace qvsim_test
