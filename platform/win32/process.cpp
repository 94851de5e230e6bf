/*
 * Answers questions about the current process and passes through its last-error value, debug
 * output and environment variables, each function standing alone and sharing no state in this
 * code.
 */
#include <windows.h>
#include <tlhelp32.h>

#include <vector>

#include "platform.h"

namespace qvj::platform {

// Windows has no fork, so the handlers are dropped.
void registerForkHandlers(void (*)(), void (*)(), void (*)()) {}

uint32_t processId() { return GetCurrentProcessId(); }

uint32_t threadId() { return GetCurrentThreadId(); }

long threadCount() {
    // The snapshot covers the threads of the whole system whatever process id is passed, hence the
    // owner check in the loop.
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    const DWORD self = GetCurrentProcessId();
    long count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == self) ++count;
    CloseHandle(snapshot);
    // The calling thread is itself counted, so zero can only mean the walk failed.
    return count > 0 ? count : -1;
}

uint32_t lastSystemError() { return GetLastError(); }

void setLastSystemError(uint32_t value) { SetLastError(value); }

bool standardErrorIsTerminal() {
    DWORD mode = 0;
    const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

void debugOutput(const char* text) {
    // Logging must not disturb an error code the caller has yet to read.
    const DWORD saved = GetLastError();
    if (text != nullptr) OutputDebugStringA(text);
    SetLastError(saved);
}

std::optional<NativeString> environment(const char* name) {
    const std::wstring wide = toNative(name);
    const DWORD needed = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
    if (needed == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::wstring();
    }
    std::vector<wchar_t> buffer(needed);
    // The first call counted the NUL and this one doesn't: for "abc", needed is 4 and n is 3. If n
    // reaches needed, the variable grew in between and the buffer holds no usable value.
    const DWORD n = GetEnvironmentVariableW(wide.c_str(), buffer.data(), needed);
    if (n >= needed) return std::nullopt;
    return std::wstring(buffer.data(), n);
}

void setEnvironment(const char* name, const char* value) {
    const std::wstring wide = toNative(name);
    // Null removes the variable, while an empty text is passed on as a value.
    if (value == nullptr) SetEnvironmentVariableW(wide.c_str(), nullptr);
    else SetEnvironmentVariableW(wide.c_str(), toNative(value).c_str());
}

}  // namespace qvj::platform
