/*
 * Gives the log tests file reading, polling, and a fixture that isolates each session test in its
 * own LOCALAPPDATA. A session file passes from readFile through readLines and parseLine into
 * summarise, which sorts its lines into events, reports, header and end. Writers are detached and
 * cannot be joined, so the code waits for them instead: first for the sessions to end, through the
 * hooks, then for the thread count to fall back to the one taken before the first test.
 */
#include "log_test_support.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "log_hooks.h"
#include "log_switch.h"
#include "platform.h"
#include "test_env.h"

namespace qvj::test::log {

std::filesystem::path logFolderBelow(const std::filesystem::path& localAppData) {
    return localAppData / "QUARVIS" / "J2534" / "Logs";
}

std::vector<std::filesystem::path> sessionFiles(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> out;
    // With an error code a missing folder yields an empty list instead of an exception, so tests
    // can poll before the writer has created it.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (entry.path().extension() == ".jsonl") out.push_back(entry.path());
    }
    // Directory order is unspecified. The path order is also the age order because the names carry
    // the start time as fixed-width hex digits.
    std::sort(out.begin(), out.end());
    return out;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> readLines(const std::filesystem::path& path, bool growing) {
    const std::string text = readFile(path);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            if (growing) break;
            // Records the failure without ending the read, and the partial line is still returned.
            ADD_FAILURE() << "unterminated last line in " << path;
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::optional<nlohmann::json> parseLine(const std::string& line) {
    // The false argument turns a syntax error into a discarded value instead of an exception.
    // Valid JSON that is no object, such as a bare number, is refused as well.
    auto value = nlohmann::json::parse(line, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

void writeFile(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    // The condition is tested before the clock, so it runs at least once even with a deadline of
    // zero.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

namespace {

// Counts the entries of /proc/self/task, one per thread, the caller included. Elsewhere the result
// is 0, the baseline is 0 too, and waits on it succeed at once.
size_t threadCount() {
#if defined(__linux__)
    std::error_code ec;
    size_t threads = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++threads;
    return threads;
#else
    return 0;
#endif
}

// Threads of the process before any test: the main one, and a sanitizer's
// helper that starts with the first thread created.
std::atomic<size_t> baselineThreads{0};

// Leak checks at exit must not meet a writer that is still ending.
class WritersGone : public ::testing::Environment {
  public:
    void SetUp() override {
        // Must come before the count: a helper thread missing from the baseline would look like a
        // writer that never ends.
        std::thread([] {}).join();
        baselineThreads = threadCount();
    }
    void TearDown() override {
        EXPECT_TRUE(waitForOtherThreadsGone()) << "a writer thread lives on";
    }
};

// GoogleTest takes ownership of the environment, hence release(). The static initialiser registers
// it before the tests run.
[[maybe_unused]] ::testing::Environment* const writersGone =
    ::testing::AddGlobalTestEnvironment(std::make_unique<WritersGone>().release());

}  // namespace

bool waitForOtherThreadsGone(std::chrono::milliseconds deadline) {
    return waitFor([] { return threadCount() <= baselineThreads.load(); }, deadline);
}

void LogSessionTest::SetUp() {
    // A leftover session would count towards the two that may live at once, and could get this
    // test's acquireSink refused.
    ASSERT_TRUE(diagnostic::hooks::waitUntilSessionsEnded(kDeadline))
        << "a session of an earlier test lives on";
    if (auto saved = platform::environment("LOCALAPPDATA"))
        savedLocalAppData_ = platform::toUtf8(*saved);
    localAppData_ = freshFolder("localappdata");
    platform::setEnvironment("LOCALAPPDATA", localAppData_.string().c_str());
    (void)platform::deleteSettingsTree(diagnostic::kSettingsPath);
}

void LogSessionTest::TearDown() {
    // Comes first, since a stalled writer cannot finish and the waits below would run into their
    // deadline. The tick source and LOCALAPPDATA are put back only after the threads have gone, so
    // no writer sees them change.
    diagnostic::hooks::setWritersStalled(false);
    EXPECT_TRUE(diagnostic::hooks::waitUntilSessionsEnded(kDeadline)) << "a session did not end";
    EXPECT_TRUE(waitForOtherThreadsGone());
    diagnostic::hooks::setTickSource(nullptr);
    platform::setEnvironment("LOCALAPPDATA",
                             savedLocalAppData_ ? savedLocalAppData_->c_str() : nullptr);
    (void)platform::deleteSettingsTree(diagnostic::kSettingsPath);
}

void LogSessionTest::useFrozenClock() { diagnostic::hooks::setTickSource(&FrozenClock::read); }

std::filesystem::path LogSessionTest::waitForSingleSession() {
    std::vector<std::filesystem::path> files;
    // The lambda keeps its last listing in files, so the checks below judge the same listing that
    // ended the wait. On a timeout the result is an empty path.
    EXPECT_TRUE(waitFor([&] {
        files = sessionFiles(logFolder());
        return !files.empty();
    }));
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? std::filesystem::path() : files.front();
}

bool LogSessionTest::sessionsEnd() { return diagnostic::hooks::waitUntilSessionsEnded(kDeadline); }

// Only a bad or misplaced line clears allValid; an absent one does not. A file with just its
// header gives allValid true and hasEnd false, so callers check the flags separately.
SessionSummary summarise(const std::filesystem::path& sessionFile, bool growing) {
    SessionSummary summary;
    const auto lines = readLines(sessionFile, growing);
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto line = parseLine(lines[i]);
        if (!line || !line->contains("event")) {
            summary.allValid = false;
            continue;
        }
        const std::string event = (*line)["event"].get<std::string>();
        if (event == "SESSION_BEGIN") {
            summary.hasHeader = summary.hasHeader || i == 0;
            if (i != 0) summary.allValid = false;
        } else if (event == "SESSION_END") {
            summary.hasEnd = true;
            if (i + 1 != lines.size()) summary.allValid = false;
        } else if (event == "LOG_RECORDS_DROPPED" && !line->contains("filetime")) {
            // A report by the writer has no filetime. An event recorded under the same name has
            // one and lands among the events. Counts are added up because a session may report
            // more than once.
            summary.dropped += (*line)["count"].get<uint64_t>();
        } else if (event == "LOG_OPEN_ATTEMPTS_SKIPPED" && !line->contains("filetime")) {
            summary.skipped += (*line)["count"].get<uint64_t>();
        } else {
            summary.events.push_back(*line);
        }
    }
    return summary;
}

}  // namespace qvj::test::log
