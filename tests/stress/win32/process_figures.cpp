#include "process_figures.h"

#include <windows.h>
// psapi after windows.h
#include <psapi.h>
#include <tlhelp32.h>

namespace qvj::stress {

ProcessFigures processFigures() {
    ProcessFigures f;
    PROCESS_MEMORY_COUNTERS memory{};
    if (GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory))
        f.rssKiB = static_cast<long>(memory.WorkingSetSize / 1024);
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot != INVALID_HANDLE_VALUE) {
        THREADENTRY32 entry{};
        entry.dwSize = sizeof entry;
        long count = 0;
        for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
            if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
        CloseHandle(snapshot);
        f.threads = count;
    }
    // Wine answers GetProcessHandleCount with 0. Handle values are given out
    // lowest free first, so a fresh one tells how many stay taken below it.
    DWORD handles = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &handles) && handles > 0) {
        f.descriptors = static_cast<long>(handles);
    } else if (const HANDLE probe = CreateEventW(nullptr, FALSE, FALSE, nullptr); probe != nullptr) {
        f.descriptors = static_cast<long>(reinterpret_cast<ULONG_PTR>(probe) / 4);
        CloseHandle(probe);
    }
    return f;
}

const char* descriptorWord() { return "handles"; }

}  // namespace qvj::stress
