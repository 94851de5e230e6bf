// The program entry's choice of mode and what each mode returns.
#include "command_line.h"

#include <gtest/gtest.h>

#include "enumerate_json.h"

namespace qvj::test {
namespace {

using namespace tool;

// Only the exact spelling of an option counts, and it must follow the program name. Where options
// meet, the rows fix the precedence: --enumerate-json with a further argument, even an empty one,
// is EnumerateWithOthers, also beside --show or --bridge, and --help wins over --bridge. Unknown
// words leave the dialog mode.
TEST(ToolCommandLine, ModeFollowsTheArguments) {
    const struct {
        std::vector<std::u16string> args;
        ProgramMode mode;
    } cases[] = {
        {{u"QVJ2534Config.exe"}, ProgramMode::Dialog},
        {{}, ProgramMode::Dialog},
        {{u"QVJ2534Config.exe", u"--language=zh"}, ProgramMode::Dialog},
        {{u"QVJ2534Config.exe", u"--unknown", u"x"}, ProgramMode::Dialog},
        {{u"QVJ2534Config.exe", u"--Enumerate-Json"}, ProgramMode::Dialog},
        {{u"QVJ2534Config.exe", u"--enumerate-json=1"}, ProgramMode::Dialog},
        {{u"QVJ2534Config.exe", u" --enumerate-json"}, ProgramMode::Dialog},
        {{u"--enumerate-json"}, ProgramMode::Dialog},  // the program name is not an argument
        {{u"QVJ2534Config.exe", u"--enumerate-json"}, ProgramMode::EnumerateJson},
        {{u"QVJ2534Config.exe", u"--enumerate-json", u"--language=en"},
         ProgramMode::EnumerateWithOthers},
        {{u"QVJ2534Config.exe", u"--language=en", u"--enumerate-json"},
         ProgramMode::EnumerateWithOthers},
        {{u"QVJ2534Config.exe", u"--enumerate-json", u"--enumerate-json"},
         ProgramMode::EnumerateWithOthers},
        {{u"QVJ2534Config.exe", u"--enumerate-json", u""}, ProgramMode::EnumerateWithOthers},
        {{u"QVJ2534Config.exe", u"--show"}, ProgramMode::Selection},
        {{u"QVJ2534Config.exe", u"--language=zh", u"--select", u"auto"}, ProgramMode::Selection},
        {{u"QVJ2534Config.exe", u"--help"}, ProgramMode::Selection},
        {{u"QVJ2534Config.exe", u"--show=1"}, ProgramMode::Dialog},
        {{u"QVJ2534Config.exe", u"--enumerate-json", u"--show"}, ProgramMode::EnumerateWithOthers},
        {{u"QVJ2534Config.exe", u"--bridge", u"Acme J2534"}, ProgramMode::Bridge},
        {{u"QVJ2534Config.exe", u"--unbridge", u"Acme J2534", u"--language=zh"}, ProgramMode::Bridge},
        {{u"QVJ2534Config.exe", u"--bridge", u"Acme J2534", u"--help"}, ProgramMode::Selection},
        {{u"QVJ2534Config.exe", u"--enumerate-json", u"--bridge"}, ProgramMode::EnumerateWithOthers},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args.size()));
        EXPECT_EQ(chooseMode(c.args), c.mode);
    }
    // A command line that could not be split arrives as nullopt, which is not the same as the
    // empty list above: that one opens the dialog.
    EXPECT_EQ(chooseMode(std::nullopt), ProgramMode::Unparseable);
}

// Records which mode ran and what reached standard output.
struct Recorder {
    std::string written;
    int enumerations = 0;
    std::vector<std::u16string> dialogs;

    // The callbacks hold a pointer to this recorder, so it must outlive the returned actions.
    // Assigning a new Recorder between cases clears the counts without moving the object.
    EntryActions actions() {
        return {[this] {
                    ++enumerations;
                    // Handed back unchanged by runProgram: the test below expects this same 7 as
                    // the program's result.
                    return 7;
                },
                [this](std::u16string_view tail) {
                    dialogs.emplace_back(tail);
                    return 0;
                },
                [this](std::string_view text) {
                    written += text;
                    return true;
                }};
    }
};

// Each block starts with an empty recorder, so its checks also show which actions did not run.
// Both refused command lines give kExitFailed and a one-line JSON error, so a caller that reads
// standard output as JSON still gets an answer.
TEST(ToolProgramEntry, EachModeGivesItsResult) {
    Recorder r;
    EXPECT_EQ(runProgram(std::nullopt, u"", r.actions()), kExitFailed);
    EXPECT_EQ(r.written, "{\"status\":\"error\",\"message\":\"Cannot parse command line\"}\n");
    EXPECT_TRUE(r.dialogs.empty());  // no dialog after a command line that cannot be split

    r = Recorder{};
    EXPECT_EQ(runProgram(std::vector<std::u16string>{u"p", u"--enumerate-json", u"--language=en"},
                         u"--enumerate-json --language=en", r.actions()),
              kExitFailed);
    EXPECT_EQ(
        r.written,
        "{\"status\":\"error\",\"message\":\"Use --enumerate-json without other arguments\"}\n");
    // The scan is refused before it starts; the error is the only output.
    EXPECT_EQ(r.enumerations, 0);

    r = Recorder{};
    EXPECT_EQ(runProgram(std::vector<std::u16string>{u"p", u"--enumerate-json"},
                         u"--enumerate-json", r.actions()),
              7);
    EXPECT_EQ(r.enumerations, 1);
    // The entry adds no text of its own to an enumeration, and the recorder's action writes none.
    EXPECT_TRUE(r.written.empty());

    r = Recorder{};
    EXPECT_EQ(runProgram(std::vector<std::u16string>{u"p", u"--language=zh"}, u"--language=zh",
                         r.actions()),
              0);
    // The dialog gets the second parameter, the unsplit tail, not the list with its program name.
    EXPECT_EQ(r.dialogs, std::vector<std::u16string>{u"--language=zh"});
    EXPECT_TRUE(r.written.empty());  // the dialog mode writes nothing
}

}  // namespace
}  // namespace qvj::test
