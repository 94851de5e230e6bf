// Another process started by a test: a program of the build folder with its
// standard output in a file, which the test reads while it runs, waits for,
// or kills (SIGKILL, TerminateProcess).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace qvsim_test {

class PeerProcess {
  public:
    PeerProcess() = default;
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;
    // Kills it if it still runs.
    ~PeerProcess();

    // Starts `program` (a file name in the test's own folder) with `arguments`.
    [[nodiscard]] bool start(const std::string& program, const std::vector<std::string>& arguments);
    // What it wrote so far.
    std::string output() const;
    // Waits until its output has a line starting with `text`; false when it
    // ended or the time ran out first.
    [[nodiscard]] bool waitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(60));
    // Its exit status once ended within `limit`; -1 when it did not end, 128 +
    // the signal when a signal ended it (POSIX), the exception code (Windows).
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(120));
    // Ends it at once, as a crash or the task manager would.
    void kill();
#if !defined(_WIN32)
    // Ctrl-C in its terminal.
    void interrupt();
#endif
    bool running();

  private:
    std::filesystem::path outputFile_;
    int exitCode_ = -1;
    bool started_ = false;
    bool ended_ = false;
#if defined(_WIN32)
    void* process_ = nullptr;
#else
    int pid_ = -1;
#endif
};

}  // namespace qvsim_test
