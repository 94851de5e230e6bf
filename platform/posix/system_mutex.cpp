// System-wide names as lock files with flock: a claim is a non-blocking
// exclusive lock held while the descriptor lives.
//
// Whatever stands where a lock file belongs is opened so that nothing can make
// us wait: non-blocking (a FIFO would otherwise block the open until a writer
// comes), without following a link, and kept only when it is a regular file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "lock_files.h"
#include "platform.h"

namespace qvj::platform {
namespace {

using Result = SystemClaim::Result;

constexpr const char* kPrivateFolderPrefix = "/tmp/QUARVIS-J2534-";
constexpr mode_t kLockFileMode = 0644;

struct LockFolder {
    std::string path;
    Result state = Result::Failed;  // Claimed when usable
};

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() {
        const int f = fd;
        fd = -1;
        return f;
    }
};

std::string fileNameOf(std::string_view name) {
    std::string file;
    for (char c : name) file += (c == '\\' || c == '/') ? '.' : c;
    return file + ".lock";
}

// The user's own folder below /tmp: made when missing, used only when it is
// a real folder of this user that nobody else may write into (another user
// could otherwise plant a FIFO or a foreign lock file in it).
Result privateFolderState(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Result::Failed;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return Result::Failed;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return Result::UnsafeFolder;
    return Result::Claimed;
}

// QVJ2534_LOCK_DIR as given, else XDG_RUNTIME_DIR, else the user's own
// folder below /tmp. Processes that use the same folder share their claims.
LockFolder lockFolder() {
    if (auto d = environment("QVJ2534_LOCK_DIR"); d && !d->empty()) return {*d, Result::Claimed};
    // The user's own runtime folder (0700 by its definition).
    if (auto r = environment("XDG_RUNTIME_DIR"); r && !r->empty()) return {*r, Result::Claimed};
    LockFolder folder{kPrivateFolderPrefix + std::to_string(::geteuid()), Result::Failed};
    folder.state = privateFolderState(folder.path);
    return folder;
}

// Opens the lock file of `name`; the descriptor, or -1 with the reason.
int openLockFile(std::string_view name, Result& reason) {
    const LockFolder folder = lockFolder();
    if (folder.state != Result::Claimed) {
        reason = folder.state;
        return -1;
    }
    Fd dir{::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd < 0) {
        reason = Result::Failed;
        return -1;
    }
    const std::string file = fileNameOf(name);
    // Read-only is enough for flock, and lets another user share the name.
    Fd lock{::openat(dir.fd, file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, kLockFileMode)};
    struct stat st{};
    if (lock.fd < 0) {
        const int error = errno;
        // A socket (ENXIO), a folder (EISDIR) or a link (ELOOP) stands there.
        const bool present = ::fstatat(dir.fd, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        reason = present && !S_ISREG(st.st_mode) ? Result::NotAFile : Result::Failed;
        errno = error;
        return -1;
    }
    if (::fstat(lock.fd, &st) != 0) {
        reason = Result::Failed;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        reason = Result::NotAFile;
        return -1;
    }
    // The umask must not make the file ours alone (077 leaves 0600): every
    // user of the adapter opens it. Also mends one of ours an earlier version
    // created so.
    if (st.st_uid == ::geteuid() && (st.st_mode & 0777) != kLockFileMode) (void)::fchmod(lock.fd, kLockFileMode);
    return lock.release();
}

int tryLock(int fd) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

}  // namespace

SystemClaim::SystemClaim(SystemClaim&& other) noexcept : fd_(other.fd_), taken_(other.taken_) {
    other.fd_ = -1;
    other.taken_ = false;
}

SystemClaim& SystemClaim::operator=(SystemClaim&& other) noexcept {
    if (this != &other) {
        forget();
        fd_ = other.fd_;
        taken_ = other.taken_;
        other.fd_ = -1;
        other.taken_ = false;
    }
    return *this;
}

SystemClaim::~SystemClaim() { forget(); }

bool SystemClaim::held() const { return fd_ >= 0 && taken_; }

void SystemClaim::forget() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    taken_ = false;
}

SystemClaim::Result SystemClaim::prepare(std::string_view name, SystemClaim& out) {
    out.forget();
    Result reason = Result::Failed;
    const int fd = openLockFile(name, reason);
    if (fd < 0) return reason;
    out.fd_ = fd;
    return Result::Claimed;
}

SystemClaim::Result SystemClaim::take() {
    if (fd_ < 0) return Result::Failed;
    if (taken_) return Result::Claimed;
    const int err = tryLock(fd_);
    if (err != 0) {
        forget();
        return err == EWOULDBLOCK ? Result::AlreadyHeld : Result::Failed;
    }
    taken_ = true;
    return Result::Claimed;
}

SystemClaim::Result SystemClaim::claim(std::string_view name, SystemClaim& out) {
    const Result prepared = prepare(name, out);
    return prepared == Result::Claimed ? out.take() : prepared;
}

SystemLock::~SystemLock() {
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
}

bool SystemLock::held() const { return fd_ >= 0; }

bool SystemLock::acquire(std::string_view name, uint32_t timeoutMs) {
    if (fd_ >= 0) return false;
    Result reason = Result::Failed;
    const int fd = openLockFile(name, reason);
    if (fd < 0) return false;
    // flock has no timed wait; poll in short steps up to the deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const int err = tryLock(fd);
        if (err == 0) {
            fd_ = fd;
            return true;
        }
        if (err != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(fd);
    return false;
}

std::string lockFileRefusal(std::string_view name) {
    Result reason = Result::Failed;
    const int fd = openLockFile(name, reason);
    if (fd >= 0) {
        ::close(fd);
        return {};
    }
    return reason == Result::Failed && errno == EACCES ? fileNameOf(name) + ": permission denied" : std::string();
}

std::optional<std::string> currentUserSidText() { return "uid-" + std::to_string(::getuid()); }

}  // namespace qvj::platform
