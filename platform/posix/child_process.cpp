#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace qvj::platform {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> gInterrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void onInterrupt(int) { gInterrupted.store(true); }

// How often a running program is looked at: its end, the limit, Ctrl-C.
constexpr int kLookEveryMs = 50;
// A program asked to end (SIGTERM) gets this long before SIGKILL.
constexpr auto kTermGrace = std::chrono::seconds(1);

void keep(ChildRun& run, const char* bytes, size_t n) {
    // Read on past the limit so the program never blocks on a full pipe.
    run.output.append(bytes, std::min(n, kChildOutputLimit - std::min(kChildOutputLimit, run.output.size())));
}

// What the pipe holds now; false once it is closed on the other end.
bool drain(int fd, ChildRun& run) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            keep(run, buffer, size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && errno == EAGAIN;
    }
}

bool reaped(pid_t pid, int& status, int options) {
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, options);
        if (r == pid) return true;
        if (r < 0 && errno == EINTR) continue;
        return false;
    }
}

// SIGTERM, then SIGKILL when it does not go; reaped either way.
void end(pid_t pid, int& status) {
    (void)::kill(pid, SIGTERM);
    const auto deadline = Clock::now() + kTermGrace;
    while (Clock::now() < deadline) {
        if (reaped(pid, status, WNOHANG)) return;
        (void)::poll(nullptr, 0, 10);
    }
    (void)::kill(pid, SIGKILL);
    (void)reaped(pid, status, 0);
}

}  // namespace

ChildRun runChild(const std::string& program, const std::vector<std::string>& arguments, const ChildWait& wait) {
    ChildRun run;
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        run.error = std::string("pipe: ") + std::strerror(errno);
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    std::vector<std::string> texts{program};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& t : texts) argv.push_back(t.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (spawned != 0) {
        ::close(ends[0]);
        run.error = std::strerror(spawned);
        return run;
    }
    run.started = true;
    int fd = ends[0];
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const auto started = Clock::now();
    int status = 0;
    bool exited = false;
    // Until the program ends, not until its output closes: a process it
    // started may hold that open long after.
    while (!(exited = reaped(pid, status, WNOHANG))) {
        if (wait.cancelled && wait.cancelled()) {
            run.cancelled = true;
            break;
        }
        if (wait.limitMs != 0 && Clock::now() - started >= std::chrono::milliseconds(wait.limitMs)) {
            run.timedOut = true;
            break;
        }
        if (wait.whileRunning) wait.whileRunning();
        pollfd p{fd, POLLIN, 0};
        // EINTR (Ctrl-C) only brings the next look sooner.
        if (::poll(&p, fd >= 0 ? 1 : 0, kLookEveryMs) > 0 && !drain(fd, run)) {
            ::close(fd);
            fd = -1;
        }
    }
    if (!exited) end(pid, status);
    if (fd >= 0) {
        (void)drain(fd, run);  // what it wrote before it ended
        ::close(fd);
    }
    if (run.timedOut || run.cancelled) {
        run.exitCode = -1;
    } else if (WIFEXITED(status)) {
        run.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        run.error = std::string("ended by signal ") + std::to_string(WTERMSIG(status)) + " (" +
                    ::strsignal(WTERMSIG(status)) + ")";
    }
    return run;
}

void catchInterrupt() {
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    // Restarted calls keep the provider's waits intact; the handler goes after
    // the first signal, so a second Ctrl-C ends the process.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    (void)::sigaction(SIGINT, &action, nullptr);
}

bool interruptRequested() { return gInterrupted.load(); }

}  // namespace qvj::platform
