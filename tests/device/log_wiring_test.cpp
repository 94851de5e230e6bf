// The provider's diagnostic log seen from outside: one JSON-lines file per
// session under LOCALAPPDATA, with the events the exports record.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "provider_fixture.h"
#include "test_env.h"

namespace qvj::test {
namespace {

using namespace j2534;

std::filesystem::path logFolder() {
    return std::filesystem::path(platform::environment("LOCALAPPDATA").value_or(platform::NativeString())) /
           "QUARVIS" / "J2534" / "Logs";
}

// The provider keeps the newest sessions only, so earlier tests of this process
// may have filled the folder: a new session is told by its name, not the count.
std::set<std::filesystem::path> sessionFiles() {
    std::set<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(logFolder(), ec))
        if (e.path().extension() == ".jsonl") files.insert(e.path());
    return files;
}

std::vector<std::string> linesOf(const std::filesystem::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Waits for the new session's end line; the writer finishes after the last close.
std::vector<std::string> finishedSession(const std::set<std::filesystem::path>& before) {
    for (int i = 0; i < 1000; ++i) {
        for (const auto& f : sessionFiles()) {
            if (before.count(f)) continue;
            auto lines = linesOf(f);
            if (!lines.empty() && lines.back() == R"({"event":"SESSION_END"})") return lines;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

// Recording only tries the log's lock, so an event may be dropped while the
// writer takes a batch; the session then says how many it lost.
uint64_t droppedCount(const std::vector<std::string>& lines) {
    uint64_t total = 0;
    const std::string prefix = R"({"event":"LOG_RECORDS_DROPPED","count":)";
    for (const auto& l : lines)
        if (l.rfind(prefix, 0) == 0) total += std::stoull(l.substr(prefix.size()));
    return total;
}

bool hasEvent(const std::vector<std::string>& lines, const std::string& event) {
    for (const auto& l : lines)
        if (l.find("\"event\":\"" + event + "\"") != std::string::npos) return true;
    return false;
}

using LogWiring = ProviderTest;

TEST_F(LogWiring, ASessionRecordsOpenConnectErrorsAndClose) {
    const auto before = sessionFiles();
    const uint32_t device = open(uid(0).c_str());
    uint32_t channel = 0;
    ASSERT_EQ(provider().PassThruConnect(device, CAN, 0, 500000, &channel), STATUS_NOERROR);
    EXPECT_EQ(provider().PassThruDisconnect(channel + 77), ERR_INVALID_CHANNEL_ID);
    ASSERT_EQ(provider().PassThruClose(device), STATUS_NOERROR);
    opened_.clear();

    const auto lines = finishedSession(before);
    ASSERT_FALSE(lines.empty()) << "no finished session file in " << logFolder().string();
    EXPECT_EQ(lines.front().rfind(R"({"schema":1,"event":"SESSION_BEGIN",)", 0), 0u) << lines.front();
    std::vector<std::string> missing;
    for (const char* event : {"OPEN_BEGIN", "DEVICE_SELECTION", "QVAPI_RUNTIME_VERSION", "DEVICE_IDENTITY", "OPEN_OK",
                              "CONNECT", "CONFIG_APPLIED", "CONNECT_OK", "CLOSE", "CHANNEL_STOPPED",
                              "NATIVE_CLOSE_RESULT"})
        if (!hasEvent(lines, event)) missing.push_back(event);
    bool errorWithText = false;
    for (const auto& l : lines)
        errorWithText |= l.find(R"("api":"PassThruDisconnect","event":"ERROR","detail":"Unknown channel")") !=
                         std::string::npos;
    if (!errorWithText) missing.push_back("ERROR with its text");
    std::string names;
    for (const auto& m : missing) names += m + " ";
    EXPECT_LE(missing.size(), droppedCount(lines)) << "missing without a drop report: " << names;
}

TEST_F(LogWiring, SwitchedOffWritesNothing) {
    setDword("FileLogEnabled", 0);
    const auto before = sessionFiles();
    const uint32_t device = open(uid(0).c_str());
    ASSERT_EQ(provider().PassThruClose(device), STATUS_NOERROR);
    opened_.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(sessionFiles(), before);
}

}  // namespace
}  // namespace qvj::test
