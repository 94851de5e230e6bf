// QVJ2534Config outside Windows: --enumerate-json and the command-line
// selection work as there; the dialog exists only in the Windows program.
#include <cstdio>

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

int dialogUnavailable(std::u16string_view) {
    std::fputs(
        "QVJ2534Config: the configuration dialog is a Windows program (QVJ2534Config.exe).\n"
        "On this system choose the port with \"QVJ2534Config --select UID|auto\" (--help tells more).\n",
        stderr);
    return qvj::tool::kExitFailed;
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
        {[] { return qvj::tool::runEnumerateJson(); }, dialogUnavailable, qvj::tool::writeStdout,
         [](const std::vector<std::u16string>& args) {
             return qvj::tool::runSelectionCommand(args, qvj::loadNativeApi,
                                                   {qvj::tool::writeStdout, writeStderr});
         }});
}
