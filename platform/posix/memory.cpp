// Caller memory is copied by the kernel, which reports a bad address instead of
// faulting: process_vm_readv/writev on our own pid. Where those are forbidden
// (seccomp filters, some containers) a pipe does the same job: write() from
// unreadable memory and read() into unwritable memory answer EFAULT.
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "immortal.h"
#include "platform.h"

namespace qvj::platform {
namespace {

bool rangeWraps(const void* p, size_t size) {
    const auto start = reinterpret_cast<uintptr_t>(p);
    return start + size < start;
}

template <typename Call>
bool copyAll(char* local, char* remote, size_t size, Call call) {
    while (size > 0) {
        iovec l{local, size};
        iovec r{remote, size};
        const ssize_t n = call(&l, &r);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        local += n;
        remote += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool vmRead(char* destination, const char* source, size_t size) {
    return copyAll(destination, const_cast<char*>(source), size,
                   [](iovec* l, iovec* r) { return ::process_vm_readv(::getpid(), l, 1, r, 1, 0); });
}

bool vmWrite(char* destination, const char* source, size_t size) {
    return copyAll(const_cast<char*>(source), destination, size,
                   [](iovec* l, iovec* r) { return ::process_vm_writev(::getpid(), l, 1, r, 1, 0); });
}

// The system calls themselves: a sanitizer's wrappers of read() and write()
// would inspect the caller's memory that only the kernel may touch.
ssize_t rawWrite(int fd, const void* data, size_t size) { return ::syscall(SYS_write, fd, data, size); }
ssize_t rawRead(int fd, void* data, size_t size) { return ::syscall(SYS_read, fd, data, size); }

// One pipe for the process, kept open for its life; the lock keeps each copy's
// bytes together and the pipe empty between copies.
class CopyPipe {
public:
    bool copy(char* destination, const char* source, size_t size) {
        std::lock_guard guard(lock_);
        if (!open()) return false;
        while (size > 0) {
            // Never more than one page at a time: the pipe then never fills,
            // even where the system has shrunk new pipes to a single page.
            const size_t chunk = std::min(size, kChunk);
            const ssize_t in = retry([&] { return rawWrite(fds_[1], source, chunk); });
            if (in <= 0) {
                drain();
                return false;
            }
            const ssize_t out = retry([&] { return rawRead(fds_[0], destination, static_cast<size_t>(in)); });
            if (out != in) {
                drain();
                return false;
            }
            source += in;
            destination += in;
            size -= static_cast<size_t>(in);
        }
        return true;
    }

private:
    static constexpr size_t kChunk = 4096;

    template <typename Call>
    static ssize_t retry(Call call) {
        ssize_t n;
        do n = call();
        while (n < 0 && errno == EINTR);
        return n;
    }

    bool open() {
        if (fds_[0] >= 0) return true;
        return ::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) == 0 || (fds_[0] = fds_[1] = -1, false);
    }

    // Whatever a failed copy left behind goes, so the next copy starts empty.
    void drain() {
        char scratch[kChunk];
        while (retry([&] { return rawRead(fds_[0], scratch, sizeof scratch); }) > 0) {
        }
    }

    std::mutex lock_;
    int fds_[2] = {-1, -1};
};

CopyPipe& copyPipe() {
    static Immortal<CopyPipe> pipe;  // never closed either
    return pipe.value;
}

enum class Method { Kernel, Pipe };

Method method() {
    static const Method chosen = [] {
        char from = 1;
        char to = 0;
        return vmRead(&to, &from, 1) && to == 1 ? Method::Kernel : Method::Pipe;
    }();
    return chosen;
}

bool checked(const void* a, const void* b, size_t size) {
    return a != nullptr && b != nullptr && !rangeWraps(a, size) && !rangeWraps(b, size);
}

}  // namespace

bool guardedRead(void* destination, const void* source, size_t size) {
    if (size == 0) return true;
    if (!checked(destination, source, size)) return false;
    const int saved = errno;
    auto* to = static_cast<char*>(destination);
    const auto* from = static_cast<const char*>(source);
    const bool ok = method() == Method::Kernel ? vmRead(to, from, size) : copyPipe().copy(to, from, size);
    errno = saved;
    return ok;
}

bool guardedWrite(void* destination, const void* source, size_t size) {
    if (size == 0) return true;
    if (!checked(destination, source, size)) return false;
    const int saved = errno;
    auto* to = static_cast<char*>(destination);
    const auto* from = static_cast<const char*>(source);
    const bool ok = method() == Method::Kernel ? vmWrite(to, from, size) : copyPipe().copy(to, from, size);
    errno = saved;
    return ok;
}

}  // namespace qvj::platform
