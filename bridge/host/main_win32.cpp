// The bridge host's entry on Windows: a program without a console or window.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "host.h"
#include "tool_io.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    int count = 0;
    LPWSTR* split = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<qvj::platform::NativeString> arguments;
    for (int i = 1; split != nullptr && i < count; ++i) arguments.emplace_back(split[i]);
    if (split != nullptr) LocalFree(split);
    for (const auto& a : arguments) {
        if (a == L"--help" || a == L"-h" || a == L"/?") {
            // Only into a pipe or file: a program of the GUI subsystem has no console.
            return qvj::platform::writeStandardOutput(qvj::bridge::kHostHelp) ? 0 : 1;
        }
    }
    qvj::platform::PeerLink link;
    std::string error;
    if (!link.attach(arguments, error)) {
        (void)qvj::platform::writeStandardOutput("QVJ2534 bridge host: " + error + " (--help tells more)\n");
        return 2;
    }
    return qvj::bridge::serveClient(link);
}
