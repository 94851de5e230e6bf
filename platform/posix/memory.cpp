// The kernel copies caller memory for us and reports a bad address instead of
// faulting: process_vm_readv/writev on our own pid.
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform.h"

namespace qvj::platform {
namespace {

bool rangeWraps(const void* p, size_t size) {
    const auto start = reinterpret_cast<uintptr_t>(p);
    return start + size < start;
}

template <typename Call>
bool copyAll(char* local, char* remote, size_t size, Call call) {
    if (size == 0) return true;
    if (local == nullptr || remote == nullptr) return false;
    if (rangeWraps(local, size) || rangeWraps(remote, size)) return false;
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

}  // namespace

bool guardedRead(void* destination, const void* source, size_t size) {
    const int saved = errno;
    const bool ok = copyAll(static_cast<char*>(destination), const_cast<char*>(static_cast<const char*>(source)),
                            size, [](iovec* l, iovec* r) { return ::process_vm_readv(::getpid(), l, 1, r, 1, 0); });
    errno = saved;
    return ok;
}

bool guardedWrite(void* destination, const void* source, size_t size) {
    const int saved = errno;
    const bool ok = copyAll(const_cast<char*>(static_cast<const char*>(source)), static_cast<char*>(destination),
                            size, [](iovec* l, iovec* r) { return ::process_vm_writev(::getpid(), l, 1, r, 1, 0); });
    errno = saved;
    return ok;
}

}  // namespace qvj::platform
