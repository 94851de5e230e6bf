// The flash command's tests: the built client against a simulated
// bootloader written for each test, checked against the ECU's memory image file.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "diagnostic_client.h"
#include "native_api.h"
#include "platform.h"
#include "test_env.h"
#include "tool_process.h"

namespace qvj::test {

inline constexpr uint32_t kFlashMemory = 4u << 20;
inline const std::string kFlashAdapter = "51560A1C000123456789ABCD";
inline const std::string kOtherAdapter = "51560A1C000123456789ABCE";  // another program's, same bus

inline std::vector<uint8_t> pattern(unsigned seed, size_t n) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = uint8_t(i * seed + (i >> 8) + seed);
    return out;
}

inline std::string cliFixture(const char* name) { return (binaryFolder() / "cli-fixtures" / name).string(); }

// A program built beside the tests.
inline std::filesystem::path builtProgram(const std::string& name) {
#if defined(_WIN32)
    return binaryFolder() / (name + ".exe");
#else
    return binaryFolder() / name;
#endif
}
inline std::filesystem::path clientProgram() { return builtProgram("j2534"); }
// tests/cli/key_program.cpp
inline std::filesystem::path keyProgram() { return builtProgram("key_program"); }

inline std::string fileText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeBytes(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

// The simulator's controls, from the QVAPI the provider of this process loaded.
struct Simulator {
    platform::Module qvapi;
    int32_t(QVAPI_CALL* findAdapter)(const char*) = nullptr;
    uint32_t(QVAPI_CALL* transmittedCount)(int32_t, uint32_t) = nullptr;
    int32_t(QVAPI_CALL* advanceClock)(uint64_t) = nullptr;
    bool load() {
        if (!platform::Module::load((binaryFolder() / kQvapiFileName).native(), qvapi)) return false;
        findAdapter = reinterpret_cast<decltype(findAdapter)>(qvapi.symbol("QVSIM_FindAdapter"));
        transmittedCount = reinterpret_cast<decltype(transmittedCount)>(qvapi.symbol("QVSIM_TransmittedCount"));
        advanceClock = reinterpret_cast<decltype(advanceClock)>(qvapi.symbol("QVSIM_AdvanceClock"));
        return findAdapter && transmittedCount && advanceClock;
    }
};

// Another program on the bench, on its own adapter of the same bus, that
// started an erase and gave up on it after the first 0x78, as a killed or
// interrupted flash leaves it: the ECU answers 0x21 until the erase is done,
// a minute later unless endErase() moves the bench's clock past it. The
// bench must be shared, its erase at kEraseUsPerKib.
struct OtherTester {
    static constexpr uint32_t kEraseUsPerKib = 1000000;
    static constexpr uint32_t kEraseKib = 64;
    client::J2534Library lib;
    std::optional<client::DiagnosticClient> tester;
    Simulator sim;

    bool ask(const std::vector<uint8_t>& request, client::DiagnosticAnswer& a, std::string& error) {
        return tester->exchange(request, 1000, a, error);
    }
    bool startErase(std::string& error) {
        if (!lib.load((binaryFolder() / client::kCoreFileName).native(), error)) return false;
        if (!sim.load()) return (error = "no simulator controls"), false;
        tester.emplace(lib);
        client::DiagnosticOptions o;
        o.device = kOtherAdapter + ":1";
        client::DiagnosticAnswer a;
        if (!tester->start(o, error) || !ask({0x10, 0x02}, a, error) || !ask({0x27, 0x01}, a, error)) return false;
        if (a.payload.size() != 6) return (error = "seed " + client::hexBytes(a.payload)), false;
        std::vector<uint8_t> key{0x27, 0x02};
        for (size_t i = 2; i < 6; ++i) key.push_back(uint8_t(a.payload[i] ^ 0x5A));
        if (!ask(key, a, error)) return false;
        std::vector<uint8_t> erase{0x31, 0x01, 0xFF, 0x00, 0x44, 0, 0, 0, 0};
        for (int shift = 24; shift >= 0; shift -= 8) erase.push_back(uint8_t(kEraseKib * 1024 >> shift));
        tester->pendingExtensionMs = 1;
        if (ask(erase, a, error) || a.pendingAnswers != 1) return (error = "no erase under way: " + error), false;
        return true;
    }
    bool endErase() { return sim.advanceClock(uint64_t(kEraseKib) * kEraseUsPerKib) == 0; }
    // Frames port 1 of the flash's adapter put on the bus so far.
    uint32_t framesOfTheFlash() { return sim.transmittedCount(sim.findAdapter(kFlashAdapter.c_str()), 1); }
};

class Flash : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_ = freshFolder("flash");
        image_ = folder_ / "ecu.bin";
    }
    void TearDown() override {
        platform::setEnvironment("QVAPI_SIM_CONFIG", nullptr);
        inThisProcess(privateBenchFile());
    }
    // A simulator loaded into this process reads the C runtime's copy of the
    // environment, which on Windows is not the system's the programs inherit.
    static void inThisProcess([[maybe_unused]] const std::string& bench) {
#if defined(_WIN32)
        _putenv_s("QVAPI_SIM_CONFIG", bench.c_str());
#endif
    }

    // A bench with one CAN FD adapter and the bootloader; `bootloader` goes
    // into its "bootloader" object (faults and the like), `node` into the ECU's
    // (its ISO-TP settings). A shared one (named after the test's folder)
    // outlives a run while another process holds it.
    struct Bench {
        std::string bootloader = "";
        std::string node = "";
        bool wire = false;
        bool shared = false;
        uint32_t eraseUsPerKib = 0;
    };
    void useBench(const Bench& b) {
        const auto bench = folder_ / "flash.json";
        writeBytes(bench, std::string(b.shared ? R"({"shared":true,"name":")" + folder_.generic_string() + "\"," : "{") +
                              R"("adapters":[{"uid":")" + kFlashAdapter + R"(","model":"Flash bench","serial":"S1",
            "vid":"0x5156","pid":"0x0002","ports":[{"number":1,"capabilities":"0x0006"},{"number":2,"capabilities":"0x0006"}]},
            {"uid":")" + kOtherAdapter + R"(","model":"Other","serial":"S2","vid":"0x5156","pid":"0x0001",
             "ports":[{"number":1,"capabilities":"0x0006"}]}],
          "buses":[{"name":"bus0","timing":")" + std::string(b.wire ? "wire" : "instant") + R"(","nodes":[{"type":"diagnostic",
            "addresses":[{"request":"0x7E0","functional":"0x7DF","response":"0x7E8"}])" + b.node + R"(,
            "bootloader":{"security":[{"level":1,"seed_length":4,"algorithm":"xor","mask":"0x5A5A5A5A"}],
              "memory":[{"address":0,"size":)" + std::to_string(kFlashMemory) + R"(}],
              "erase_us_per_kib":)" + std::to_string(b.eraseUsPerKib) + R"(,
              "image_file":")" + image_.generic_string() + "\"" + b.bootloader + "}}]}]}");
        platform::setEnvironment("QVAPI_SIM_CONFIG", bench.string().c_str());
        inThisProcess(bench.string());
    }
    void useBench(const std::string& extra = "", bool wire = false, bool shared = false) {
        useBench(Bench{extra, "", wire, shared});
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
