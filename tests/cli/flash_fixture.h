// The flash command's tests: the built client against a simulated
// bootloader written for each test, checked against the ECU's memory image file.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform.h"
#include "test_env.h"
#include "tool_process.h"

namespace qvj::test {

inline constexpr uint32_t kFlashMemory = 4u << 20;
inline const std::string kFlashAdapter = "51560A1C000123456789ABCD";

inline std::vector<uint8_t> pattern(unsigned seed, size_t n) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = uint8_t(i * seed + (i >> 8) + seed);
    return out;
}

inline std::string cliFixture(const char* name) { return (binaryFolder() / "cli-fixtures" / name).string(); }

inline std::filesystem::path clientProgram() {
#if defined(_WIN32)
    return binaryFolder() / "j2534.exe";
#else
    return binaryFolder() / "j2534";
#endif
}

inline std::string fileText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeBytes(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

class Flash : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_ = freshFolder("flash");
        image_ = folder_ / "ecu.bin";
    }
    void TearDown() override { platform::setEnvironment("QVAPI_SIM_CONFIG", nullptr); }

    // A bench with one CAN FD adapter and the bootloader; `extra` goes into
    // its "bootloader" object (faults and the like). A shared one (named after
    // the test's folder) outlives a run while another process holds it.
    void useBench(const std::string& extra = "", bool wire = false, bool shared = false) {
        const auto bench = folder_ / "flash.json";
        writeBytes(bench, std::string(shared ? R"({"shared":true,"name":")" + folder_.generic_string() + "\"," : "{") +
                              R"("adapters":[{"uid":")" + kFlashAdapter + R"(","model":"Flash bench","serial":"S1",
            "vid":"0x5156","pid":"0x0002","ports":[{"number":1,"capabilities":"0x0006"},{"number":2,"capabilities":"0x0006"}]}],
          "buses":[{"name":"bus0","timing":")" + std::string(wire ? "wire" : "instant") + R"(","nodes":[{"type":"diagnostic",
            "addresses":[{"request":"0x7E0","functional":"0x7DF","response":"0x7E8"}],
            "bootloader":{"security":[{"level":1,"seed_length":4,"algorithm":"xor","mask":"0x5A5A5A5A"}],
              "memory":[{"address":0,"size":)" + std::to_string(kFlashMemory) + R"(}],
              "erase_us_per_kib":0,
              "image_file":")" + image_.generic_string() + "\"" + extra + "}}]}]}");
        platform::setEnvironment("QVAPI_SIM_CONFIG", bench.string().c_str());
    }

    static ProgramRun client(const std::vector<std::string>& args) {
        return runProgram(clientProgram(), args, StdoutMode::File);
    }
    static ProgramRun flash(std::vector<std::string> args) {
        args.insert(args.begin(), {"--device", "0"});
        return client(args);
    }

    std::vector<uint8_t> ecuMemory(uint32_t address, size_t size) const {
        const std::string all = fileText(image_);
        if (all.size() < address + size) return {};
        return std::vector<uint8_t>(all.begin() + address, all.begin() + address + static_cast<std::ptrdiff_t>(size));
    }

    std::filesystem::path folder_, image_;
};

}  // namespace qvj::test
