// QVJ2534Config: the configuration dialog, or --enumerate-json for other programs.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "bridge_command.h"
#include "command_line.h"
#include "dialog.h"
#include "enumerate_json.h"
#include "selection_command.h"

namespace {

struct LocalDeleter {
    void operator()(LPWSTR* p) const { LocalFree(p); }
};

// Lack of memory while splitting counts as a command line that cannot be split.
qvj::tool::Arguments splitCommandLine() try {
    int count = 0;
    std::unique_ptr<LPWSTR, LocalDeleter> vector(CommandLineToArgvW(GetCommandLineW(), &count));
    if (!vector) return std::nullopt;
    std::vector<std::u16string> arguments;
    for (int i = 0; i < count; ++i) {
        const std::wstring_view argument(vector.get()[i]);
        arguments.emplace_back(argument.begin(), argument.end());
    }
    return arguments;
} catch (const std::bad_alloc&) {
    return std::nullopt;
}

// The selection commands' text in the form Windows programs write text (the
// client j2534.exe among them): CRLF line ends. The JSON document keeps its
// single line feed.
bool writeTextStdout(std::string_view text) {
    std::string lines;
    lines.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') lines.push_back('\r');
        lines.push_back(c);
    }
    return qvj::tool::writeStdout(lines);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR tail, int) {
    const std::wstring_view tailView(tail != nullptr ? tail : L"");
    const std::u16string tailText(tailView.begin(), tailView.end());
    try {
        return qvj::tool::runProgram(splitCommandLine(), tailText,
                                     {[] { return qvj::tool::runEnumerateJson(); },
                                      qvj::tool::runConfigDialog, qvj::tool::writeStdout,
                                      // A GUI-subsystem program has no standard error of its
                                      // own: refusals go where the output goes.
                                      [](const std::vector<std::u16string>& args) {
                                          return qvj::tool::runSelectionCommand(
                                              args, qvj::loadNativeApi, {writeTextStdout, writeTextStdout});
                                      },
                                      // Registrations of both views: run as administrator.
                                      [](const std::vector<std::u16string>& args) {
                                          return qvj::tool::runBridgeCommand(args,
                                                                             {writeTextStdout, writeTextStdout});
                                      }});
    } catch (...) {
        return qvj::tool::kExitFailed;
    }
}
