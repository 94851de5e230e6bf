// The program's dialog in another process, read and worked through the Win32
// API as a user would work it.
#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qvj::test {

class DialogSession {
  public:
    DialogSession(const std::filesystem::path& program, const std::vector<std::wstring>& arguments);
    DialogSession(const DialogSession&) = delete;
    DialogSession& operator=(const DialogSession&) = delete;
    // Closes a dialog still open and makes sure the process has ended.
    ~DialogSession();

    // Waits until the process shows its dialog; false when it never does.
    [[nodiscard]] bool waitForDialog();
    HWND window() const { return dialog_; }

    std::u16string caption() const;
    std::u16string text(int id) const;
    bool enabled(int id) const;
    bool centredLine(int id) const;  // a static control's single centred line
    int selected(int id) const;
    std::u16string selectedText(int id) const;
    std::vector<std::u16string> items(int id) const;

    void choose(int id, int item);  // as a click on a list item
    void type(int id, const std::u16string& text);
    void click(int id);
    void pressEscape();
    void closeBox();
    // Sends a device-change notification; the dialog's answer.
    LRESULT deviceChange(WPARAM event);

    // Waits until the status line shows `text`.
    [[nodiscard]] bool waitForStatus(const std::u16string& text, DWORD ms = 20000) const;
    // The exit code once the process has ended within `ms`.
    std::optional<DWORD> waitForExit(DWORD ms = 20000);
    bool running() const;

    // With QVJ_SCREENSHOT_DIR set, asks the screenshot script for a picture of
    // the screen now and waits until it is taken.
    void screenshot(const std::string& name) const;

  private:
    LRESULT send(UINT message, WPARAM w, LPARAM l, DWORD ms = 30000) const;

    PROCESS_INFORMATION process_{};
    HWND dialog_ = nullptr;
};

}  // namespace qvj::test
