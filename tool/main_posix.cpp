// QVJ2534Config outside Windows: --enumerate-json and the command-line
// selection work as there; the dialog exists only in the Windows program.
#include <cstdio>
#include <string>
#include <vector>

#include "bridge_command.h"
#include "command_line.h"
#include "enumerate_json.h"
#include "selection_command.h"

namespace {

// Arguments are bytes here; only exact ASCII switches are compared.
std::u16string widenBytes(const char* text) {
    std::u16string out;
    for (const char* p = text; *p != '\0'; ++p) out.push_back(static_cast<unsigned char>(*p));
    return out;
}

// Where Windows would open the dialog: an argument the program does not know
// is most likely a mistyped option, so it is named; with none, the dialog is
// what was asked for, and it exists only on Windows.
int dialogUnavailable(const std::vector<std::u16string>& arguments) {
    for (size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i].rfind(u"--language=", 0) == 0) continue;
        std::string shown;
        for (char16_t c : arguments[i]) shown.push_back(c < 0x80 ? static_cast<char>(c) : '?');
        std::fprintf(stderr, "QVJ2534Config: unknown option \"%s\" (--help lists the options)\n", shown.c_str());
        return qvj::tool::kExitUsage;
    }
    std::fputs(
        "QVJ2534Config: the configuration dialog is a Windows program (QVJ2534Config.exe).\n"
        "On this system choose the port with \"QVJ2534Config --select UID|INDEX|auto\" (--help tells more).\n",
        stderr);
    return qvj::tool::kExitUsage;
}

bool writeStderr(std::string_view text) {
    return std::fwrite(text.data(), 1, text.size(), stderr) == text.size() && std::fflush(stderr) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::u16string> arguments;
    std::u16string tail;
    for (int i = 0; i < argc; ++i) {
        arguments.push_back(widenBytes(argv[i]));
        if (i > 0) tail += (i > 1 ? u" " : u"") + arguments.back();
    }
    return qvj::tool::runProgram(
        arguments, tail,
        {[] { return qvj::tool::runEnumerateJson(); },
         [&arguments](std::u16string_view) { return dialogUnavailable(arguments); }, qvj::tool::writeStdout,
         [](const std::vector<std::u16string>& args) {
             return qvj::tool::runSelectionCommand(args, qvj::loadNativeApi,
                                                   {qvj::tool::writeStdout, writeStderr});
         },
         [](const std::vector<std::u16string>& args) {
             return qvj::tool::runBridgeCommand(args, {qvj::tool::writeStdout, writeStderr});
         }});
}
