// Helpers for the log tests: the log folder of the test's LOCALAPPDATA, file
// reading, a frozen tick count, and a fixture that isolates each session test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace qvj::test::log {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kDeadline = 30s;

std::filesystem::path logFolderBelow(const std::filesystem::path& localAppData);
// Session files (".jsonl") of a folder, oldest first; parts not included.
std::vector<std::filesystem::path> sessionFiles(const std::filesystem::path& folder);
std::string readFile(const std::filesystem::path& path);
// The lines of a file, each required to end with a line feed. A file still
// being written (`growing`) may end in part of a line, which is left out.
std::vector<std::string> readLines(const std::filesystem::path& path, bool growing = false);
std::optional<nlohmann::json> parseLine(const std::string& line);
void writeFile(const std::filesystem::path& path, const std::string& content);

// Polls `condition` until it holds or `deadline` passes.
bool waitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds deadline = kDeadline);

// Waits until the process runs no more threads than before the first test, so
// detached writers have fully ended (their last steps follow the end of their
// session). Where threads cannot be counted it returns at once.
bool waitForOtherThreadsGone(std::chrono::milliseconds deadline = kDeadline);

// A tick count that moves only when a test moves it.
struct FrozenClock {
    static inline std::atomic<uint32_t> now{5000};
    static uint32_t read() { return now.load(); }
};

// Each test gets its own LOCALAPPDATA and logging switch; every session it
// starts must have ended when it finishes.
class LogSessionTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    void useFrozenClock();
    std::filesystem::path logFolder() const { return logFolderBelow(localAppData_); }
    std::filesystem::path localAppData() const { return localAppData_; }
    // The single session file of the folder, once it exists.
    std::filesystem::path waitForSingleSession();
    [[nodiscard]] bool sessionsEnd();

  private:
    std::filesystem::path localAppData_;
    std::optional<std::string> savedLocalAppData_;
};

// Counts of what a session file holds.
struct SessionSummary {
    std::vector<nlohmann::json> events;  // event records, in order
    uint64_t dropped = 0;                // sum of drop reports
    uint64_t skipped = 0;                // sum of skipped-session reports
    bool hasHeader = false;
    bool hasEnd = false;
    bool allValid = true;  // every line parses and the end line is the last
};
SessionSummary summarise(const std::filesystem::path& sessionFile, bool growing = false);

}  // namespace qvj::test::log
