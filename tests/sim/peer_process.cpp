/*
 * Runs a child process with its output and errors in one file, with a Windows and a POSIX half
 * behind the same interface. start sets started_, and wait is the one place that records the exit
 * code and sets ended_, after which the other calls leave the process alone. kill merely requests
 * the end, so a wait has to follow it to collect the status. waitFor polls the file and the
 * process until the text shows up.
 */
#include "peer_process.h"

#include <fstream>
#include <iterator>
#include <thread>

#include "test_env.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
extern char** environ;
#endif

namespace qvsim_test {

// The wait after the kill collects the exit status, so that no zombie stays behind on POSIX. It
// also comes before the handle is closed, because it still uses it.
PeerProcess::~PeerProcess() {
    if (started_ && !ended_) {
        kill();
        (void)wait(std::chrono::seconds(10));
    }
#if defined(_WIN32)
    if (process_) CloseHandle(process_);
#endif
}

std::string PeerProcess::output() const {
    std::ifstream in(outputFile_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool PeerProcess::waitFor(const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string line(1, '\n');
    line += text;
    for (;;) {
        const std::string out = output();
        // The text must begin a line: either the very first one, which has no newline before it,
        // or one found after a newline. Waiting for "ready" is thus not satisfied by "already".
        if (out.compare(0, text.size(), text) == 0 || out.find(line) != std::string::npos) return true;
        if (!running() || std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

#if defined(_WIN32)

namespace {

std::wstring widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::wstring quoted(const std::string& s) { return L"\"" + widen(s) + L"\""; }

}  // namespace

bool PeerProcess::start(const std::string& program, const std::vector<std::string>& arguments) {
    outputFile_ = qvj::test::freshFolder("peer") / "out.txt";
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    // The sharing flags let output() read the file while the child still writes it. The child gets
    // the handle because it is marked inheritable here and CreateProcessW is told to inherit.
    HANDLE out = CreateFileW(outputFile_.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) return false;
    const std::filesystem::path path = qvj::test::binaryFolder() / (program + ".exe");
    std::wstring line = quoted(path.string());
    for (const auto& a : arguments) line += L" " + quoted(a);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = out;
    si.hStdError = out;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write into the command line, so it gets the string's own mutable buffer.
    const BOOL ok = CreateProcessW(path.wstring().c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                   &si, &pi);
    CloseHandle(out);
    if (!ok) return false;
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    started_ = true;
    return true;
}

int PeerProcess::wait(std::chrono::milliseconds limit) {
    if (ended_) return exitCode_;
    if (!started_ || WaitForSingleObject(process_, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    // An exception code turns negative here: 0xC0000005 becomes -1073741819.
    exitCode_ = static_cast<int>(code);
    ended_ = true;
    return exitCode_;
}

void PeerProcess::kill() {
    // 137 is 128 + 9, the same status the POSIX wait reports after SIGKILL.
    if (started_ && !ended_) TerminateProcess(process_, 137);
}

bool PeerProcess::running() { return started_ && !ended_ && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }

#else

bool PeerProcess::start(const std::string& program, const std::vector<std::string>& arguments) {
    outputFile_ = qvj::test::freshFolder("peer") / "out.txt";
    const std::filesystem::path path = qvj::test::binaryFolder() / program;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // Must come after the open above, so that errors go to the file and not to the test's old
    // standard output.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<std::string> texts{path.string()};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // Pointers are taken once texts is complete, since a growing vector would move its strings and
    // leave them dangling.
    for (auto& t : texts) argv.push_back(t.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    started_ = spawned == 0;
    return started_;
}

int PeerProcess::wait(std::chrono::milliseconds limit) {
    // A process can be reaped once, so later calls answer from the stored status.
    if (ended_) return exitCode_;
    if (!started_) return -1;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            ended_ = true;
            return exitCode_;
        }
        // A result of 0 means still running and EINTR means try again; other errors and a passed
        // deadline give -1.
        if ((r < 0 && errno != EINTR) || std::chrono::steady_clock::now() > deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void PeerProcess::kill() {
    // Once reaped, the pid may belong to another process, hence the check of ended_ before
    // signalling.
    if (started_ && !ended_) ::kill(pid_, SIGKILL);
}

void PeerProcess::interrupt() {
    if (started_ && !ended_) ::kill(pid_, SIGINT);
}

bool PeerProcess::running() {
    if (!started_ || ended_) return false;
    (void)wait(std::chrono::milliseconds(0));
    return !ended_;
}

#endif

}  // namespace qvsim_test
