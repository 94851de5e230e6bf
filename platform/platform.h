// The one interface between the system and the operating system. Everything
// outside platform/ is portable C++ and reaches Windows or POSIX only here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qvj::platform {

// ---------------------------------------------------------------- text

#if defined(_WIN32)
using NativeChar = wchar_t;  // UTF-16
#else
using NativeChar = char;  // bytes, UTF-8 by convention
#endif
using NativeString = std::basic_string<NativeChar>;

NativeString toNative(std::string_view utf8);
// UTF-8 form of a native text; nullopt when the text is not valid UTF-16.
std::optional<std::string> toUtf8(const NativeString& text);

// ---------------------------------------------------------------- settings store

// Registry value types as Windows numbers them.
inline constexpr uint32_t kTypeString = 1;  // REG_SZ
inline constexpr uint32_t kTypeDword = 4;   // REG_DWORD

enum class StoreResult { Ok, Missing, MoreData, Error };

// One key below HKEY_CURRENT_USER, always seen through the 64-bit view so both
// builds of the core and the tool share it.
class SettingsKey {
public:
    SettingsKey() = default;
    SettingsKey(const SettingsKey&) = delete;
    SettingsKey& operator=(const SettingsKey&) = delete;
    SettingsKey(SettingsKey&& other) noexcept;
    SettingsKey& operator=(SettingsKey&& other) noexcept;
    ~SettingsKey();

    // `path` uses backslashes, e.g. "Software\\QUARVIS\\J2534".
    [[nodiscard]] static StoreResult openForQuery(std::string_view path, SettingsKey& out);
    [[nodiscard]] static StoreResult createForWrite(std::string_view path, SettingsKey& out);

    // Reads a value into `buffer`. `size` receives the stored length (also on
    // MoreData, where nothing useful is in the buffer).
    [[nodiscard]] StoreResult query(const char* name, void* buffer, uint32_t capacity,
                                    uint32_t& type, uint32_t& size) const;
    [[nodiscard]] StoreResult setValue(const char* name, uint32_t type, const void* data,
                                       uint32_t size);
    [[nodiscard]] StoreResult deleteValue(const char* name);

    void close();

private:
#if defined(_WIN32)
    void* key_ = nullptr;
#else
    std::string dir_;
    bool open_ = false;
    bool writable_ = false;
#endif
};

// Removes a key and everything below it (tests and tools only).
[[nodiscard]] StoreResult deleteSettingsTree(std::string_view path);

// ---------------------------------------------------------------- named system mutexes

// A claim on a system-wide name that exists while the handle lives. Taking it
// never waits: a name already held by someone, in this process or another,
// gives AlreadyHeld.
//
// POSIX: the name is a lock file. Opening it is the only part that touches the
// file system, so it is a step of its own (`prepare`) that a caller runs before
// taking its own locks; nothing there can block: the file is opened
// non-blocking, without following a link, and anything but a regular file is
// refused. Windows: a named mutex; `prepare` only remembers the name.
class SystemClaim {
public:
    enum class Result {
        Claimed,
        AlreadyHeld,
        Failed,
        NotAFile,      // a FIFO, socket, folder, link or device where the lock file belongs
        UnsafeFolder,  // the lock folder is not the user's own, or others may write into it
    };

    SystemClaim() = default;
    SystemClaim(const SystemClaim&) = delete;
    SystemClaim& operator=(const SystemClaim&) = delete;
    SystemClaim(SystemClaim&& other) noexcept;
    SystemClaim& operator=(SystemClaim&& other) noexcept;
    ~SystemClaim();

    // `name` is the Windows form, e.g. "Global\\QUARVIS.QVJ2534.Device.<uid>".
    // Claimed here means prepared: ready for `take`.
    [[nodiscard]] static Result prepare(std::string_view name, SystemClaim& out);
    // Takes a prepared name without waiting: Claimed, AlreadyHeld or Failed.
    [[nodiscard]] Result take();
    // Both steps at once.
    [[nodiscard]] static Result claim(std::string_view name, SystemClaim& out);
    bool held() const;
    // Drops the handle without touching what it stands for (POSIX: closes the
    // descriptor, so a lock shared with another process stays theirs).
    void forget();

private:
#if defined(_WIN32)
    void* handle_ = nullptr;
    NativeString pending_;
#else
    int fd_ = -1;
    bool taken_ = false;
#endif
};

// A system-wide mutex taken with a bounded wait and released when the object goes.
class SystemLock {
public:
    SystemLock() = default;
    SystemLock(const SystemLock&) = delete;
    SystemLock& operator=(const SystemLock&) = delete;
    ~SystemLock();

    // True when acquired (signalled or abandoned) within `timeoutMs`.
    [[nodiscard]] bool acquire(std::string_view name, uint32_t timeoutMs);
    bool held() const;

private:
#if defined(_WIN32)
    void* handle_ = nullptr;
    bool owned_ = false;
#else
    int fd_ = -1;
#endif
};

// The current user's identity text: the SID on Windows, "uid-<uid>" on POSIX.
std::optional<std::string> currentUserSidText();

// ---------------------------------------------------------------- modules

using ModuleHandle = void*;

// A counted reference on a loaded module, released when the object goes.
class Module {
public:
    Module() = default;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    Module(Module&& other) noexcept;
    Module& operator=(Module&& other) noexcept;
    ~Module();

    // Loads by full path (Windows: altered search path, so the module's own
    // folder is searched for its dependencies).
    [[nodiscard]] static bool load(const NativeString& path, Module& out);
    // The same, with the system's reason for a failure (dlerror / FormatMessage text).
    [[nodiscard]] static bool load(const NativeString& path, Module& out, std::string& reason);
    // The same for a library that is loaded and released many times but must
    // be set up only once per process: it stays mapped after its last release.
    // POSIX (RTLD_NODELETE): a later load registers no second set of exit-time
    // destructors. Windows (pinned): a library with a threads runtime of its
    // own does not take another thread-storage slot and handles each load.
    [[nodiscard]] static bool loadResident(const NativeString& path, Module& out);
    // Takes a reference on the module that contains `address`.
    [[nodiscard]] static bool pinContaining(const void* address, Module& out);

    void* symbol(const char* name) const;
    ModuleHandle handle() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    void release();
    // Gives the reference up without releasing it (for a thread that frees it on exit).
    ModuleHandle detach();

private:
    ModuleHandle handle_ = nullptr;
};

// The module containing `address`, without touching its reference count.
ModuleHandle moduleContaining(const void* address);
// Full file name of a module (nullptr: the process's executable). Empty on failure
// or when the name is 32768 units or longer.
NativeString modulePath(ModuleHandle module);
// ANSI file name of a module limited like the Windows call with a buffer of 260:
// empty when not found or 260 characters or longer.
std::string moduleFileNameAnsi(ModuleHandle module);
// Folder part of a path: everything up to and including the last separator;
// empty when there is none.
NativeString directoryOf(const NativeString& path);

// Keeps the module containing `address` loaded until the process ends.
bool keepModuleLoaded(const void* address);

// Releases a module reference and ends the calling thread.
[[noreturn]] void releaseModuleAndExitThread(ModuleHandle module);

// ---------------------------------------------------------------- process, threads, errors

uint32_t processId();
uint32_t threadId();
// Threads of this process right now; -1 when the system cannot tell.
long threadCount();
// The thread's system error value (GetLastError / errno).
uint32_t lastSystemError();
void setLastSystemError(uint32_t value);

// Handlers around fork(): `prepare` in the forking thread before it, `parent`
// and `child` after it, the child having only the forking thread (POSIX
// pthread_atfork). Windows has no fork and never calls them.
void registerForkHandlers(void (*prepare)(), void (*parent)(), void (*child)());

void debugOutput(const char* text);
// Whether standard error is an interactive terminal (a console on Windows).
bool standardErrorIsTerminal();

std::optional<NativeString> environment(const char* name);
void setEnvironment(const char* name, const char* value);  // nullptr removes

// ---------------------------------------------------------------- clocks

// Monotonic time in nanoseconds (the high-resolution performance counter).
uint64_t monotonicNs();
// Milliseconds of the system tick count, wrapping at 32 bits.
uint32_t tickCountMs();
// System time in FILETIME units (100 ns since 1601-01-01 UTC).
uint64_t systemTimeFiletime();
int64_t performanceCounter();
int64_t performanceFrequency();

// ---------------------------------------------------------------- waits at the bus's pace

// Held by a thread for as long as it waits at the pace of a CAN bus.
// Windows: every holder raises the system timer resolution to 1 ms
// (timeBeginPeriod, counted by the system, so the first holder raises it and
// the last one gives it back); without it a wait of one millisecond lasts up
// to a whole 15.6 ms tick. A process that ends with holders left gets the
// default back from the system. POSIX: the holder's timed waits get a timer
// slack of 1 us instead of the default 50 us.
class PreciseWaits {
public:
    PreciseWaits();
    ~PreciseWaits();
    PreciseWaits(const PreciseWaits&) = delete;
    PreciseWaits& operator=(const PreciseWaits&) = delete;

private:
    unsigned long previousSlack_ = 0;
};

// A timed wait ends up to about one granularity late (holding PreciseWaits):
// tens of microseconds on Linux, 1 ms on Windows, which also counts waits in
// whole milliseconds.
int64_t sleepGranularityNs();

// Keeps the processor until the monotonic clock reaches `deadlineNs`, which
// must be near (within a few granularities). A spin, not a yield: under load a
// yield can hand the processor to another process for a whole time slice
// (milliseconds on both systems), far longer than the deadline is away.
void pauseUntil(uint64_t deadlineNs);

// ---------------------------------------------------------------- caller memory

// Copies from or to memory the caller handed in; false instead of a crash when
// the range is not readable or writable.
[[nodiscard]] bool guardedRead(void* destination, const void* source, size_t size);
[[nodiscard]] bool guardedWrite(void* destination, const void* source, size_t size);

}  // namespace qvj::platform

namespace qvj::platform {

// Reads a NUL-terminated text of at most `maxLength` characters from caller
// memory. False when a byte before the end is not readable; a longer text is cut.
[[nodiscard]] bool guardedReadText(const char* source, size_t maxLength, std::string& out);

}  // namespace qvj::platform
