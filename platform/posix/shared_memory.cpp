#include "shared_memory.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace qvj::platform {
namespace {

// The robust mutex sits before the caller's bytes, on a line of its own.
constexpr std::size_t kLockArea = 128;
static_assert(sizeof(pthread_mutex_t) <= kLockArea);
// Byte-range locks (open file description locks: per open, not per process or
// thread, dropped by the kernel when the process ends): byte 0 guards setup,
// bytes 1.. mark the processes present. They never touch the bytes themselves.
constexpr off_t kSetupByte = 0;
constexpr off_t kFirstPresenceByte = 1;

std::string reason(int error) { return std::strerror(error); }

bool rangeLock(int fd, short type, off_t start, off_t length, bool wait) {
    struct flock l {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = start;
    l.l_len = length;
    for (;;) {
        if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &l) == 0) return true;
        if (errno != EINTR) return false;
    }
}

// Whether another open of the object holds any lock on the range.
bool lockedByOthers(int fd, off_t start, off_t length) {
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    l.l_start = start;
    l.l_len = length;
    if (::fcntl(fd, F_OFD_GETLK, &l) != 0) return true;  // unknown: assume someone is there
    return l.l_type != F_UNLCK;
}

// Whether `name` still names the object open as `fd`: the last process to
// leave may have removed it while this one waited for the setup guard.
bool stillNamed(int fd, const std::string& name) {
    const int other = ::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (other < 0) return false;
    struct stat a {}, b {};
    const bool same = ::fstat(fd, &a) == 0 && ::fstat(other, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    ::close(other);
    return same;
}

pthread_mutex_t* mutexAt(std::byte* base) { return reinterpret_cast<pthread_mutex_t*>(base); }

// ThreadSanitizer's pthread_mutex_timedlock records the lock only when it
// answers 0; after EOWNERDEAD the caller holds it all the same.
void heldAfterOwnerDied([[maybe_unused]] pthread_mutex_t* m) {
#if defined(__SANITIZE_THREAD__)
    __tsan_mutex_pre_lock(m, __tsan_mutex_try_lock);
    __tsan_mutex_post_lock(m, __tsan_mutex_try_lock, 0);
#endif
}

bool initialiseMutex(pthread_mutex_t* m, bool robustShared = true) {
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0) return false;
    const bool ok = (!robustShared || (pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
                                       pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0)) &&
                    pthread_mutex_init(m, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    return ok;
}

// The bytes of the mutex that say what kind it is (robust, shared between
// processes): they never change while it is used, and a stray write over them
// sends the C library's lock and unlock down paths that may follow pointers
// made of the stray bytes. Found as the bytes in which such a mutex differs
// from a plain one, so no layout of the C library is assumed. The bytes that
// do change (owner, state, the robust list) are the library's to check.
struct LockKind {
    unsigned char expected[sizeof(pthread_mutex_t)] = {};
    bool decides[sizeof(pthread_mutex_t)] = {};
    bool known = false;
};

const LockKind& lockKind() {
    static const LockKind kind = [] {
        LockKind k;
        pthread_mutex_t robust, plain;
        std::memset(&robust, 0, sizeof robust);
        std::memset(&plain, 0, sizeof plain);
        if (!initialiseMutex(&robust) || !initialiseMutex(&plain, false)) return k;
        const auto* r = reinterpret_cast<const unsigned char*>(&robust);
        const auto* p = reinterpret_cast<const unsigned char*>(&plain);
        // The whole aligned word of each differing byte: the kind is a word
        // whose other bytes say more of it (priority, elision).
        constexpr std::size_t kWord = sizeof(int);
        for (std::size_t i = 0; i < sizeof robust; ++i) {
            k.expected[i] = r[i];
            if (r[i] == p[i]) continue;
            for (std::size_t j = i - i % kWord; j < i - i % kWord + kWord && j < sizeof robust; ++j) k.decides[j] = true;
            k.known = true;
        }
        pthread_mutex_destroy(&robust);
        pthread_mutex_destroy(&plain);
        return k;
    }();
    return kind;
}

// ---- Cut short under a call: the SIGBUS guard
//
// A segment cut short (ftruncate by anyone with access) makes every access past
// its new end fault with SIGBUS. Each call checks the size first; the guard
// covers an access between that check and the call's end: it puts zeroed
// private pages where the segment was mapped, so the access and the rest of
// the step go on, harmlessly, on memory no other process sees, and the segment
// counts as damaged from then on. Faults outside our mappings go to whatever
// handled SIGBUS before.
constexpr int kGuardSlots = 8;
struct GuardSlot {
    std::atomic<uintptr_t> base{0};
    std::atomic<std::size_t> length{0};
    std::atomic<bool> replaced{false};
};
GuardSlot guardSlots[kGuardSlots];
struct sigaction previousBusAction {};
std::once_flag guardInstalled;

void onBusError(int signal, siginfo_t* info, void* context) {
    const auto at = reinterpret_cast<uintptr_t>(info->si_addr);
    for (GuardSlot& slot : guardSlots) {
        const uintptr_t base = slot.base.load(std::memory_order_acquire);
        const std::size_t length = slot.length.load(std::memory_order_acquire);
        if (base == 0 || at < base || at - base >= length) continue;
        // The system call itself: nothing of the C library or a sanitizer runs
        // inside the handler.
#if defined(SYS_mmap2)
        constexpr long kMmap = SYS_mmap2;  // 32-bit: SYS_mmap takes its arguments in memory
#else
        constexpr long kMmap = SYS_mmap;
#endif
        const long r = ::syscall(kMmap, base, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                                 -1, 0);
        if (r == static_cast<long>(base)) {
            slot.replaced.store(true, std::memory_order_release);
            return;  // the access runs again, on the zeroed pages
        }
        break;
    }
    if (previousBusAction.sa_flags & SA_SIGINFO) {
        if (previousBusAction.sa_sigaction != nullptr) return previousBusAction.sa_sigaction(signal, info, context);
    } else if (previousBusAction.sa_handler != SIG_IGN && previousBusAction.sa_handler != SIG_DFL &&
               previousBusAction.sa_handler != nullptr) {
        return previousBusAction.sa_handler(signal);
    }
    // As if nobody had handled it: the access faults again and ends the process.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigaction(SIGBUS, &fallback, nullptr);
}

int guardMapping(std::byte* base, std::size_t length) {
    std::call_once(guardInstalled, [] {
        struct sigaction action {};
        action.sa_sigaction = onBusError;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, &previousBusAction);
    });
    for (int i = 0; i < kGuardSlots; ++i) {
        uintptr_t none = 0;
        if (guardSlots[i].base.load() != 0) continue;
        guardSlots[i].replaced.store(false);
        guardSlots[i].length.store(length);
        if (guardSlots[i].base.compare_exchange_strong(none, reinterpret_cast<uintptr_t>(base))) return i;
    }
    return -1;  // more segments at once than the guard keeps: the size checks alone
}

void unguardMapping(int slot) {
    if (slot < 0) return;
    guardSlots[slot].base.store(0);
    guardSlots[slot].length.store(0);
}

bool mappingReplaced(int slot) { return slot >= 0 && guardSlots[slot].replaced.load(std::memory_order_acquire); }

}  // namespace

bool SharedSegment::namesOutliveProcesses() { return true; }

bool SharedSegment::openedHere() const { return static_cast<uint32_t>(::getpid()) == openerPid_; }

SharedSegment::~SharedSegment() { close(); }

void SharedSegment::close() {
    unguardMapping(guardSlot_);
    guardSlot_ = -1;
    if (base_ != nullptr) ::munmap(base_, mapped_);
    if (fd_ >= 0) ::close(fd_);  // drops every range lock of this open
    base_ = data_ = nullptr;
    mapped_ = size_ = 0;
    fd_ = -1;
    inSetup_ = false;
}

bool SharedSegment::open(std::string_view name, std::size_t size, bool& fresh, std::string& error) {
    close();
    const std::string objectName = "/qvsim-" + std::to_string(::geteuid()) + "-" + std::string(name);
    systemName_ = "/dev/shm" + objectName;
    openerPid_ = static_cast<uint32_t>(::getpid());
    // A name removed between our two calls is tried again; a loop that never
    // settles means something else keeps removing it.
    for (int attempt = 0; attempt < 100; ++attempt) {
        bool created = true;
        int fd = ::shm_open(objectName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) {
            created = false;
            fd = ::shm_open(objectName.c_str(), O_RDWR | O_CLOEXEC, 0);
            if (fd < 0 && errno == ENOENT) continue;
        }
        if (fd < 0) {
            error = systemName_ + ": " + reason(errno);
            return false;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            error = systemName_ + ": " + reason(errno);
            ::close(fd);
            return false;
        }
        if (st.st_uid != ::geteuid()) {
            error = systemName_ + " belongs to uid " + std::to_string(st.st_uid) + ", not to this user";
            ::close(fd);
            return false;
        }
        if (created) {
            (void)::fchmod(fd, 0600);  // whatever the umask left
        } else if ((st.st_mode & 0777) != 0600) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 0777));
            error = systemName_ + " has mode " + mode + ", not 0600: others could read or change it";
            ::close(fd);
            return false;
        }
        if (!rangeLock(fd, F_WRLCK, kSetupByte, 1, true)) {
            error = systemName_ + ": cannot take its setup lock: " + reason(errno);
            ::close(fd);
            return false;
        }
        if (!stillNamed(fd, objectName) || ::fstat(fd, &st) != 0) {
            ::close(fd);
            continue;
        }
        const std::size_t total = kLockArea + size;
        // Whoever marked presence sized it first: one present with a segment
        // cut short meets damage, which is refused below, not laid out anew
        // under the feet of those present.
        fresh = !lockedByOthers(fd, kFirstPresenceByte, static_cast<off_t>(kMaxPresence));
        if (fresh) {
            // Nobody is present: whatever is there was left by processes now gone.
            if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, static_cast<off_t>(total)) != 0) {
                error = systemName_ + ": cannot size it to " + std::to_string(total) + " bytes: " + reason(errno);
                ::close(fd);
                return false;
            }
        } else if (static_cast<std::size_t>(st.st_size) < kLockArea) {
            error = systemName_ + " is " + std::to_string(st.st_size) + " bytes, too short for a bench";
            ::close(fd);
            return false;
        }
        const std::size_t mapped = fresh ? total : static_cast<std::size_t>(st.st_size);
        void* at = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (at == MAP_FAILED) {
            error = systemName_ + ": cannot map it: " + reason(errno);
            ::close(fd);
            return false;
        }
        fd_ = fd;
        base_ = static_cast<std::byte*>(at);
        mapped_ = mapped;
        data_ = base_ + kLockArea;
        size_ = mapped - kLockArea;
        inSetup_ = true;
        abandoned_ = false;
        damage_.clear();
        guardSlot_ = guardMapping(base_, mapped_);
        if (fresh && !initialiseMutex(mutexAt(base_))) {
            error = systemName_ + ": cannot set up its lock";
            close();
            return false;
        }
        return true;
    }
    error = systemName_ + ": removed and created again by others while opening it";
    return false;
}

void SharedSegment::endSetup() {
    if (fd_ < 0 || !inSetup_) return;
    (void)rangeLock(fd_, F_UNLCK, kSetupByte, 1, false);
    inSetup_ = false;
}

std::string SharedSegment::damage() const {
    // Checked first: what was read after the pages went (a lock of zeros) says nothing.
    if (mappingReplaced(guardSlot_)) return systemName_ + ": cut short while in use (its pages vanished under a call)";
    return damage_;
}

bool SharedSegment::sizeIntact() {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return true;  // unknown: the guard still covers it
    if (static_cast<std::size_t>(st.st_size) >= mapped_) return true;
    damage_ = systemName_ + ": cut short to " + std::to_string(st.st_size) + " bytes of " + std::to_string(mapped_);
    return false;
}

bool SharedSegment::lockIntact() {
    const LockKind& kind = lockKind();
    if (!kind.known) return true;
    const auto* bytes = reinterpret_cast<const unsigned char*>(base_);
    for (std::size_t i = 0; i < sizeof(pthread_mutex_t); ++i) {
        if (kind.decides[i] && bytes[i] != kind.expected[i]) {
            damage_ = systemName_ + ": its lock was overwritten (byte " + std::to_string(i) + ")";
            return false;
        }
    }
    return true;
}

SharedSegment::Lock SharedSegment::lock(uint32_t timeoutMs) {
    if (base_ == nullptr) return Lock::Failed;
    if (!damage().empty() || !sizeIntact() || !lockIntact()) {
        if (damage_.empty()) damage_ = damage();
        return Lock::Damaged;
    }
    // Waits in short slices. A waiter the unlocker woke and that is killed
    // before it takes the lock takes the wake-up with it when a third process
    // took the lock meanwhile (the kernel repairs only the case where nobody
    // holds it): the others would sleep on until their time-out. A slice ends
    // such a lost sleep, and costs nothing while wake-ups arrive.
    constexpr long kSliceNs = 10'000'000;
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        timespec slice{};
        ::clock_gettime(CLOCK_REALTIME, &slice);
        slice.tv_nsec += kSliceNs;
        if (slice.tv_nsec >= 1000000000L) {
            ++slice.tv_sec;
            slice.tv_nsec -= 1000000000L;
        }
        const int r = ::pthread_mutex_timedlock(mutexAt(base_), &slice);
        if (r == 0) return Lock::Taken;
        if (r == EOWNERDEAD) {
            heldAfterOwnerDied(mutexAt(base_));
            abandoned_ = true;
            return Lock::Abandoned;
        }
        if (r != ETIMEDOUT) return Lock::Failed;
        // Damage may come while waiting; the next wait would run on it.
        if (!damage().empty() || !sizeIntact() || !lockIntact()) {
            if (damage_.empty()) damage_ = damage();
            return Lock::Damaged;
        }
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const long long waitedMs =
            (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000LL;
        if (waitedMs >= static_cast<long long>(timeoutMs)) return Lock::Failed;
    }
}

void SharedSegment::unlock() {
    if (base_ == nullptr) return;
    // A lock overwritten while held is left as it is: unlocking it would run on
    // the stray bytes. The others find it damaged too.
    if (!damage().empty() || !lockIntact()) {
        if (damage_.empty()) damage_ = damage();
        abandoned_ = false;
        return;
    }
    // The caller has repaired what the dead holder left; the lock is usable again.
    if (abandoned_) (void)::pthread_mutex_consistent(mutexAt(base_));
    abandoned_ = false;
    (void)::pthread_mutex_unlock(mutexAt(base_));
}

bool SharedSegment::markPresent(uint32_t slot) {
    if (fd_ < 0 || slot >= kMaxPresence) return false;
    return rangeLock(fd_, F_WRLCK, kFirstPresenceByte + static_cast<off_t>(slot), 1, false);
}

void SharedSegment::clearPresent(uint32_t slot) {
    if (fd_ < 0 || slot >= kMaxPresence) return;
    (void)rangeLock(fd_, F_UNLCK, kFirstPresenceByte + static_cast<off_t>(slot), 1, false);
}

bool SharedSegment::present(uint32_t slot) const {
    if (fd_ < 0 || slot >= kMaxPresence) return false;
    return lockedByOthers(fd_, kFirstPresenceByte + static_cast<off_t>(slot), 1);
}

void SharedSegment::leave(uint32_t slot, bool keepMapped) {
    if (fd_ < 0 || !openedHere()) return;
    const std::string objectName = systemName_.substr(std::strlen("/dev/shm"));
    if (rangeLock(fd_, F_WRLCK, kSetupByte, 1, true)) {
        clearPresent(slot);
        if (!lockedByOthers(fd_, kFirstPresenceByte, static_cast<off_t>(kMaxPresence)) &&
            stillNamed(fd_, objectName))
            (void)::shm_unlink(objectName.c_str());
        (void)rangeLock(fd_, F_UNLCK, kSetupByte, 1, false);
    }
    if (keepMapped) {
        base_ = nullptr;  // left mapped for the rest of the process's life
        data_ = nullptr;
        ::close(fd_);
        fd_ = -1;
    } else {
        close();
    }
}

}  // namespace qvj::platform
