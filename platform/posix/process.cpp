/*
 * Thin wrappers over the process, its threads, errno, standard error and the environment. They
 * keep no state of their own; the error functions work on the calling thread's errno, which
 * debugOutput preserves so that logging does not disturb it.
 */
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <system_error>

#include "platform.h"

namespace qvj::platform {

uint32_t processId() { return static_cast<uint32_t>(::getpid()); }

uint32_t threadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

long threadCount() {
    std::error_code ec;
    const auto tasks = std::filesystem::directory_iterator("/proc/self/task", ec);
    // Each thread has one entry in this folder, and the iterator leaves out "." and "..", so the
    // distance is the thread count.
    return ec ? -1 : static_cast<long>(std::distance(tasks, std::filesystem::directory_iterator()));
}

uint32_t lastSystemError() { return static_cast<uint32_t>(errno); }

void setLastSystemError(uint32_t value) { errno = static_cast<int>(value); }

void registerForkHandlers(void (*prepare)(), void (*parent)(), void (*child)()) {
    (void)::pthread_atfork(prepare, parent, child);
}

bool standardErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

void debugOutput(const char* text) {
    if (text == nullptr) return;
    const int saved = errno;
    size_t left = std::strlen(text);
    // A write may take only part of the text, so the loop goes on from there; on an error the rest
    // is dropped.
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, text, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text += n;
        left -= static_cast<size_t>(n);
    }
    errno = saved;
}

// Tells an unset variable (nullopt) from one set to an empty string, and returns a copy that later
// changes to the environment cannot touch.
std::optional<NativeString> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return NativeString(value);
}

void setEnvironment(const char* name, const char* value) {
    if (value == nullptr) ::unsetenv(name);
    else ::setenv(name, value, 1);
}

}  // namespace qvj::platform
