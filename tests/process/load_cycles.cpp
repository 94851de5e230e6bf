// Windows: loads and unloads a J2534 library COUNT times, with or without one
// export call in between, as applications do when they list providers; or,
// with "open", loads it once and opens and closes a port COUNT times (each
// binds and releases QVAPI). Each load must give back what it took: the
// thread-storage slots and handles in use afterwards may exceed those before
// by only what a library that stays loaded takes once.
// Usage: load_cycles LIBRARY COUNT none|call|open [CHANNEL_UID]. Prints what
// it saw; exit code 0 when within bounds, 1 when not, 2 when a load failed.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "j2534/j2534.h"

namespace {

// What a library that stays loaded may keep: its runtime's slot and a few
// handles (events of its locks, a duplicated thread handle).
constexpr DWORD kSlotsKeptOnce = 4;
constexpr ULONG_PTR kHandlesKeptOnce = 64;

// The lowest free thread-storage slot: it rises with every slot left taken.
DWORD lowestFreeSlot() {
    const DWORD slot = TlsAlloc();
    TlsFree(slot);
    return slot;
}

// Handle values are reused lowest first, so a fresh one shows how many stay taken.
ULONG_PTR nextHandleValue() {
    HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    CloseHandle(h);
    return reinterpret_cast<ULONG_PTR>(h) / 4;
}

}  // namespace

template <typename Fn>
Fn exportOf(HMODULE library, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

// Opens and closes the port COUNT times through a library loaded once.
int openCycles(HMODULE library, int count, const char* uid) {
    const auto open = exportOf<PTOPEN>(library, "PassThruOpen");
    const auto close = exportOf<PTCLOSE>(library, "PassThruClose");
    if (open == nullptr || close == nullptr) return 2;
    for (int i = 0; i < count; ++i) {
        uint32_t device = 0;
        if (open(uid, &device) != j2534::STATUS_NOERROR || close(device) != j2534::STATUS_NOERROR) {
            std::printf("open and close %d of %s failed\n", i + 1, uid);
            return 1;
        }
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 4) return 100;
    const int count = std::atoi(argv[2]);
    const bool call = std::strcmp(argv[3], "call") == 0;
    const DWORD slotsBefore = lowestFreeSlot();
    const ULONG_PTR handlesBefore = nextHandleValue();
    if (std::strcmp(argv[3], "open") == 0) {
        HMODULE library = LoadLibraryA(argv[1]);
        if (library == nullptr || argc != 5) return 2;
        if (int r = openCycles(library, count, argv[4]); r != 0) return r;
    }
    for (int i = 0; i < count && std::strcmp(argv[3], "open") != 0; ++i) {
        HMODULE library = LoadLibraryA(argv[1]);
        if (library == nullptr) {
            std::printf("load %d of %s failed: error %lu\n", i + 1, argv[1], GetLastError());
            return 2;
        }
        if (call) {
            const auto close = exportOf<PTCLOSE>(library, "PassThruClose");
            const auto lastError = exportOf<PTGETLASTERROR>(library, "PassThruGetLastError");
            char text[80] = {};
            if (close == nullptr || lastError == nullptr || close(1) == j2534::STATUS_NOERROR ||
                lastError(text) != j2534::STATUS_NOERROR) {
                std::printf("call %d of %s answered wrongly\n", i + 1, argv[1]);
                return 1;
            }
        }
        FreeLibrary(library);
    }
    const DWORD slotsAfter = lowestFreeSlot();
    const ULONG_PTR handlesAfter = nextHandleValue();
    std::printf("%s, %d cycles, %s: lowest free slot %lu -> %lu, handles %lu -> %lu\n", argv[1], count, argv[3],
                slotsBefore, slotsAfter, static_cast<unsigned long>(handlesBefore),
                static_cast<unsigned long>(handlesAfter));
    const bool bounded = slotsAfter <= slotsBefore + kSlotsKeptOnce && handlesAfter <= handlesBefore + kHandlesKeptOnce;
    return bounded ? 0 : 1;
}
