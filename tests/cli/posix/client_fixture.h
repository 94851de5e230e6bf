// The client and the configuration program as a user runs them: the built
// binaries in a private settings store, on the built-in two-port bench.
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

inline const std::string kAdapter = "51560A1C000123456789ABCD";
inline const std::string kFirst = kAdapter + ":1";
inline const std::string kSecond = kAdapter + ":2";

inline std::filesystem::path program(const char* name) { return binaryFolder() / name; }

inline std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

// One command line, its exit status and a piece of what it must print on
// standard output and standard error ("" matches anything).
struct Expected {
    std::vector<std::string> args;
    int exit;
    std::string out;
    std::string err;
};

// Each test starts with nothing saved, on the built-in two-port bench.
class ClientPrograms : public ::testing::Test {
  protected:
    void SetUp() override {
        settings_ = freshFolder("settings");
        platform::setEnvironment("QVJ2534_SETTINGS_DIR", settings_.c_str());
        platform::setEnvironment("QVAPI_SIM_CONFIG", privateBenchFile().c_str());
    }
    void TearDown() override { platform::setEnvironment("QVAPI_SIM_CONFIG", privateBenchFile().c_str()); }

    static ProgramRun config(const std::vector<std::string>& args) {
        return runProgram(program("QVJ2534Config"), args, StdoutMode::File);
    }
    static ProgramRun client(const std::vector<std::string>& args) {
        return runProgram(program("j2534"), args, StdoutMode::File);
    }
    // Runs each case through `run` (client or config) and checks it.
    template <typename Run>
    static void expectAll(const std::vector<Expected>& cases, Run run) {
        for (const Expected& c : cases) {
            std::string line;
            for (const auto& a : c.args) line += a + " ";
            SCOPED_TRACE(line);
            const ProgramRun r = run(c.args);
            EXPECT_EQ(r.exitCode, c.exit) << r.errors;
            EXPECT_NE(r.output.find(c.out), std::string::npos) << r.output;
            EXPECT_NE(r.errors.find(c.err), std::string::npos) << r.errors;
        }
    }
    std::filesystem::path settings_;
};

}  // namespace qvj::test
