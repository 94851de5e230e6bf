/*
 * Starts a program, finds its dialog and operates it from outside through window messages, the way
 * a user would. The constructor launches the process, and waitForDialog has to succeed before the
 * methods that read or operate controls, since they all work on the window it stores. Reads and
 * selections are sent with a time limit, so a hung dialog cannot hang the test; clicks, keys and
 * closing are posted and return before the dialog has acted. The destructor ends a program that is
 * still running and closes its handles.
 */
#include "dialog_driver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform.h"

namespace qvj::test {
namespace {

// An empty argument is quoted too, as it would otherwise vanish from the command line.
std::wstring quoted(const std::wstring& s) {
    return s.find_first_of(L" \t\"") == std::wstring::npos && !s.empty() ? s : L"\"" + s + L"\"";
}

// Travels through EnumWindows as its context value: the process id goes in and the matching window
// comes out.
struct Search {
    DWORD pid;
    HWND found;
};

// #32770 is the window class of system dialog boxes. The window must also belong to the started
// process and be visible, so a dialog still being created is passed over until a later search.
// Returning FALSE ends the enumeration at the first match.
BOOL CALLBACK findDialog(HWND window, LPARAM context) {
    auto* search = reinterpret_cast<Search*>(context);
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    wchar_t name[16] = {};
    GetClassNameW(window, name, 16);
    if (pid == search->pid && std::wstring(name) == L"#32770" && IsWindowVisible(window)) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

// The step of every polling loop here, so 600 rounds last at least 30 seconds and 1200 at least a
// minute.
void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

}  // namespace

DialogSession::DialogSession(const std::filesystem::path& program,
                             const std::vector<std::wstring>& arguments) {
    std::wstring commandLine = quoted(program.wstring());
    for (const auto& a : arguments) commandLine += L" " + quoted(a);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // CreateProcessW may write into the command line, hence the mutable buffer. On failure the
    // structure is zeroed, and the null process handle is what the other methods test to see that
    // nothing was started.
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &process_))
        process_ = PROCESS_INFORMATION{};
}

// Asks first and forces later: Cancel is posted, the program gets ten seconds to leave, and only
// then is it terminated with code 99. Without a known dialog there is nothing to cancel, but the
// wait still applies.
DialogSession::~DialogSession() {
    if (process_.hProcess == nullptr) return;
    if (running()) {
        if (dialog_ != nullptr)
            PostMessageW(dialog_, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        if (WaitForSingleObject(process_.hProcess, 10000) != WAIT_OBJECT_0)
            TerminateProcess(process_.hProcess, 99);
    }
    CloseHandle(process_.hThread);
    CloseHandle(process_.hProcess);
}

// Gives up early when the program exits, so a crash at start does not cost the full wait. A dialog
// already found is kept and returned at once.
bool DialogSession::waitForDialog() {
    if (process_.hProcess == nullptr) return false;
    for (int i = 0; i < 600 && dialog_ == nullptr && running(); ++i) {
        Search search{process_.dwProcessId, nullptr};
        EnumWindows(findDialog, reinterpret_cast<LPARAM>(&search));
        dialog_ = search.found;
        if (dialog_ == nullptr) pause();
    }
    return dialog_ != nullptr;
}

// The result starts at 0, so a message that times out reads the same as one answered with 0.
LRESULT DialogSession::send(UINT message, WPARAM w, LPARAM l, DWORD ms) const {
    DWORD_PTR result = 0;
    SendMessageTimeoutW(dialog_, message, w, l, SMTO_NORMAL, ms, &result);
    return static_cast<LRESULT>(result);
}

std::u16string DialogSession::caption() const {
    wchar_t buffer[256] = {};
    GetWindowTextW(dialog_, buffer, 256);
    return std::u16string(buffer, buffer + wcslen(buffer));
}

// Sends WM_GETTEXT itself, because GetWindowText does not fetch the text of a control in another
// process. The zeroed buffer makes an unanswered request read as empty.
std::u16string DialogSession::text(int id) const {
    wchar_t buffer[512] = {};
    SendMessageTimeoutW(GetDlgItem(dialog_, id), WM_GETTEXT, 512, reinterpret_cast<LPARAM>(buffer),
                        SMTO_NORMAL, 10000, nullptr);
    return std::u16string(buffer, buffer + wcslen(buffer));
}

bool DialogSession::enabled(int id) const {
    return IsWindowEnabled(GetDlgItem(dialog_, id)) != FALSE;
}

bool DialogSession::centredLine(int id) const {
    return (GetWindowLongPtrW(GetDlgItem(dialog_, id), GWL_STYLE) & SS_CENTERIMAGE) != 0;
}

// Going through the signed LRESULT keeps CB_ERR, the answer when nothing is selected, as -1.
int DialogSession::selected(int id) const {
    DWORD_PTR result = 0;
    SendMessageTimeoutW(GetDlgItem(dialog_, id), CB_GETCURSEL, 0, 0, SMTO_NORMAL, 10000, &result);
    return static_cast<int>(static_cast<LRESULT>(result));
}

// Each text has to fit 512 characters with its NUL, since CB_GETLBTEXT carries no buffer length.
std::vector<std::u16string> DialogSession::items(int id) const {
    HWND list = GetDlgItem(dialog_, id);
    DWORD_PTR count = 0;
    SendMessageTimeoutW(list, CB_GETCOUNT, 0, 0, SMTO_NORMAL, 10000, &count);
    std::vector<std::u16string> out;
    for (int i = 0; i < static_cast<int>(count); ++i) {
        wchar_t buffer[512] = {};
        SendMessageTimeoutW(list, CB_GETLBTEXT, static_cast<WPARAM>(i),
                            reinterpret_cast<LPARAM>(buffer), SMTO_NORMAL, 10000, nullptr);
        out.emplace_back(buffer, buffer + wcslen(buffer));
    }
    return out;
}

std::u16string DialogSession::selectedText(int id) const {
    const int item = selected(id);
    const auto all = items(id);
    return item >= 0 && item < static_cast<int>(all.size()) ? all[static_cast<size_t>(item)]
                                                            : u"<none>";
}

// CB_SETCURSEL does not notify the parent, so the selection change is sent by hand; without it the
// dialog would not react to the new item.
void DialogSession::choose(int id, int item) {
    HWND list = GetDlgItem(dialog_, id);
    SendMessageTimeoutW(list, CB_SETCURSEL, static_cast<WPARAM>(item), 0, SMTO_NORMAL, 10000,
                        nullptr);
    send(WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE), reinterpret_cast<LPARAM>(list));
}

// Replaces the whole text at once. A limit on typed characters does not apply to WM_SETTEXT.
void DialogSession::type(int id, const std::u16string& text) {
    const std::wstring wide(text.begin(), text.end());
    SendMessageTimeoutW(GetDlgItem(dialog_, id), WM_SETTEXT, 0,
                        reinterpret_cast<LPARAM>(wide.c_str()), SMTO_NORMAL, 10000, nullptr);
}

// Posted, because a handler that opens a message box would otherwise hold the test until the box
// closes.
void DialogSession::click(int id) {
    PostMessageW(dialog_, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(dialog_, id)));
}

// Keys go to the window with the focus, as real ones do, and to the dialog itself if none is
// known. The focus is looked up on the process's first thread, so the dialog has to run there.
void DialogSession::pressEscape() {
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    HWND target = dialog_;
    if (GetGUIThreadInfo(process_.dwThreadId, &info) && info.hwndFocus != nullptr)
        target = info.hwndFocus;
    PostMessageW(target, WM_KEYDOWN, VK_ESCAPE, 0x00010001);
    PostMessageW(target, WM_KEYUP, VK_ESCAPE, 0xC0010001);
}

void DialogSession::closeBox() { PostMessageW(dialog_, WM_SYSCOMMAND, SC_CLOSE, 0); }

LRESULT DialogSession::deviceChange(WPARAM event) { return send(WM_DEVICECHANGE, event, 0); }

// The text is compared before the clock, so even a wait of 0 looks once.
bool DialogSession::waitForStatus(const std::u16string& expected, DWORD ms) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (text(1002) == expected) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        pause();
    }
}

// No value means that the program was never started or is still running, which keeps both apart
// from exit code 0.
std::optional<DWORD> DialogSession::waitForExit(DWORD ms) {
    if (process_.hProcess == nullptr || WaitForSingleObject(process_.hProcess, ms) != WAIT_OBJECT_0)
        return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(process_.hProcess, &code);
    return code;
}

bool DialogSession::running() const {
    return process_.hProcess != nullptr &&
           WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT;
}

// Does nothing unless the folder variable is set. The old answer is removed before the request is
// written; in the other order a leftover .done could be taken for the new one, or a fresh answer
// be deleted.
void DialogSession::screenshot(const std::string& name) const {
    const auto dir = platform::environment("QVJ_SCREENSHOT_DIR");
    if (!dir || dir->empty()) return;
    const std::filesystem::path folder(*dir);
    std::filesystem::remove(folder / (name + ".done"));
    std::ofstream(folder / (name + ".ready")).put('\n');
    // The script takes the picture and answers; a missing answer fails the test.
    for (int i = 0; i < 1200; ++i) {
        if (std::filesystem::exists(folder / (name + ".done"))) return;
        pause();
    }
    ADD_FAILURE() << "no screenshot taken of " << name;
}

}  // namespace qvj::test
