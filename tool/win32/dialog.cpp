/*
 * Shows the configuration dialog as a modal window and passes its messages to ConfigDialog, which
 * holds the logic. The ConfigState lives on runConfigDialog's stack; its address arrives with
 * WM_INITDIALOG and is kept in the window's user data for later messages. Handlers that need the
 * logic build a short-lived Win32DialogView and ConfigDialog around that state, so neither object
 * outlasts a message. The language has to be chosen before the template is loaded, because the
 * resource lookup depends on it.
 */
#include "dialog.h"

// clang-format off
#include <windows.h>
#include <commctrl.h>
#include <dbt.h>
// clang-format on

#include <string>

#include "config_dialog.h"
#include "resource.h"
#include "resources.h"
#include "ui_language.h"

namespace qvj::tool {
namespace {

constexpr UINT_PTR kDeviceTimer = 1;
// Setting a timer with the same id again restarts its wait, so notifications at 0, 100 and 300 ms
// lead to one refresh at about 700 ms.
constexpr UINT kDeviceSettleMs = 400;
constexpr COLORREF kStatusColour = RGB(0, 102, 204);

HINSTANCE programModule() { return GetModuleHandleW(nullptr); }

// Copies unit by unit; wchar_t has 16 bits on Windows, so surrogate pairs pass through unchanged.
std::wstring wide(const std::u16string& text) { return {text.begin(), text.end()}; }

// A device context of a window, released when it goes; the font chosen into
// it is put back first.
class WindowDc {
  public:
    explicit WindowDc(HWND window) : window_(window), dc_(GetDC(window)) {}
    // A copy would release the same device context a second time.
    WindowDc(const WindowDc&) = delete;
    WindowDc& operator=(const WindowDc&) = delete;
    ~WindowDc() {
        if (dc_ == nullptr) return;
        if (previous_ != nullptr) SelectObject(dc_, previous_);
        ReleaseDC(window_, dc_);
    }
    HDC get() const { return dc_; }
    void use(HFONT font) {
        // Call this once per object: previous_ has to keep the font the context came with, and a
        // second call would replace it.
        if (dc_ != nullptr && font != nullptr) previous_ = SelectObject(dc_, font);
    }

  private:
    HWND window_;
    HDC dc_;
    HGDIOBJ previous_ = nullptr;
};

// The status line is one vertically centred line; a text wider than the line
// wraps onto a second line instead of being cut off.
void fitStatusLine(HWND dialog) {
    HWND status = GetDlgItem(dialog, IDC_STATUS);
    RECT client{};
    if (status == nullptr || !GetClientRect(status, &client)) return;
    const int length = GetWindowTextLengthW(status);
    // One more than the length, because GetWindowTextW also writes a terminator.
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    GetWindowTextW(status, text.data(), length + 1);
    SIZE extent{};
    {
        WindowDc dc(status);
        // A fresh device context has the system's default font, so the control's own font is
        // needed for a true width.
        dc.use(reinterpret_cast<HFONT>(SendMessageW(status, WM_GETFONT, 0, 0)));
        if (dc.get() == nullptr || !GetTextExtentPoint32W(dc.get(), text.c_str(), length, &extent))
            return;
    }
    const LONG_PTR style = GetWindowLongPtrW(status, GWL_STYLE);
    const LONG_PTR wanted = extent.cx <= client.right - client.left
                                ? (style | SS_CENTERIMAGE)
                                : (style & ~LONG_PTR{SS_CENTERIMAGE});
    if (wanted != style) SetWindowLongPtrW(status, GWL_STYLE, wanted);
    InvalidateRect(status, nullptr, TRUE);
}

// Carries out the logic's view calls as messages to the dialog's controls. It holds just the
// window handle and does not own it, which makes it cheap to create for each message.
class Win32DialogView final : public DialogView {
  public:
    explicit Win32DialogView(HWND dialog) : dialog_(dialog) {}

    void clearList(int id) override { send(id, CB_RESETCONTENT, 0, 0); }
    int addItem(int id, const std::u16string& text, intptr_t data) override {
        const std::wstring w = wide(text);
        const auto item =
            static_cast<int>(send(id, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(w.c_str())));
        // A negative result is CB_ERR or CB_ERRSPACE: there is no item to attach data to, and the
        // caller gets that value. Otherwise the index is where the list put the item, which in a
        // sorted list need not be the end.
        if (item >= 0)
            send(id, CB_SETITEMDATA, static_cast<WPARAM>(item), static_cast<LPARAM>(data));
        return item;
    }
    void insertItem(int id, int index, const std::u16string& text, intptr_t data) override {
        const std::wstring w = wide(text);
        const auto item = static_cast<int>(send(id, CB_INSERTSTRING, static_cast<WPARAM>(index),
                                                reinterpret_cast<LPARAM>(w.c_str())));
        if (item >= 0)
            send(id, CB_SETITEMDATA, static_cast<WPARAM>(item), static_cast<LPARAM>(data));
    }
    void deleteItem(int id, int index) override {
        send(id, CB_DELETESTRING, static_cast<WPARAM>(index), 0);
    }
    int itemCount(int id) const override { return static_cast<int>(send(id, CB_GETCOUNT, 0, 0)); }
    intptr_t itemData(int id, int index) const override {
        return static_cast<intptr_t>(send(id, CB_GETITEMDATA, static_cast<WPARAM>(index), 0));
    }
    int selectedItem(int id) const override {
        // CB_ERR, which is -1, when nothing is selected.
        return static_cast<int>(send(id, CB_GETCURSEL, 0, 0));
    }
    void selectItem(int id, int index) override {
        // An index of -1 clears the selection.
        send(id, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
    }

    void enable(int id, bool enabled) override {
        EnableWindow(GetDlgItem(dialog_, id), enabled ? TRUE : FALSE);
    }
    bool isEnabled(int id) const override {
        return IsWindowEnabled(GetDlgItem(dialog_, id)) != FALSE;
    }
    void setText(int id, const std::u16string& text) override {
        SetDlgItemTextW(dialog_, id, wide(text).c_str());
        // Has to follow the text change, since the fit is measured from the text the control
        // holds.
        if (id == IDC_STATUS) fitStatusLine(dialog_);
    }
    std::u16string text(int id) const override {
        HWND control = GetDlgItem(dialog_, id);
        const int length = GetWindowTextLengthW(control);
        if (length <= 0) return {};
        std::wstring buffer(static_cast<size_t>(length) + 1, L'\0');
        const int copied = GetWindowTextW(control, buffer.data(), length + 1);
        // Uses the count really copied, which can be smaller than the length asked for, and so
        // leaves the terminator out.
        return {buffer.begin(), buffer.begin() + (copied > 0 ? copied : 0)};
    }
    void limitText(int id, int characters) override {
        // Limits what the user can enter; text set by setText is not cut.
        send(id, EM_SETLIMITTEXT, static_cast<WPARAM>(characters), 0);
    }

    std::u16string loadText(int stringId) const override {
        return loadResourceString(programModule(), stringId);
    }
    void endDialog(int result) override { EndDialog(dialog_, result); }

  private:
    LRESULT send(int id, UINT message, WPARAM w, LPARAM l) const {
        return SendDlgItemMessageW(dialog_, id, message, w, l);
    }

    HWND dialog_;
};

// Null until WM_INITDIALOG has stored the pointer, so callers must check it.
ConfigState* stateOf(HWND dialog) {
    return reinterpret_cast<ConfigState*>(GetWindowLongPtrW(dialog, GWLP_USERDATA));
}

void setIcons(HWND dialog) {
    const auto icon = [](int cx, int cy) {
        // LR_SHARED leaves the icons to the system; they must not be destroyed here.
        return static_cast<HICON>(LoadImageW(programModule(), MAKEINTRESOURCEW(IDI_APP), IMAGE_ICON,
                                             GetSystemMetrics(cx), GetSystemMetrics(cy),
                                             LR_SHARED));
    };
    SendMessageW(dialog, WM_SETICON, ICON_BIG,
                 reinterpret_cast<LPARAM>(icon(SM_CXICON, SM_CYICON)));
    SendMessageW(dialog, WM_SETICON, ICON_SMALL,
                 reinterpret_cast<LPARAM>(icon(SM_CXSMICON, SM_CYSMICON)));
}

// Labels and edits take the drop-down lists' height so their centred texts
// line up with the lists' texts.
void alignRowHeights(HWND dialog) {
    RECT list{};
    if (!GetWindowRect(GetDlgItem(dialog, IDC_CHANNEL), &list)) return;
    const int height = list.bottom - list.top;
    for (int id : {IDC_LABEL_CHANNEL, IDC_LABEL_TERMINATION, IDC_LABEL_FIRMWARE, IDC_LABEL_MODE,
                   IDC_LABEL_VERSIONS, IDC_LABEL_SAMPLING, IDC_LABEL_ARBITRATION, IDC_LABEL_DATA,
                   IDC_FIRMWARE, IDC_VERSIONS, IDC_ARBITRATION, IDC_DATA}) {
        HWND control = GetDlgItem(dialog, id);
        RECT r{};
        if (control == nullptr || !GetWindowRect(control, &r)) continue;
        // GetWindowRect gives screen coordinates, while SetWindowPos places a child relative to
        // its parent. The rectangle is converted as two points.
        MapWindowPoints(HWND_DESKTOP, dialog, reinterpret_cast<POINT*>(&r), 2);
        SetWindowPos(control, nullptr, r.left, r.top, r.right - r.left, height,
                     SWP_NOZORDER | SWP_NOACTIVATE);
    }
}

// The id is looked at first because a code's meaning depends on the kind of control: 1 is
// CBN_SELCHANGE for a list but BN_PAINT for a button. Enter and Escape arrive as IDOK and IDCANCEL
// with code 0, which equals BN_CLICKED, so they count as clicks.
std::optional<ControlEvent> eventOf(WORD code, int id) {
    switch (id) {
        case IDC_MODE:
        case IDC_CHANNEL:
        case IDC_TERMINATION:
        case IDC_SAMPLING:
            if (code == CBN_SELCHANGE) return ControlEvent::SelectionChanged;
            return std::nullopt;
        case IDC_ARBITRATION:
        case IDC_DATA:
            if (code == EN_CHANGE) return ControlEvent::TextChanged;
            return std::nullopt;
        default:
            if (code == BN_CLICKED) return ControlEvent::Clicked;
            return std::nullopt;
    }
}

bool isDeviceChange(WPARAM event) {
    return event == DBT_DEVNODES_CHANGED || event == DBT_DEVICEARRIVAL ||
           event == DBT_DEVICEREMOVECOMPLETE;
}

// Ends the dialog as failed when the logic throws: nothing may unwind
// through the system's dialog code.
template <typename Action>
void guarded(HWND dialog, Action action) {
    try {
        action();
    } catch (...) {
        // runConfigDialog turns -1 into kExitFailed.
        EndDialog(dialog, -1);
    }
}

INT_PTR CALLBACK dialogProcedure(HWND dialog, UINT message, WPARAM w, LPARAM l) {
    switch (message) {
        case WM_INITDIALOG: {
            // Stored before initialise runs, because a control changed there can send WM_COMMAND
            // back into this procedure, which then needs the state.
            SetWindowLongPtrW(dialog, GWLP_USERDATA, l);
            setIcons(dialog);
            alignRowHeights(dialog);
            guarded(dialog, [&] {
                Win32DialogView view(dialog);
                ConfigDialog(*reinterpret_cast<ConfigState*>(l), view).initialise();
            });
            return TRUE;  // the system sets the default focus
        }
        case WM_COMMAND: {
            ConfigState* state = stateOf(dialog);
            if (state == nullptr) return FALSE;
            const auto event = eventOf(HIWORD(w), LOWORD(w));
            if (!event) return FALSE;
            guarded(dialog, [&] {
                Win32DialogView view(dialog);
                ConfigDialog(*state, view).onCommand(LOWORD(w), *event);
            });
            return TRUE;
        }
        case WM_DEVICECHANGE:
            if (!isDeviceChange(w)) return FALSE;
            // A burst of notifications gives one refresh after the last.
            SetTimer(dialog, kDeviceTimer, kDeviceSettleMs, nullptr);
            // A dialog procedure's TRUE only says the message was handled; the actual answer to
            // the sender goes through DWLP_MSGRESULT.
            SetWindowLongPtrW(dialog, DWLP_MSGRESULT, TRUE);
            return TRUE;
        case WM_TIMER: {
            if (w != kDeviceTimer) return FALSE;
            // Windows timers repeat, so without this the channels would be refreshed every 400 ms.
            KillTimer(dialog, kDeviceTimer);
            ConfigState* state = stateOf(dialog);
            if (state != nullptr)
                guarded(dialog, [&] {
                    Win32DialogView view(dialog);
                    ConfigDialog(*state, view).refreshChannels();
                });
            return TRUE;
        }
        case WM_CTLCOLORSTATIC:
            // Labels and read-only or disabled edits send this message too; they keep their
            // default colours.
            if (reinterpret_cast<HWND>(l) != GetDlgItem(dialog, IDC_STATUS)) return FALSE;
            SetTextColor(reinterpret_cast<HDC>(w), kStatusColour);
            SetBkColor(reinterpret_cast<HDC>(w), GetSysColor(COLOR_BTNFACE));
            // This message is an exception: the brush is returned directly, not through
            // DWLP_MSGRESULT. The system owns it, so it is not deleted.
            return reinterpret_cast<INT_PTR>(GetSysColorBrush(COLOR_BTNFACE));
        case WM_CLOSE:
            EndDialog(dialog, kIdCancel);
            return TRUE;
        case WM_DESTROY:
            KillTimer(dialog, kDeviceTimer);
            return FALSE;
        default:
            return FALSE;
    }
}

}  // namespace

int runConfigDialog(std::u16string_view tail) {
    (void)selectUiLanguage(tail);
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);

    ConfigState state;
    // Stays -1 when the template is not found, so that case ends as kExitFailed.
    INT_PTR result = -1;
    if (const DLGTEMPLATE* layout = loadDialogTemplate(programModule(), IDD_CONFIG))
        result = DialogBoxIndirectParamW(programModule(), layout, nullptr, dialogProcedure,
                                         reinterpret_cast<LPARAM>(&state));
    // The modal call has returned by now, so no handler can still be using the binding.
    unloadNativeApi(state.api);
    // The system reports its own failures as 0 or -1, so any other result passed to endDialog
    // counts as success.
    return result == -1 || result == 0 ? kExitFailed : kExitOk;
}

}  // namespace qvj::tool
