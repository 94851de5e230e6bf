// A key program as users write them, for the flash tests on every system:
//   key_program [--mask HEX] [--sleep MS] [--leave-child PIDFILE] [--noise] SEED
// prints SEED XOR MASK (8 hex digits) after MS milliseconds. --leave-child
// first starts a copy of itself that holds our standard output for two
// minutes, its process ID in PIDFILE; --noise prints bytes a terminal acts on.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <spawn.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

// Another of us, sleeping, with our standard output; its ID, 0 on failure.
unsigned long leaveChild(const char* self) {
#if defined(_WIN32)
    (void)self;
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(path) + L"\" --sleep 120000 0";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process))
        return 0;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return process.dwProcessId;
#else
    char sleep[] = "--sleep", ms[] = "120000", seed[] = "0";
    std::string program = self;
    char* argv[] = {program.data(), sleep, ms, seed, nullptr};
    pid_t pid = 0;
    return ::posix_spawn(&pid, self, nullptr, nullptr, argv, environ) == 0 ? static_cast<unsigned long>(pid) : 0;
#endif
}

}  // namespace

int main(int argc, char** argv) {
    uint32_t mask = 0x5A5A5A5A;
    long sleepMs = 0;
    const char* pidFile = nullptr;
    bool noise = false;
    const char* seed = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--mask") == 0 && i + 1 < argc) {
            mask = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 16));
        } else if (std::strcmp(argv[i], "--sleep") == 0 && i + 1 < argc) {
            sleepMs = std::strtol(argv[++i], nullptr, 10);
        } else if (std::strcmp(argv[i], "--leave-child") == 0 && i + 1 < argc) {
            pidFile = argv[++i];
        } else if (std::strcmp(argv[i], "--noise") == 0) {
            noise = true;
        } else {
            seed = argv[i];
        }
    }
    if (seed == nullptr) {
        std::fprintf(stderr, "key_program: no seed\n");
        return 2;
    }
    if (pidFile != nullptr) std::ofstream(pidFile) << leaveChild(argv[0]) << "\n";
    std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
    if (noise) {
        std::fwrite("\x1B[2J\0\xFF", 1, 6, stdout);
        return 0;
    }
    std::printf("%08X\n", static_cast<unsigned>(std::strtoul(seed, nullptr, 16) ^ mask));
    return 0;
}
