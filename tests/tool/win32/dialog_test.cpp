// The configuration dialog as a user meets it: the real program beside the
// stub QVAPI, in each language and in the states that matter, read back
// through the Win32 API (and, under the screenshot script, photographed).
#include <gtest/gtest.h>

// clang-format off
#include <windows.h>
#include <dbt.h>
// clang-format on

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "dialog_driver.h"
#include "resource.h"
#include "selection_store.h"
#include "settings_fixture.h"
#include "test_env.h"
#include "tool_io.h"

namespace qvj::test {
namespace {

// The text the tests expect in one language. The code names the test instance and the pictures,
// and its first letter picks the language switch; strings is keyed by string table ID.
struct Language {
    const char* code;
    std::u16string caption;
    std::map<int, std::u16string> strings;
};

// Written out here instead of loaded from the program, so a changed resource shows up as a failing
// test.
const Language kEnglish{
    "en",
    u"QUARVIS J2534 Device Configuration",
    {{310, u"Cannot load QVAPI."},
     {312, u"No CAN device found."},
     {313, u"Reconnect to apply."},
     {314, u"Selected channel unavailable. Check connection or use."},
     {315, u"Saved choice restored."},
     {316, u"Cannot save selection."},
     {317, u"Off"},
     {318, u"120 \u03A9"},
     {321, u"Invalid device selection."},
     {328, u"Auto: select Manual for >1."},
     {329, u"Auto: one CAN channel."},
     {330, u"Auto (one physical CAN channel)"},
     {331, u"Manual"},
     {332, u"Default (75% / 80%)"},
     {333, u"Custom for selected channel"},
     {334, u"Sampling points must be 1..100%."},
     {335, u"Selected channel unavailable"}},
};

// Needs every ID that a ToolDialogStates test looks up, because those tests run against both
// tables.
const Language kChinese{
    "zh",
    u"QUARVIS J2534 设备配置",
    {{310, u"无法加载 QVAPI。"},
     {312, u"未发现 CAN 设备。"},
     {313, u"重新连接后生效。"},
     {314, u"原通道不可用，请检查连接或占用。"},
     {315, u"已恢复保存的选择。"},
     {316, u"无法保存当前选择。"},
     {317, u"关闭"},
     {318, u"120 \u03A9"},
     {321, u"设备选择无效。"},
     {328, u"自动：多通道时请选择手动。"},
     {329, u"自动：一个可用 CAN 通道。"},
     {330, u"自动（唯一物理 CAN 通道）"},
     {331, u"手动"},
     {332, u"默认（75% / 80%）"},
     {333, u"自定义（仅所选通道）"},
     {334, u"采样点须为 1..100%。"},
     {335, u"已选通道不可用（未连接或被占用）"}},
};

// Channel UIDs of the stub's benches: adapter d has UID bytes C0+d, 01 .. 0B.
std::string uid(int device, int port) {
    // uid(0, 2) gives "C00102030405060708090A0B:2": 24 hex digits, a colon and the port, 26
    // characters plus the terminator, well within the 40.
    char text[40];
    std::snprintf(text, sizeof text, "%02X0102030405060708090A0B:%d", 0xC0 + device, port);
    return text;
}
// Widens character by character, which is right for ASCII only; the UIDs and version texts passed
// here are ASCII.
std::u16string u16(const std::string& s) { return {s.begin(), s.end()}; }

// The stub reads its bench from this file at every scan.
std::string benchFrom(const std::filesystem::path& file) {
    // The @ sets a file path apart from a bench name such as "two". A test can rewrite the file
    // while the dialog runs, whereas the environment of a started process can no longer be changed
    // from outside.
    std::string name = "@";
    name += file.string();
    return name;
}

// The whole version line with QVAPI present; without it the dialog shows only the part before the
// bar.
constexpr const char* kVersions = "J2534 1.0.3.1 | QVAPI 2.1.0.3";

// Starts the dialog on a chosen bench and in a chosen language. The bench travels through an
// environment variable that the new process inherits.
class ToolDialog : public SettingsTest {
  protected:
    void TearDown() override {
        // The variable belongs to the whole test process, so a value left behind would reach the
        // programs that later tests start.
        platform::setEnvironment("QVAPI_STUB_BENCH", nullptr);
        SettingsTest::TearDown();
    }
    std::unique_ptr<DialogSession> start(const std::string& bench, const Language& language,
                                         const char* fixture = "bench") {
        // Must come before the session is created: a new process gets its copy of the environment
        // when it starts.
        platform::setEnvironment("QVAPI_STUB_BENCH", bench.c_str());
        std::wstring switchText = L"--language=";
        // Any code that does not begin with 'e' selects Chinese, so a third language needs a
        // change here.
        switchText += language.code[0] == 'e' ? L"en" : L"zh";
        auto session = std::make_unique<DialogSession>(
            binaryFolder() / ("tool-fixture-" + std::string(fixture)) / "QVJ2534Config.exe",
            std::vector<std::wstring>{switchText});
        // An ASSERT cannot be used in a function that returns a value. The tests therefore check
        // window() themselves and stop there if no dialog came.
        EXPECT_TRUE(session->waitForDialog());
        return session;
    }
    static std::string shotName(const Language& l, const char* state) {
        return std::string(l.code) + "-" + state;
    }
};

// Each TEST_P of this suite runs once per language; the parameter points to one of the two
// constant tables above.
class ToolDialogStates : public ToolDialog, public ::testing::WithParamInterface<const Language*> {
  protected:
    const Language& lang() const { return *GetParam(); }
    // An ID missing from the table throws instead of comparing against an empty text.
    const std::u16string& s(int id) const { return lang().strings.at(id); }
};

TEST_P(ToolDialogStates, NoSelectionAndOnePort) {
    auto d = start("one", lang());
    ASSERT_NE(d->window(), nullptr);
    EXPECT_EQ(d->caption(), lang().caption);
    // The order matters beyond this check: the tests choose by position, 0 for automatic and 1 for
    // manual.
    EXPECT_EQ(d->items(IDC_MODE), (std::vector<std::u16string>{s(330), s(331)}));
    EXPECT_EQ(d->selected(IDC_MODE), 0);
    EXPECT_EQ(d->items(IDC_CHANNEL), std::vector<std::u16string>{s(330)});
    EXPECT_EQ(d->selected(IDC_CHANNEL), 0);
    EXPECT_FALSE(d->enabled(IDC_CHANNEL));
    EXPECT_EQ(d->items(IDC_TERMINATION), (std::vector<std::u16string>{s(317), s(318)}));
    EXPECT_EQ(d->selected(IDC_TERMINATION), 0);
    EXPECT_TRUE(d->enabled(IDC_TERMINATION));
    EXPECT_EQ(d->items(IDC_SAMPLING), (std::vector<std::u16string>{s(332), s(333)}));
    EXPECT_EQ(d->selected(IDC_SAMPLING), 0);
    EXPECT_FALSE(d->enabled(IDC_SAMPLING));
    // The default points are shown although neither box can be edited.
    EXPECT_EQ(d->text(IDC_ARBITRATION), u"75");
    EXPECT_EQ(d->text(IDC_DATA), u"80");
    EXPECT_FALSE(d->enabled(IDC_ARBITRATION));
    EXPECT_FALSE(d->enabled(IDC_DATA));
    EXPECT_EQ(d->text(IDC_VERSIONS), u16(kVersions));
    EXPECT_EQ(d->text(IDC_FIRMWARE), u"");
    EXPECT_EQ(d->text(IDC_STATUS), s(329));
    EXPECT_TRUE(d->enabled(IDOK));
    EXPECT_TRUE(d->enabled(IDCANCEL));
    d->screenshot(shotName(lang(), "auto-one-port"));

    d->choose(IDC_TERMINATION, 1);
    d->click(IDOK);
    EXPECT_EQ(d->waitForExit(), 0u);
    // The last field is the position in the termination list: item 1 was chosen, so the text ends
    // in 1, and an untouched list would give "v2;auto;0".
    EXPECT_EQ(readString(kValueSelection), "v2;auto;1");
}

TEST_P(ToolDialogStates, TwoPorts) {
    auto d = start("two", lang());
    ASSERT_NE(d->window(), nullptr);
    // Two ports make the automatic choice ambiguous. The status line points to Manual, yet Save
    // stays available.
    EXPECT_EQ(d->text(IDC_STATUS), s(328));
    EXPECT_TRUE(d->enabled(IDOK));
    d->screenshot(shotName(lang(), "auto-two-ports"));

    // Going to Manual fills the channel list, selects its first port and opens the sampling
    // choice; the firmware appears because a definite device is now selected.
    d->choose(IDC_MODE, 1);
    const std::vector<std::u16string> labels = {u"QV USB-CANFD [" + u16(uid(0, 1)) + u"]",
                                                u"QV USB-CANFD [" + u16(uid(0, 2)) + u"]"};
    EXPECT_EQ(d->items(IDC_CHANNEL), labels);
    EXPECT_EQ(d->selected(IDC_CHANNEL), 0);
    EXPECT_TRUE(d->enabled(IDC_CHANNEL));
    EXPECT_TRUE(d->enabled(IDC_SAMPLING));
    EXPECT_EQ(d->text(IDC_FIRMWARE), u"1.2.0.7");
    EXPECT_EQ(d->text(IDC_STATUS), s(313));
    d->screenshot(shotName(lang(), "manual-two-ports"));

    d->click(IDCANCEL);
    EXPECT_EQ(d->waitForExit(), 0u);
    // Cancel must write nothing, not even the unchanged defaults; this text is what readString
    // gives when no selection has been stored.
    EXPECT_EQ(readString(kValueSelection), "<no key>");
}

TEST_P(ToolDialogStates, SavedManualPortUnplugged) {
    // Device 5 is not on the bench "two", so the saved channel cannot be found.
    setString(kValueSelection, "v2;manual;" + uid(5, 1) + ";1");
    auto d = start("two", lang());
    ASSERT_NE(d->window(), nullptr);
    EXPECT_EQ(d->selected(IDC_MODE), 1);
    // Two real ports plus an entry at the top that stands for the missing channel.
    ASSERT_EQ(d->items(IDC_CHANNEL).size(), 3u);
    EXPECT_EQ(d->selected(IDC_CHANNEL), 0);
    EXPECT_EQ(d->selectedText(IDC_CHANNEL), s(335));
    EXPECT_TRUE(d->enabled(IDC_CHANNEL));
    // While the missing channel is selected there is nothing valid to save.
    EXPECT_FALSE(d->enabled(IDOK));
    EXPECT_FALSE(d->enabled(IDC_TERMINATION));
    EXPECT_EQ(d->text(IDC_STATUS), s(314));
    // The English text is longer than the status line: it wraps instead of being cut.
    EXPECT_EQ(d->centredLine(IDC_STATUS), lang().code == std::string("zh"));
    d->screenshot(shotName(lang(), "manual-unplugged"));

    // Position 2 is the second port, behind the placeholder and the first port. Once a real port
    // is chosen the placeholder goes, so the list shrinks from 3 to 2 and the same port is now at
    // position 1.
    d->choose(IDC_CHANNEL, 2);
    EXPECT_EQ(d->items(IDC_CHANNEL).size(), 2u);
    EXPECT_EQ(d->selected(IDC_CHANNEL), 1);
    EXPECT_TRUE(d->enabled(IDOK));
    EXPECT_EQ(d->text(IDC_STATUS), s(313));
    EXPECT_TRUE(d->centredLine(IDC_STATUS));

    d->pressEscape();
    EXPECT_EQ(d->waitForExit(), 0u);
    // Leaving with Escape keeps the saved channel, so it can be found again when the device
    // returns.
    EXPECT_EQ(readString(kValueSelection), "v2;manual;" + uid(5, 1) + ";1");
}

TEST_P(ToolDialogStates, CustomSamplePointsOnAPortWithoutCanFd) {
    // The v4 form adds the two sampling points, arbitration then data, after the termination
    // field; here they are 60 and 80.
    setString(kValueSelection, "v4;manual;" + uid(0, 2) + ";0;60;80");
    auto d = start("two", lang());
    ASSERT_NE(d->window(), nullptr);
    EXPECT_EQ(d->selected(IDC_CHANNEL), 1);
    EXPECT_EQ(d->text(IDC_STATUS), s(315));
    EXPECT_EQ(d->selectedText(IDC_SAMPLING), s(333));
    EXPECT_TRUE(d->enabled(IDC_SAMPLING));
    EXPECT_EQ(d->text(IDC_ARBITRATION), u"60");
    EXPECT_TRUE(d->enabled(IDC_ARBITRATION));
    EXPECT_TRUE(d->enabled(IDC_LABEL_ARBITRATION));
    EXPECT_EQ(d->text(IDC_DATA), u"80");
    // This port has no CAN FD, so the data point is shown but cannot be edited, and its label is
    // greyed with it.
    EXPECT_FALSE(d->enabled(IDC_DATA));
    EXPECT_FALSE(d->enabled(IDC_LABEL_DATA));
    d->screenshot(shotName(lang(), "custom-sampling-classic-port"));

    d->type(IDC_ARBITRATION, u"65");
    d->click(IDOK);
    EXPECT_EQ(d->waitForExit(), 0u);
    // The data point keeps its 80 although its box was disabled; only the edited arbitration point
    // changes.
    EXPECT_EQ(readString(kValueSelection), "v4;manual;" + uid(0, 2) + ";0;65;80");
}

TEST_P(ToolDialogStates, InvalidSavedSelection) {
    // Termination has only the items 0 and 1, so the 2 makes the whole saved text invalid.
    setString(kValueSelection, "v2;auto;2");
    auto d = start("two", lang());
    ASSERT_NE(d->window(), nullptr);
    // -1 means that no item is selected: the dialog does not fall back to automatic for a text it
    // cannot read.
    EXPECT_EQ(d->selected(IDC_MODE), -1);
    EXPECT_FALSE(d->enabled(IDC_CHANNEL));
    EXPECT_EQ(d->selectedText(IDC_CHANNEL), s(335));
    EXPECT_FALSE(d->enabled(IDOK));
    EXPECT_FALSE(d->enabled(IDC_TERMINATION));
    EXPECT_FALSE(d->enabled(IDC_SAMPLING));
    EXPECT_EQ(d->text(IDC_STATUS), s(321));
    d->screenshot(shotName(lang(), "invalid-selection"));

    d->closeBox();
    EXPECT_EQ(d->waitForExit(), 0u);
    // The invalid text stays as it was; just opening and closing the dialog must not replace it.
    EXPECT_EQ(readString(kValueSelection), "v2;auto;2");
}

// The code becomes the suffix of the test name, so a failure tells the language.
INSTANTIATE_TEST_SUITE_P(Languages, ToolDialogStates, ::testing::Values(&kEnglish, &kChinese),
                         [](const auto& info) { return std::string(info.param->code); });

// ---------------------------------------------------------------- behaviour (English)

TEST_F(ToolDialog, WithoutQvapiAutoCanStillBeSaved) {
    // This fixture folder is the one without QVAPI. The bench name plays no part in the result,
    // since no devices can be listed.
    auto d = start("two", kEnglish, "no-qvapi");
    ASSERT_NE(d->window(), nullptr);
    EXPECT_EQ(d->text(IDC_STATUS), kEnglish.strings.at(310));
    EXPECT_EQ(d->items(IDC_CHANNEL), std::vector<std::u16string>{kEnglish.strings.at(312)});
    EXPECT_FALSE(d->enabled(IDC_CHANNEL));
    EXPECT_EQ(d->text(IDC_VERSIONS), u"J2534 1.0.3.1");
    EXPECT_TRUE(d->enabled(IDOK));
    d->click(IDOK);
    EXPECT_EQ(d->waitForExit(), 0u);
    EXPECT_EQ(readString(kValueSelection), "v2;auto;0");
}

TEST_F(ToolDialog, DeviceChangesRefreshTheList) {
    const auto benchFile = freshFolder("bench") / "bench.txt";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // dialog reads it.
    std::ofstream(benchFile) << "one\n";
    auto d = start(benchFrom(benchFile), kEnglish);
    ASSERT_NE(d->window(), nullptr);
    EXPECT_EQ(d->text(IDC_STATUS), kEnglish.strings.at(329));

    std::ofstream(benchFile) << "two\n";
    // Arrival, removal and the general change of the device tree must each be answered with TRUE.
    for (WPARAM event : {WPARAM(DBT_DEVICEARRIVAL), WPARAM(DBT_DEVNODES_CHANGED),
                         WPARAM(DBT_DEVICEREMOVECOMPLETE)})
        EXPECT_EQ(d->deviceChange(event), TRUE);
    // The answer to the message does not prove that the list has been refreshed, so the test waits
    // for the text.
    EXPECT_TRUE(d->waitForStatus(kEnglish.strings.at(328)));
}

TEST_F(ToolDialog, DeviceChangeKeepsTheUsersUnsavedChoice) {
    const auto benchFile = freshFolder("bench") / "bench.txt";
    std::ofstream(benchFile) << "second-only\n";
    auto d = start(benchFrom(benchFile), kEnglish);
    ASSERT_NE(d->window(), nullptr);
    // Port 2 is the only one on this bench, so Manual selects it at position 0.
    d->choose(IDC_MODE, 1);
    d->choose(IDC_TERMINATION, 1);
    std::ofstream(benchFile) << "two\n";  // port 1 arrives before the chosen port 2
    EXPECT_EQ(d->deviceChange(DBT_DEVNODES_CHANGED), TRUE);
    const std::vector<std::u16string> both = {u"QV USB-CANFD [" + u16(uid(0, 1)) + u"]",
                                              u"QV USB-CANFD [" + u16(uid(0, 2)) + u"]"};
    // Polls for up to 400 times 50 ms, 20 seconds, until the whole list matches.
    for (int i = 0; i < 400 && d->items(IDC_CHANNEL) != both; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(d->items(IDC_CHANNEL), both);
    EXPECT_EQ(d->selected(IDC_MODE), 1);
    // Port 2 has moved from position 0 to 1 and is still selected: the choice follows the channel,
    // not its place in the list.
    EXPECT_EQ(d->selected(IDC_CHANNEL), 1);
    EXPECT_EQ(d->selected(IDC_TERMINATION), 1);
}

TEST_F(ToolDialog, PortGoneBeforeSaveIsReported) {
    const auto benchFile = freshFolder("bench") / "bench.txt";
    std::ofstream(benchFile) << "two\n";
    auto d = start(benchFrom(benchFile), kEnglish);
    ASSERT_NE(d->window(), nullptr);
    d->choose(IDC_MODE, 1);
    d->choose(IDC_CHANNEL, 1);
    // No device-change message is sent, so the dialog still lists port 2 and has to find out while
    // saving.
    std::ofstream(benchFile) << "one\n";
    d->click(IDOK);
    EXPECT_TRUE(d->waitForStatus(kEnglish.strings.at(314)));
    EXPECT_TRUE(d->running());
    EXPECT_EQ(d->selectedText(IDC_CHANNEL), kEnglish.strings.at(335));
    EXPECT_EQ(readString(kValueSelection), "<no key>");
}

TEST_F(ToolDialog, SaveWaitsForAnotherWriterThenGivesUp) {
    auto d = start("one", kEnglish);
    ASSERT_NE(d->window(), nullptr);
    std::promise<bool> held;
    std::promise<void> release;
    // Plays the other writer. The lock is taken, held and given up inside this one thread, and the
    // two promises tell when it is held and when to let go.
    std::thread writer([&] {
        platform::SystemLock lock;
        held.set_value(lock.acquire(
            "Global\\QUARVIS.QVJ2534.Selection." + *platform::currentUserSidText(), 0));
        release.get_future().wait();
    });
    // Waits until the lock attempt is over; clicking earlier could let the dialog save first.
    const bool acquired = held.get_future().get();
    if (acquired) d->click(IDOK);
    const bool reported = acquired && d->waitForStatus(kEnglish.strings.at(316));
    // Release and join come before any ASSERT: a failed one returns at once, and destroying a
    // thread that was not joined ends the whole test process.
    release.set_value();
    writer.join();
    ASSERT_TRUE(acquired);
    EXPECT_TRUE(reported);
    EXPECT_TRUE(d->running());
    EXPECT_EQ(readString(kValueSelection), "<no key>");
    // The same dialog must be able to save once the lock is free.
    d->click(IDOK);
    EXPECT_EQ(d->waitForExit(), 0u);
    EXPECT_EQ(readString(kValueSelection), "v2;auto;0");
}

TEST_F(ToolDialog, SamplePointsOutsideTheRangeAreNotSaved) {
    setString(kValueSelection, "v2;manual;" + uid(0, 1) + ";0");
    auto d = start("one", kEnglish);
    ASSERT_NE(d->window(), nullptr);
    d->choose(IDC_SAMPLING, 1);
    EXPECT_TRUE(d->enabled(IDC_ARBITRATION));
    EXPECT_TRUE(d->enabled(IDC_DATA));
    // Just below and just above the range, an empty box, and a bad data point beside a good
    // arbitration point.
    for (const auto& [nominal, data] : {std::pair<std::u16string, std::u16string>{u"0", u"80"},
                                        {u"101", u"80"},
                                        {u"", u"80"},
                                        {u"75", u"0"}}) {
        // Empties the status line first; otherwise the message of the previous round would satisfy
        // the wait below.
        d->type(IDC_STATUS, u"");
        d->type(IDC_ARBITRATION, nominal);
        d->type(IDC_DATA, data);
        d->click(IDOK);
        EXPECT_TRUE(d->waitForStatus(kEnglish.strings.at(334)));
        EXPECT_TRUE(d->running());
    }
    EXPECT_EQ(readString(kValueSelection), "v2;manual;" + uid(0, 1) + ";0");
    // Both ends of the range, 100 and 1, are allowed.
    d->type(IDC_ARBITRATION, u"100");
    d->type(IDC_DATA, u"1");
    d->click(IDOK);
    EXPECT_EQ(d->waitForExit(), 0u);
    EXPECT_EQ(readString(kValueSelection), "v4;manual;" + uid(0, 1) + ";0;100;1");
}

TEST_F(ToolDialog, EtasLanguageSettingChoosesChineseUnlessTheSwitchSaysOtherwise) {
    const std::u16string chinese = u"Chinese";
    std::vector<unsigned char> bytes;
    // Registry strings are UTF-16 with the low byte first. For ASCII the high byte is 0, so the 7
    // letters give 14 bytes and the terminator makes 16.
    for (char16_t c : chinese) bytes.insert(bytes.end(), {static_cast<unsigned char>(c), 0});
    bytes.insert(bytes.end(), {0, 0});
    ASSERT_EQ(platform::writeRegistryValue(platform::RegistryRoot::CurrentUser,
                                           platform::RegistryView::Bits64,
                                           "Software\\ETAS\\General", "Language", 1, bytes.data(),
                                           static_cast<uint32_t>(bytes.size())),
              platform::StoreResult::Ok);
    // start() always passes a language switch, so this test sets the bench and creates its
    // sessions itself.
    platform::setEnvironment("QVAPI_STUB_BENCH", "one");
    {
        // No switch here, so the registry value decides. The block ends this dialog before the
        // next one starts.
        DialogSession d(binaryFolder() / "tool-fixture-bench" / "QVJ2534Config.exe", {});
        ASSERT_TRUE(d.waitForDialog());
        EXPECT_EQ(d.caption(), kChinese.caption);
        EXPECT_EQ(d.text(IDC_STATUS), kChinese.strings.at(329));
    }
    {
        // The registry value is still Chinese; the switch has to win over it.
        DialogSession d(binaryFolder() / "tool-fixture-bench" / "QVJ2534Config.exe",
                        {L"--language=en"});
        ASSERT_TRUE(d.waitForDialog());
        EXPECT_EQ(d.caption(), kEnglish.caption);
    }
    (void)platform::deleteRegistryTree(platform::RegistryRoot::CurrentUser,
                                       platform::RegistryView::Bits64, "Software\\ETAS");
}

}  // namespace
}  // namespace qvj::test
