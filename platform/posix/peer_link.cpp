#include "peer_link.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

extern char** environ;

namespace qvj::platform {
namespace {

constexpr uint32_t kMagic = 0x4B4E4C50;  // "PLNK"
constexpr size_t kDataOffset = 4096;     // the link's own page, then the caller's memory
constexpr int kChildMemoryFd = 3;
constexpr int kChildWatchFd = 4;
constexpr const char* kMemoryArgument = "--peer-memory=";
constexpr const char* kWatchArgument = "--peer-watch=";

// How often the starting side looks whether its child still runs while it
// waits on a signal: the child's end posts nothing, so a wait sleeps this
// long at most before it notices.
constexpr auto kLivenessSlice = std::chrono::milliseconds(100);

constexpr uint32_t kSet = 1;   // the signal is set
constexpr uint32_t kGone = 2;  // the other side is gone: every wait ends

struct SignalWord {
    uint32_t state;
    uint32_t waiters;
};

struct Header {
    uint32_t magic;
    uint32_t signals;
    uint32_t reserved[14];
    SignalWord words[PeerLink::kMaxSignals];
};
static_assert(sizeof(Header) <= kDataOffset);

long futex(uint32_t* word, int op, uint32_t value, const timespec* timeout) {
    // Not FUTEX_PRIVATE: the word lives in memory two processes map.
    return ::syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

std::string systemText(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// A descriptor number no child descriptor we set up can collide with.
int moveHigh(int fd) {
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    ::close(fd);
    return moved;
}

}  // namespace

struct PeerLink::State {
    std::byte* base = nullptr;
    size_t mapped = 0;
    int memoryFd = -1;
    int watchFd = -1;  // starting side: the pipe's write end; started side: its read end
    pid_t child = -1;
    std::atomic<bool> gone{false};

    std::mutex lock;
    bool reaped = false;       // guarded by lock
    int waitStatus = 0;        // guarded by lock
    bool statusKnown = false;  // guarded by lock

    Header* header() const { return reinterpret_cast<Header*>(base); }

    // Starting side: whether the child has ended (reaped here, once).
    bool childEnded() {
        std::lock_guard held(lock);
        if (reaped || child <= 0) return true;
        int status = 0;
        const pid_t r = ::waitpid(child, &status, WNOHANG);
        if (r == child || (r < 0 && errno == ECHILD)) {
            reaped = true;
            statusKnown = r == child;
            waitStatus = status;
        }
        return reaped;
    }

    // Every wait of either side ends: the word says so and the sleepers wake.
    void markGone() {
        gone.store(true);
        if (base == nullptr) return;
        for (uint32_t i = 0; i < header()->signals && i < kMaxSignals; ++i) {
            std::atomic_ref<uint32_t>(header()->words[i].state).fetch_or(kGone);
            (void)futex(&header()->words[i].state, FUTEX_WAKE, INT_MAX, nullptr);
        }
    }

    ~State() {
        if (base != nullptr) ::munmap(base, mapped);
        if (memoryFd >= 0) ::close(memoryFd);
        if (watchFd >= 0) ::close(watchFd);
    }
};

PeerLink::PeerLink() : state_(std::make_shared<State>()) {}

PeerLink::~PeerLink() { close(0); }

bool PeerLink::create(size_t bytes, uint32_t signals, std::string& error) {
    State& s = *state_;
    if (signals > kMaxSignals) {
        error = "too many signals";
        return false;
    }
    s.mapped = kDataOffset + bytes;
    s.memoryFd = ::memfd_create("qvj2534-peer-link", MFD_CLOEXEC);
    if (s.memoryFd < 0) {
        error = systemText("memfd_create", errno);
        return false;
    }
    s.memoryFd = moveHigh(s.memoryFd);
    if (s.memoryFd < 0 || ::ftruncate(s.memoryFd, off_t(s.mapped)) != 0) {
        error = systemText("shared memory of " + std::to_string(s.mapped) + " bytes", errno);
        return false;
    }
    void* base = ::mmap(nullptr, s.mapped, PROT_READ | PROT_WRITE, MAP_SHARED, s.memoryFd, 0);
    if (base == MAP_FAILED) {
        error = systemText("mmap", errno);
        return false;
    }
    s.base = static_cast<std::byte*>(base);
    s.header()->magic = kMagic;
    s.header()->signals = signals;
    return true;
}

bool PeerLink::launch(const NativeString& program, std::string& error) {
    State& s = *state_;
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        error = systemText("pipe", errno);
        return false;
    }
    const int childEnd = moveHigh(ends[0]);
    s.watchFd = moveHigh(ends[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, s.memoryFd, kChildMemoryFd);
    posix_spawn_file_actions_adddup2(&actions, childEnd, kChildWatchFd);
    // Nothing else of this process: a pipe of the application's kept open by
    // the child would never report its end.
    posix_spawn_file_actions_addclosefrom_np(&actions, kChildWatchFd + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

    std::string memoryArgument = kMemoryArgument + std::to_string(kChildMemoryFd);
    std::string watchArgument = kWatchArgument + std::to_string(kChildWatchFd);
    std::string path = program;
    char* argv[] = {path.data(), memoryArgument.data(), watchArgument.data(), nullptr};
    const int spawned = ::posix_spawn(&s.child, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(childEnd);
    if (spawned != 0) {
        error = systemText("cannot start " + program, spawned);
        s.child = -1;
        return false;
    }
    return true;
}

bool PeerLink::attach(const std::vector<NativeString>& arguments, std::string& error) {
    State& s = *state_;
    int memoryFd = -1, watchFd = -1;
    for (const NativeString& a : arguments) {
        if (a.rfind(kMemoryArgument, 0) == 0) memoryFd = std::atoi(a.c_str() + std::strlen(kMemoryArgument));
        if (a.rfind(kWatchArgument, 0) == 0) watchFd = std::atoi(a.c_str() + std::strlen(kWatchArgument));
    }
    struct stat info {};
    if (memoryFd < 0 || watchFd < 0 || ::fstat(memoryFd, &info) != 0 || size_t(info.st_size) <= kDataOffset) {
        error = "this program is started by the program it serves, not by hand";
        return false;
    }
    // The provider's own child processes inherit neither.
    (void)::fcntl(memoryFd, F_SETFD, FD_CLOEXEC);
    (void)::fcntl(watchFd, F_SETFD, FD_CLOEXEC);
    s.memoryFd = memoryFd;
    s.watchFd = watchFd;
    s.mapped = size_t(info.st_size);
    void* base = ::mmap(nullptr, s.mapped, PROT_READ | PROT_WRITE, MAP_SHARED, memoryFd, 0);
    if (base == MAP_FAILED) {
        error = systemText("mmap", errno);
        return false;
    }
    s.base = static_cast<std::byte*>(base);
    if (s.header()->magic != kMagic || s.header()->signals > kMaxSignals) {
        error = "the shared memory handed over is not a link";
        return false;
    }
    return true;
}

std::byte* PeerLink::memory() const { return state_->base == nullptr ? nullptr : state_->base + kDataOffset; }

size_t PeerLink::size() const { return state_->mapped > kDataOffset ? state_->mapped - kDataOffset : 0; }

void PeerLink::post(uint32_t signal) {
    SignalWord& w = state_->header()->words[signal];
    std::atomic_ref<uint32_t>(w.state).fetch_or(kSet);
    if (std::atomic_ref<uint32_t>(w.waiters).load() != 0) (void)futex(&w.state, FUTEX_WAKE, INT_MAX, nullptr);
}

bool PeerLink::take(uint32_t signal) {
    std::atomic_ref<uint32_t> state(state_->header()->words[signal].state);
    uint32_t v = state.load();
    while (v & kSet)
        if (state.compare_exchange_weak(v, v & ~kSet)) return true;
    return false;
}

PeerLink::Wait PeerLink::wait(uint32_t signal, uint32_t timeoutMs) {
    SignalWord& w = state_->header()->words[signal];
    std::atomic_ref<uint32_t> state(w.state);
    std::atomic_ref<uint32_t> waiters(w.waiters);
    const bool starting = state_->child > 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        uint32_t v = state.load();
        if (v & kSet) {
            if (state.compare_exchange_weak(v, v & ~kSet)) return Wait::Signalled;
            continue;
        }
        if ((v & kGone) || state_->gone.load()) return Wait::PeerGone;
        auto left = std::chrono::steady_clock::duration::max();
        if (timeoutMs != kForever) {
            left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) return Wait::TimedOut;
        }
        // The started side learns of its parent's end from the pipe (its
        // main thread marks it); the starting side looks for itself.
        if (starting) left = std::min<std::chrono::steady_clock::duration>(left, kLivenessSlice);
        timespec limit{};
        const timespec* timeout = nullptr;
        if (left != std::chrono::steady_clock::duration::max()) {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            limit.tv_sec = time_t(ns / 1000000000);
            limit.tv_nsec = long(ns % 1000000000);
            timeout = &limit;
        }
        // The poster looks at the waiters after setting the word, and the
        // kernel compares the word before sleeping: no wake is lost.
        waiters.fetch_add(1);
        const long slept = futex(&w.state, FUTEX_WAIT, v, timeout);
        const int why = errno;
        waiters.fetch_sub(1);
        if (starting && slept != 0 && why == ETIMEDOUT && state_->childEnded()) {
            state_->markGone();
            return Wait::PeerGone;
        }
    }
}

bool PeerLink::peerGone() const {
    if (state_->gone.load()) return true;
    if (state_->child <= 0 || !state_->childEnded()) return false;
    state_->markGone();
    return true;
}

void PeerLink::waitUntilPeerGone() {
    char byte;
    for (;;) {
        const ssize_t n = ::read(state_->watchFd, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // nothing is ever written: only the end comes
    }
    state_->markGone();
}

uint32_t PeerLink::peerProcessId() const { return state_->child > 0 ? uint32_t(state_->child) : 0; }

std::string PeerLink::peerEnd() const {
    State& s = *state_;
    (void)s.childEnded();
    std::lock_guard held(s.lock);
    if (!s.reaped) return "still running";
    if (!s.statusKnown) return "ended (reaped elsewhere)";
    if (WIFEXITED(s.waitStatus)) return "exit code " + std::to_string(WEXITSTATUS(s.waitStatus));
    if (WIFSIGNALED(s.waitStatus))
        return "killed by signal " + std::to_string(WTERMSIG(s.waitStatus)) + " (" + ::strsignal(WTERMSIG(s.waitStatus)) +
               ")";
    return "ended";
}

double PeerLink::peerCpuSeconds() const {
    if (state_->child <= 0) return -1;
    // Each thread's run time in nanoseconds: the first field of its schedstat.
    const std::string tasks = "/proc/" + std::to_string(state_->child) + "/task";
    std::error_code error;
    double seconds = 0;
    bool any = false;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream stat(task.path() / "schedstat");
        unsigned long long ns = 0;
        if (stat >> ns) {
            seconds += double(ns) / 1e9;
            any = true;
        }
    }
    return any ? seconds : -1;
}

void PeerLink::close(uint32_t waitMs) {
    State& s = *state_;
    if (s.child <= 0) return;  // the started side has nothing to let go of
    if (s.watchFd >= 0) {
        ::close(s.watchFd);
        s.watchFd = -1;
    }
    // The child sees the pipe's end, closes what it serves and ends: waited
    // for on its pidfd, without a timer of our own.
    const int pidfd = int(::syscall(SYS_pidfd_open, s.child, 0));
    if (pidfd >= 0 && !s.childEnded()) {
        pollfd ready{pidfd, POLLIN, 0};
        while (::poll(&ready, 1, int(waitMs)) < 0 && errno == EINTR) {
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    if (s.childEnded()) s.markGone();
}

}  // namespace qvj::platform
