#include "peer_link.h"

#include <windows.h>

#include <atomic>
#include <cstdio>

#include "process_text.h"

namespace qvj::platform {
namespace {

constexpr uint32_t kMagic = 0x4B4E4C50;  // "PLNK"
constexpr size_t kDataOffset = 4096;     // the link's own page, then the caller's memory
constexpr const wchar_t* kMemoryArgument = L"--peer-memory=";

constexpr uint32_t kSet = 1;   // the signal is set
constexpr uint32_t kGone = 2;  // the other side is gone: every wait ends

struct SignalWord {
    uint32_t state;
    uint32_t waiters;
};

// Read by a process of the other bitness: fixed-width fields only. Handle
// values are those of the started process (duplicated into it).
struct Header {
    uint32_t magic;
    uint32_t signals;
    uint64_t startingProcess;  // SYNCHRONIZE
    uint64_t letGo;            // manual-reset event: the starting side let go
    uint64_t events[PeerLink::kMaxSignals];
    SignalWord words[PeerLink::kMaxSignals];
};
static_assert(sizeof(Header) <= kDataOffset);

HANDLE handleOf(uint64_t value) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)); }

}  // namespace

struct PeerLink::State {
    HANDLE mapping = nullptr;
    std::byte* base = nullptr;
    size_t mapped = 0;
    bool starting = false;
    HANDLE events[kMaxSignals] = {};  // this process's handles
    HANDLE peerProcess = nullptr;     // starting side: the child; started side: the starting process
    HANDLE letGo = nullptr;
    DWORD childId = 0;
    std::wstring name;  // of the mapping, for the child's command line
    std::atomic<bool> gone{false};

    Header* header() const { return reinterpret_cast<Header*>(base); }

    void markGone() {
        gone.store(true);
        for (uint32_t i = 0; i < header()->signals && i < kMaxSignals; ++i)
            std::atomic_ref<uint32_t>(header()->words[i].state).fetch_or(kGone);
    }

    ~State() {
        if (base != nullptr) UnmapViewOfFile(base);
        if (mapping != nullptr) CloseHandle(mapping);
        for (HANDLE e : events)
            if (e != nullptr) CloseHandle(e);
        if (peerProcess != nullptr) CloseHandle(peerProcess);
        if (letGo != nullptr) CloseHandle(letGo);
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
    s.starting = true;
    s.mapped = kDataOffset + bytes;
    // A name only the child is told; one that exists already is somebody
    // else's and never used.
    static std::atomic<uint32_t> counter{0};
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    wchar_t name[96];
    std::swprintf(name, 96, L"Local\\QVJ2534.PeerLink.%lu.%lu.%llx", GetCurrentProcessId(),
                  static_cast<unsigned long>(counter.fetch_add(1)), static_cast<unsigned long long>(now.QuadPart));
    s.mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, DWORD(uint64_t(s.mapped) >> 32),
                                   DWORD(s.mapped), name);
    if (s.mapping == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) {
        error = "shared memory of " + std::to_string(s.mapped) + " bytes: " + systemMessage(GetLastError());
        return false;
    }
    s.base = static_cast<std::byte*>(MapViewOfFile(s.mapping, FILE_MAP_ALL_ACCESS, 0, 0, s.mapped));
    if (s.base == nullptr) {
        error = "MapViewOfFile: " + systemMessage(GetLastError());
        return false;
    }
    s.header()->magic = kMagic;
    s.header()->signals = signals;
    for (uint32_t i = 0; i < signals; ++i) {
        if ((s.events[i] = CreateEventW(nullptr, FALSE, FALSE, nullptr)) == nullptr) {
            error = "CreateEvent: " + systemMessage(GetLastError());
            return false;
        }
    }
    if ((s.letGo = CreateEventW(nullptr, TRUE, FALSE, nullptr)) == nullptr) {
        error = "CreateEvent: " + systemMessage(GetLastError());
        return false;
    }
    s.name = name;
    return true;
}

bool PeerLink::launch(const NativeString& program, std::string& error) {
    State& s = *state_;
    const uint32_t signals = s.header()->signals;

    std::wstring commandLine = quotedArgument(program) + L" " + kMemoryArgument + s.name;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // Nothing inherited: what the child needs is duplicated into it before it runs.
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED | CREATE_NO_WINDOW,
                        nullptr, nullptr, &startup, &process)) {
        error = "cannot start " + toUtf8(program).value_or("?") + ": " + systemMessage(GetLastError());
        return false;
    }
    s.peerProcess = process.hProcess;
    s.childId = process.dwProcessId;
    const auto give = [&](HANDLE h, DWORD access, DWORD options, uint64_t& into) {
        HANDLE theirs = nullptr;
        if (!DuplicateHandle(GetCurrentProcess(), h, process.hProcess, &theirs, access, FALSE, options)) return false;
        into = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(theirs));
        return true;
    };
    bool given = give(GetCurrentProcess(), SYNCHRONIZE, 0, s.header()->startingProcess) &&
                 give(s.letGo, 0, DUPLICATE_SAME_ACCESS, s.header()->letGo);
    for (uint32_t i = 0; given && i < signals; ++i)
        given = give(s.events[i], 0, DUPLICATE_SAME_ACCESS, s.header()->events[i]);
    if (!given) {
        error = "DuplicateHandle: " + systemMessage(GetLastError());
        TerminateProcess(process.hProcess, 1);
        CloseHandle(process.hThread);
        return false;
    }
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    return true;
}

bool PeerLink::attach(const std::vector<NativeString>& arguments, std::string& error) {
    State& s = *state_;
    NativeString name;
    const std::wstring prefix = kMemoryArgument;
    for (const NativeString& a : arguments)
        if (a.rfind(prefix, 0) == 0) name = a.substr(prefix.size());
    if (name.empty() || (s.mapping = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, name.c_str())) == nullptr) {
        error = "this program is started by the program it serves, not by hand";
        return false;
    }
    s.base = static_cast<std::byte*>(MapViewOfFile(s.mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    MEMORY_BASIC_INFORMATION region{};
    if (s.base == nullptr || VirtualQuery(s.base, &region, sizeof region) == 0) {
        error = "MapViewOfFile: " + systemMessage(GetLastError());
        return false;
    }
    s.mapped = region.RegionSize;
    if (s.header()->magic != kMagic || s.header()->signals > kMaxSignals) {
        error = "the shared memory handed over is not a link";
        return false;
    }
    s.peerProcess = handleOf(s.header()->startingProcess);
    s.letGo = handleOf(s.header()->letGo);
    for (uint32_t i = 0; i < s.header()->signals; ++i) s.events[i] = handleOf(s.header()->events[i]);
    return true;
}

std::byte* PeerLink::memory() const { return state_->base == nullptr ? nullptr : state_->base + kDataOffset; }

size_t PeerLink::size() const { return state_->mapped > kDataOffset ? state_->mapped - kDataOffset : 0; }

void PeerLink::post(uint32_t signal) {
    SignalWord& w = state_->header()->words[signal];
    std::atomic_ref<uint32_t>(w.state).fetch_or(kSet);
    // An event set needs the system (under Wine a round trip to its server):
    // only for a waiter that is asleep.
    if (std::atomic_ref<uint32_t>(w.waiters).load() != 0) SetEvent(state_->events[signal]);
}

bool PeerLink::take(uint32_t signal) {
    std::atomic_ref<uint32_t> state(state_->header()->words[signal].state);
    uint32_t v = state.load();
    while (v & kSet)
        if (state.compare_exchange_weak(v, v & ~kSet)) return true;
    return false;
}

PeerLink::Wait PeerLink::wait(uint32_t signal, uint32_t timeoutMs) {
    State& s = *state_;
    SignalWord& w = s.header()->words[signal];
    std::atomic_ref<uint32_t> state(w.state);
    std::atomic_ref<uint32_t> waiters(w.waiters);
    const HANDLE objects[3] = {s.events[signal], s.peerProcess, s.letGo};
    const DWORD count = s.starting ? 2 : 3;
    // Only the start-up wait has a time-out; it ends on the tick (15.6 ms on
    // Windows unless raised, whole milliseconds), which is plenty for it.
    // Every other wait ends on the peer's event or its end, not on a timer.
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;) {
        uint32_t v = state.load();
        if (v & kSet) {
            if (state.compare_exchange_weak(v, v & ~kSet)) return Wait::Signalled;
            continue;
        }
        if ((v & kGone) || s.gone.load()) return Wait::PeerGone;
        DWORD ms = INFINITE;
        if (timeoutMs != kForever) {
            const ULONGLONG t = GetTickCount64();
            if (t >= deadline) return Wait::TimedOut;
            ms = DWORD(deadline - t);
        }
        // The poster looks at the waiters after setting the word, and this
        // side looks at the word after counting itself: no wake is lost. A
        // left-over event only wakes the next wait for one more look.
        waiters.fetch_add(1);
        DWORD r = WAIT_OBJECT_0;
        if ((state.load() & (kSet | kGone)) == 0) r = WaitForMultipleObjects(count, objects, FALSE, ms);
        waiters.fetch_sub(1);
        if (r == WAIT_OBJECT_0 + 1 || r == WAIT_OBJECT_0 + 2) {
            s.markGone();
            return Wait::PeerGone;
        }
        if (r == WAIT_FAILED) {
            s.markGone();
            return Wait::PeerGone;
        }
    }
}

bool PeerLink::peerGone() const {
    State& s = *state_;
    if (s.gone.load()) return true;
    if (s.peerProcess != nullptr && WaitForSingleObject(s.peerProcess, 0) == WAIT_OBJECT_0) return true;
    return !s.starting && s.letGo != nullptr && WaitForSingleObject(s.letGo, 0) == WAIT_OBJECT_0;
}

void PeerLink::waitUntilPeerGone() {
    State& s = *state_;
    const HANDLE objects[2] = {s.peerProcess, s.letGo};
    (void)WaitForMultipleObjects(2, objects, FALSE, INFINITE);
    s.markGone();
}

uint32_t PeerLink::peerProcessId() const { return state_->childId; }

std::string PeerLink::peerEnd() const {
    DWORD code = 0;
    if (state_->peerProcess == nullptr || !GetExitCodeProcess(state_->peerProcess, &code)) return "ended";
    if (code == STILL_ACTIVE) return "still running";
    char text[32];
    std::snprintf(text, sizeof text, code > 0xFFFF ? "exit code 0x%lX" : "exit code %lu", static_cast<unsigned long>(code));
    return text;
}

double PeerLink::peerCpuSeconds() const {
    FILETIME created, exited, kernel, user;
    if (state_->peerProcess == nullptr || !GetProcessTimes(state_->peerProcess, &created, &exited, &kernel, &user))
        return -1;
    const auto seconds = [](const FILETIME& t) {
        return double((uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7;
    };
    return seconds(kernel) + seconds(user);
}

void PeerLink::close(uint32_t waitMs) {
    State& s = *state_;
    if (!s.starting || s.peerProcess == nullptr) return;
    SetEvent(s.letGo);
    (void)WaitForSingleObject(s.peerProcess, waitMs);
}

}  // namespace qvj::platform
