#include "test_env.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "platform.h"

namespace qvj::test {
namespace {

std::filesystem::path& root() {
    static std::filesystem::path path;
    return path;
}

std::string narrow(const std::filesystem::path& p) { return p.string(); }

// sim/benches/duo.json: the process's own instant bench with one two-port
// adapter. The simulator's built-in bench is shared by every program of the
// user and keeps wire time; tests that run side by side must not meet there.
constexpr const char* kPrivateBench = R"json({
  "adapters": [{"uid": "51560A1C000123456789ABCD", "model": "QUARVIS CAN FD Duo (simulated)",
    "serial": "QS2400012345", "firmware": [2, 1, 3, 0], "vid": "0x5156", "pid": "0x0002",
    "ports": [{"number": 1, "capabilities": "0x0006", "bus": "bus0"},
              {"number": 2, "capabilities": "0x0006", "bus": "bus0"}]}],
  "buses": [{"name": "bus0", "timing": "instant", "nodes": [{"type": "diagnostic"}]}]
}
)json";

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
    std::ofstream(base / "private-bench.json", std::ios::binary) << kPrivateBench;
    platform::setEnvironment("QVAPI_SIM_CONFIG", privateBenchFile().c_str());
#if defined(_WIN32)
    // The C runtime's copy of the environment is what the simulator reads.
    _putenv_s("QVAPI_SIM_CONFIG", privateBenchFile().c_str());
#endif
}

std::string privateBenchFile() { return narrow(root() / "private-bench.json"); }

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
