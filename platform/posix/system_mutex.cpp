// System-wide names as lock files with flock: a claim is a non-blocking
// exclusive lock held while the descriptor lives.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform.h"

namespace qvj::platform {
namespace {

std::string lockPath(std::string_view name) {
    std::string dir;
    if (auto d = environment("QVJ2534_LOCK_DIR"); d && !d->empty()) dir = *d;
    else if (auto r = environment("XDG_RUNTIME_DIR"); r && !r->empty()) dir = *r;
    else dir = "/tmp";
    std::string file;
    for (char c : name) file += (c == '\\' || c == '/') ? '.' : c;
    return dir + "/" + file + ".lock";
}

// Read-only is enough for flock, and lets another user share the name.
int openLockFile(std::string_view name) {
    const std::string path = lockPath(name);
    return ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
}

int tryLock(int fd) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

}  // namespace

SystemClaim::SystemClaim(SystemClaim&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

SystemClaim& SystemClaim::operator=(SystemClaim&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

SystemClaim::~SystemClaim() {
    if (fd_ >= 0) ::close(fd_);
}

bool SystemClaim::held() const { return fd_ >= 0; }

SystemClaim::Result SystemClaim::claim(std::string_view name, SystemClaim& out) {
    out = SystemClaim();
    const int fd = openLockFile(name);
    if (fd < 0) return Result::Failed;
    const int err = tryLock(fd);
    if (err != 0) {
        ::close(fd);
        return err == EWOULDBLOCK ? Result::AlreadyHeld : Result::Failed;
    }
    out.fd_ = fd;
    return Result::Claimed;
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
    const int fd = openLockFile(name);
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

std::optional<std::string> currentUserSidText() { return "uid-" + std::to_string(::getuid()); }

}  // namespace qvj::platform
