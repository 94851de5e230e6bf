// Walks the setup's pages as a user does and asks for a picture of the
// welcome and the finish page:
//   installer_pages SETUP PREFIX [ARGUMENT...]
// starts SETUP with the arguments, and for each page writes PREFIX-<page>.ready
// into the folder named by QVJ_SCREENSHOT_DIR and waits for PREFIX-<page>.done
// (the screenshot script answers). Next is pressed through the dialog's own
// command, so the run installs for real. Exit 0 when the setup ended with 0.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

class Handle {
public:
    explicit Handle(HANDLE h = nullptr) : h_(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    }
    HANDLE get() const { return h_; }

private:
    HANDLE h_;
};

struct Pages {
    HWND window = nullptr;
    DWORD process = 0;
};

BOOL CALLBACK findWizard(HWND window, LPARAM context) {
    auto* pages = reinterpret_cast<Pages*>(context);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    wchar_t cls[32] = {};
    GetClassNameW(window, cls, 32);
    if (owner == pages->process && IsWindowVisible(window) && std::wstring(cls) == L"#32770") {
        pages->window = window;
        return FALSE;
    }
    return TRUE;
}

// The wizard's buttons: 1 Next / Install / Finish, 2 Cancel, 3 Back.
struct Buttons {
    bool nextEnabled, cancelEnabled, backVisible;
};

Buttons buttons(HWND wizard) {
    const HWND next = GetDlgItem(wizard, 1), cancel = GetDlgItem(wizard, 2), back = GetDlgItem(wizard, 3);
    return {next != nullptr && IsWindowEnabled(next) != FALSE, cancel != nullptr && IsWindowEnabled(cancel) != FALSE,
            back != nullptr && IsWindowVisible(back) != FALSE};
}

std::wstring widen(const char* text) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring out(n > 0 ? n - 1 : 0, L'\0');
    if (n > 1) MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), n);
    return out;
}

bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool screenshot(const std::string& name) {
    wchar_t dir[MAX_PATH] = {};
    if (GetEnvironmentVariableW(L"QVJ_SCREENSHOT_DIR", dir, MAX_PATH) == 0) return true;
    const std::wstring base = std::wstring(dir) + L"\\" + widen(name.c_str());
    DeleteFileW((base + L".done").c_str());
    if (Handle(CreateFileW((base + L".ready").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr)).get() ==
        INVALID_HANDLE_VALUE)
        return false;
    for (int i = 0; i < 1200; ++i) {
        if (exists(base + L".done")) return true;
        Sleep(100);
    }
    std::fprintf(stderr, "installer_pages: no screenshot taken of %s\n", name.c_str());
    return false;
}

// Waits (at most a minute) until the wizard's buttons show the wanted page,
// and again a moment later, so a page in passing does not count.
template <typename Test>
bool waitFor(const Pages& pages, Test test) {
    for (int i = 0; i < 600; ++i) {
        if (IsWindow(pages.window) && test(buttons(pages.window))) {
            Sleep(700);
            if (test(buttons(pages.window))) return true;
        }
        Sleep(100);
    }
    return false;
}

void pressNext(const Pages& pages) {
    PostMessageW(pages.window, WM_COMMAND, MAKEWPARAM(1, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(pages.window, 1)));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: installer_pages SETUP PREFIX [ARGUMENT...]\n");
        return 2;
    }
    std::wstring command = L"\"" + widen(argv[1]) + L"\"";
    for (int i = 3; i < argc; ++i) command += L" " + widen(argv[i]);
    const std::string prefix = argv[2];
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        std::fprintf(stderr, "installer_pages: cannot start %s (error %lu)\n", argv[1], GetLastError());
        return 1;
    }
    const Handle thread(process.hThread), child(process.hProcess);
    Pages pages;
    pages.process = process.dwProcessId;
    for (int i = 0; i < 600 && pages.window == nullptr; ++i) {
        EnumWindows(findWizard, reinterpret_cast<LPARAM>(&pages));
        if (pages.window == nullptr) Sleep(100);
    }
    bool good = pages.window != nullptr;
    if (!good) std::fprintf(stderr, "installer_pages: the setup showed no window\n");
    // Welcome: no Back. Folder: Back shown. Installing: nothing enabled.
    // Finish: Next (Finish) enabled, Cancel not.
    good = good && waitFor(pages, [](Buttons b) { return b.nextEnabled && b.cancelEnabled && !b.backVisible; }) &&
           screenshot(prefix + "-welcome");
    if (good) pressNext(pages);
    good = good && waitFor(pages, [](Buttons b) { return b.nextEnabled && b.cancelEnabled && b.backVisible; });
    if (good) pressNext(pages);
    good = good && waitFor(pages, [](Buttons b) { return b.nextEnabled && !b.cancelEnabled; }) &&
           screenshot(prefix + "-finish");
    if (good) pressNext(pages);
    else std::fprintf(stderr, "installer_pages: the pages did not come as expected\n");
    DWORD code = 1;
    if (WaitForSingleObject(child.get(), good ? 60000 : 0) == WAIT_OBJECT_0) GetExitCodeProcess(child.get(), &code);
    else TerminateProcess(child.get(), 1);
    std::printf("installer_pages: %s ended with %lu\n", prefix.c_str(), code);
    return good && code == 0 ? 0 : 1;
}
