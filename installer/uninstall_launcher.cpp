// Uninstall.exe: runs the uninstaller (x64\QVJ2534Uninstall.exe, NSIS's) and
// waits for it, so that whoever started Uninstall.exe gets the uninstall's own
// exit code: 0 done, 3 files in use and nothing removed, 1 cancelled, 2
// failed. NSIS's uninstaller, started directly, hands its work to a copy of
// itself and returns 0 at once.
//
// The uninstaller runs from a copy in the temporary folder, in place for the
// installation folder (its "_?=" switch), so nothing of it is in the folder it
// removes. This program stays there while it waits, and a running program can
// be moved but not deleted: the uninstaller moves it to the temporary folder
// (qvj2534.nsi, MoveAwayRunningLauncher). An NSIS program could not wait in
// its place, as it keeps its own file open without letting it be moved.
// clang-format off
#include <windows.h>
// clang-format on

#include <string>

namespace {

constexpr int kExitFailed = 2;
constexpr const wchar_t* kUninstaller = L"x64\\QVJ2534Uninstall.exe";

// The command line after the program name.
std::wstring argumentsTail() {
    const wchar_t* p = GetCommandLineW();
    if (*p == L'"') {
        ++p;
        while (*p != L'\0' && *p != L'"') ++p;
        if (*p == L'"') ++p;
    } else {
        while (*p != L'\0' && *p != L' ' && *p != L'\t') ++p;
    }
    while (*p == L' ' || *p == L'\t') ++p;
    return p;
}

std::wstring ownFolder() {
    std::wstring path(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0 || length >= path.size()) return {};
    path.resize(length);
    return path.substr(0, path.find_last_of(L'\\'));
}

bool silentRequested(const std::wstring& tail) {
    return tail == L"/S" || tail.rfind(L"/S ", 0) == 0 || tail.find(L" /S ") != std::wstring::npos ||
           (tail.size() >= 3 && tail.compare(tail.size() - 3, 3, L" /S") == 0);
}

int fail(const std::wstring& text, bool silent) {
    if (!silent) MessageBoxW(nullptr, text.c_str(), L"QUARVIS J2534", MB_OK | MB_ICONSTOP);
    return kExitFailed;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    const std::wstring tail = argumentsTail();
    const bool silent = silentRequested(tail);
    const std::wstring folder = ownFolder();
    wchar_t temp[MAX_PATH + 1] = {};
    wchar_t name[MAX_PATH + 1] = {};
    if (folder.empty() || GetTempPathW(MAX_PATH + 1, temp) == 0 || GetTempFileNameW(temp, L"qvu", 0, name) == 0)
        return fail(L"Cannot prepare the uninstall in the temporary folder.", silent);
    DeleteFileW(name);  // its name, with the extension a program needs
    const std::wstring program = std::wstring(name) + L".exe";
    const std::wstring uninstaller = folder + L"\\" + kUninstaller;
    // Never over a file someone else put there first: it would run with this program's rights.
    if (!CopyFileW(uninstaller.c_str(), program.c_str(), TRUE))
        return fail(L"Cannot run " + uninstaller + L".", silent);

    // "_?=" takes the rest of the command line, unquoted.
    std::wstring command = L"\"" + program + L"\" " + tail + (tail.empty() ? L"" : L" ") + L"_?=" + folder;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        DeleteFileW(program.c_str());
        return fail(L"Cannot start " + program + L".", silent);
    }
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = kExitFailed;
    if (!GetExitCodeProcess(process.hProcess, &code)) code = kExitFailed;
    CloseHandle(process.hProcess);
    DeleteFileW(program.c_str());
    return static_cast<int>(code);
}
