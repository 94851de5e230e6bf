#include "test_env.h"

#include <atomic>
#include <system_error>

#include "platform.h"

namespace qvj::test {
namespace {

std::filesystem::path& root() {
    static std::filesystem::path path;
    return path;
}

std::string narrow(const std::filesystem::path& p) { return p.string(); }

}  // namespace

void isolateEnvironment() {
    const auto base = std::filesystem::temp_directory_path() /
                      ("qvj-test-" + std::to_string(platform::processId()) + "-" +
                       std::to_string(platform::monotonicNs()));
    std::filesystem::create_directories(base);
    root() = base;
    for (const char* sub : {"settings", "locks", "localappdata"})
        std::filesystem::create_directories(base / sub);
    platform::setEnvironment("QVJ2534_SETTINGS_DIR", narrow(base / "settings").c_str());
    platform::setEnvironment("QVJ2534_LOCK_DIR", narrow(base / "locks").c_str());
    platform::setEnvironment("LOCALAPPDATA", narrow(base / "localappdata").c_str());
}

void removeIsolatedFolders() {
    std::error_code ec;
    if (!root().empty()) std::filesystem::remove_all(root(), ec);
}

std::filesystem::path freshFolder(const std::string& name) {
    static std::atomic<int> serial{0};
    auto dir = root() / (name + "-" + std::to_string(serial++));
    std::filesystem::create_directories(dir);
    return dir;
}

std::filesystem::path binaryFolder() {
    return std::filesystem::path(platform::modulePath(nullptr)).parent_path();
}

}  // namespace qvj::test
