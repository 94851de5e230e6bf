// The dialog's behaviour on an in-memory view: what each saved selection and
// each bench shows, what user actions change and what Save stores.
#include "config_dialog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "channel_info.h"
#include "fake_view.h"
#include "resource.h"
#include "selection_store.h"
#include "settings_fixture.h"

namespace qvj::test {
namespace {

using tool::ConfigDialog;
using tool::ConfigState;
using tool::ControlEvent;

// Device and port number together identify a port: the device goes into the first UID byte and the
// last firmware part, so device 1 gets a UID starting with 0xC1 and firmware 1.2.0.1. The
// remaining UID bytes are fixed at 1 to 11.
ChannelInfo makePort(int device, uint16_t port, uint16_t caps, const char* name) {
    ChannelInfo p{};
    // Copies no terminator. A shorter name ends at the zeroes from p{}, while one that fills
    // modelName has no NUL at all.
    std::memcpy(p.modelName, name, std::min(std::strlen(name), sizeof p.modelName));
    p.deviceUid[0] = static_cast<uint8_t>(0xC0 + device);
    for (int k = 1; k < 12; ++k) p.deviceUid[k] = static_cast<uint8_t>(k);
    p.firmware[0] = 1, p.firmware[1] = 2, p.firmware[2] = 0,
    p.firmware[3] = static_cast<uint8_t>(device);
    p.port = port;
    p.capabilities = caps;
    return p;
}

// The capabilities and the empty name given here don't reach the UID text, so this matches ports
// made with other ones, such as kFd with 0x0006.
std::string uidOf(int device, int port) {
    return channelUidText(makePort(device, static_cast<uint16_t>(port), 2, ""));
}

std::u16string u16(const std::string& s) { return {s.begin(), s.end()}; }

// The bench the fake QV_Enumerate reports.
struct Bench {
    std::vector<ChannelInfo> ports;
    QvStatus enumerateStatus = 0;
    bool bindFails = false;
    int enumerations = 0;
};
// Global because the fakes are plain function pointers and can't carry state; SetUp resets it for
// every test.
Bench bench;

// On entry *count is the room in infos, on return the number written: with 3 ports and room for 2
// it copies 2 and returns 0. A failing status leaves both untouched. The call is counted before
// that check, so failed scans count too.
QvStatus QVAPI_CALL fakeEnumerate(ChannelInfo* infos, int32_t* count) {
    ++bench.enumerations;
    if (bench.enumerateStatus != 0) return bench.enumerateStatus;
    const auto n = std::min<size_t>(bench.ports.size(), static_cast<size_t>(*count));
    for (size_t i = 0; i < n; ++i) infos[i] = bench.ports[i];
    *count = static_cast<int32_t>(n);
    return 0;
}
// One byte for each part, highest first: the dialog shows this as 2.1.0.3.
uint32_t QVAPI_CALL fakeVersion() { return 0x02010003; }
QvStatus QVAPI_CALL fakeUnInit() { return 0; }

// Takes the loader's place in the dialog. An api already bound returns at once, even if bindFails
// was set since, so a test of a failed bind needs a ConfigState that is not bound yet.
bool fakeLoad(NativeApi& api, std::string& failure) {
    if (api.loaded) return true;
    if (bench.bindFails) {
        failure = "Cannot load the matching private QVAPI companion";
        return false;
    }
    api.QV_Enumerate = fakeEnumerate;
    api.QV_GetVersion = fakeVersion;
    api.QV_UnInit = fakeUnInit;
    api.loaded = true;
    return true;
}

// This port and kClassic sit on one device and share a name. Capability bit 0x0004, set here and
// missing there, is what lets the dialog offer the data-phase sample point.
const ChannelInfo kFd = makePort(0, 1, 0x0006, "QV USB-CANFD");
const ChannelInfo kClassic = makePort(0, 2, 0x0002, "QV USB-CANFD");
const ChannelInfo kOther = makePort(1, 1, 0x0006, "QV Mini");

// Plays the user on a FakeView. open() builds the dialog on state and view, pick() and type()
// change the view and send the matching event, click() sends only the event, and tests read the
// results from the view, the state and the settings store.
class ToolConfigDialog : public SettingsTest {
  protected:
    void SetUp() override {
        SettingsTest::SetUp();
        bench = Bench{};
    }

    // state and view belong to the fixture and survive the dialog, so a test that opens several
    // times must reset both first, or earlier choices and the bound api carry over.
    void open() {
        dialog_ = std::make_unique<ConfigDialog>(state, view, fakeLoad);
        dialog_->initialise();
    }
    void pick(int control, int item) {
        view.selectItem(control, item);
        dialog_->onCommand(control, ControlEvent::SelectionChanged);
    }
    void type(int control, const std::u16string& text) {
        view.setText(control, text);
        dialog_->onCommand(control, ControlEvent::TextChanged);
    }
    // Sends the event without asking whether the control is enabled, so the dialog's own checks
    // are tested for a disabled Save button.
    void click(int control) { dialog_->onCommand(control, ControlEvent::Clicked); }

    std::u16string status() const { return view.text(IDC_STATUS); }
    std::string saved() const { return readString(kValueSelection); }

    // Declared before dialog_, so that the dialog, destroyed first, never outlives the state and
    // view it works on.
    ConfigState state;
    FakeView view;
    std::unique_ptr<ConfigDialog> dialog_;
};

// ---------------------------------------------------------------- opening

TEST_F(ToolConfigDialog, WithoutSavedChoiceAutoIsShownForEveryCount) {
    // Without a saved choice the mode is Auto, and the number of ports changes only the status
    // line: none, one and several ports each have their own text.
    const std::pair<std::vector<ChannelInfo>, int> cases[] = {
        {{}, IDS_AUTO_NONE}, {{kFd}, IDS_AUTO_ONE}, {{kFd, kClassic}, IDS_AUTO_MANY}};
    for (const auto& [ports, expected] : cases) {
        SCOPED_TRACE(ports.size());
        bench.ports = ports;
        state = ConfigState{};
        view = FakeView{};
        open();
        EXPECT_EQ(view.selectedItem(IDC_MODE), 0);
        EXPECT_EQ(view.itemTexts(IDC_CHANNEL), std::vector<std::u16string>{id(IDS_MODE_AUTO)});
        EXPECT_EQ(view.selectedItem(IDC_CHANNEL), 0);
        EXPECT_FALSE(view.isEnabled(IDC_CHANNEL));
        EXPECT_TRUE(view.isEnabled(tool::kIdOk));
        EXPECT_TRUE(view.isEnabled(IDC_TERMINATION));
        EXPECT_EQ(view.selectedItem(IDC_TERMINATION), 0);
        EXPECT_FALSE(view.isEnabled(IDC_SAMPLING));
        EXPECT_EQ(view.selectedItem(IDC_SAMPLING), 0);
        EXPECT_EQ(view.text(IDC_ARBITRATION), u"75");
        EXPECT_EQ(view.text(IDC_DATA), u"80");
        EXPECT_FALSE(view.isEnabled(IDC_ARBITRATION));
        EXPECT_FALSE(view.isEnabled(IDC_DATA));
        EXPECT_EQ(view.text(IDC_FIRMWARE), u"");
        EXPECT_EQ(status(), id(expected));
        EXPECT_EQ(view.text(IDC_VERSIONS), u"J2534 1.0.3.1 | QVAPI 2.1.0.3");
    }
}

TEST_F(ToolConfigDialog, FixedListsAndLimitsAreSetUp) {
    open();
    // This order fixes the item numbers used in the tests: 0 is Auto, off or default, 1 is Manual,
    // on or custom.
    EXPECT_EQ(view.itemTexts(IDC_MODE),
              (std::vector<std::u16string>{id(IDS_MODE_AUTO), id(IDS_MODE_MANUAL)}));
    EXPECT_EQ(view.itemTexts(IDC_TERMINATION),
              (std::vector<std::u16string>{id(IDS_TERMINATION_OFF), id(IDS_TERMINATION_ON)}));
    EXPECT_EQ(view.itemTexts(IDC_SAMPLING),
              (std::vector<std::u16string>{id(IDS_SAMPLING_DEFAULT), id(IDS_SAMPLING_CUSTOM)}));
    EXPECT_EQ(view.limits[IDC_ARBITRATION], 3);
    EXPECT_EQ(view.limits[IDC_DATA], 3);
}

TEST_F(ToolConfigDialog, SavedManualChoiceIsRestored) {
    bench.ports = {kFd, kClassic};
    // The v2 form holds mode, port UID and termination, separated by semicolons; an auto choice
    // leaves the UID out.
    setString(kValueSelection, "v2;manual;" + uidOf(0, 2) + ";1");
    open();
    EXPECT_EQ(view.selectedItem(IDC_MODE), 1);
    EXPECT_TRUE(view.isEnabled(IDC_CHANNEL));
    // Both ports share a name, so both carry their UIDs.
    EXPECT_EQ(view.itemTexts(IDC_CHANNEL),
              (std::vector<std::u16string>{u"QV USB-CANFD [" + u16(uidOf(0, 1)) + u"]",
                                           u"QV USB-CANFD [" + u16(uidOf(0, 2)) + u"]"}));
    EXPECT_EQ(view.selectedItem(IDC_CHANNEL), 1);
    EXPECT_EQ(view.selectedItem(IDC_TERMINATION), 1);
    EXPECT_TRUE(view.isEnabled(tool::kIdOk));
    EXPECT_TRUE(view.isEnabled(IDC_SAMPLING));
    EXPECT_EQ(view.selectedItem(IDC_SAMPLING), 0);
    EXPECT_EQ(view.text(IDC_FIRMWARE), u"1.2.0.0");
    EXPECT_EQ(status(), id(IDS_CHOICE_RESTORED));
    EXPECT_EQ(saved(), "v2;manual;" + uidOf(0, 2) + ";1");  // opening stores nothing
}

TEST_F(ToolConfigDialog, UnpluggedManualChoiceShowsAPlaceholderUntilAnotherPortIsPicked) {
    bench.ports = {kFd, kClassic};
    // No port on the bench belongs to device 5, which plays an adapter that was saved and then
    // unplugged.
    setString(kValueSelection, "v2;manual;" + uidOf(5, 1) + ";1");
    open();
    EXPECT_EQ(view.selectedItem(IDC_MODE), 1);
    // The placeholder takes item 0 and pushes both ports down by one. Item 2 picked below is
    // therefore kClassic, which becomes item 1 when the placeholder goes.
    ASSERT_EQ(view.itemCount(IDC_CHANNEL), 3);
    EXPECT_EQ(view.selectedText(IDC_CHANNEL), id(IDS_SELECTED_UNAVAILABLE));
    EXPECT_EQ(view.selectedItem(IDC_CHANNEL), 0);
    EXPECT_TRUE(view.isEnabled(IDC_CHANNEL));
    EXPECT_FALSE(view.isEnabled(tool::kIdOk));
    EXPECT_FALSE(view.isEnabled(IDC_TERMINATION));
    EXPECT_FALSE(view.isEnabled(IDC_SAMPLING));
    EXPECT_EQ(status(), id(IDS_CHANNEL_UNAVAILABLE));

    pick(IDC_CHANNEL, 2);
    EXPECT_EQ(view.itemCount(IDC_CHANNEL), 2);
    EXPECT_EQ(view.selectedItem(IDC_CHANNEL), 1);
    EXPECT_TRUE(view.isEnabled(tool::kIdOk));
    EXPECT_TRUE(view.isEnabled(IDC_TERMINATION));
    EXPECT_EQ(status(), id(IDS_RECONNECT));
    EXPECT_EQ(state.selectedUid, uidOf(0, 2));
}

void setSelectionDword(uint32_t value) { setDword(kValueSelection, value); }

TEST_F(ToolConfigDialog, EveryInvalidOrUnreadableSelectionOpensTheInvalidState) {
    const std::string uid = uidOf(0, 1);
    std::string lower = uid;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Each entry is a function so that it stores its value inside the loop, after the store has
    // been cleared. The NUL case passes 12 bytes: 9 characters, the embedded NUL, the x and the
    // literal's own NUL.
    const std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"auto with 2", [] { setString(kValueSelection, "v2;auto;2"); }},
        {"auto with blank", [] { setString(kValueSelection, "v2;auto;1 "); }},
        {"lower-case UID", [&] { setString(kValueSelection, "v2;manual;" + lower + ";1"); }},
        {"older form, bad digit", [&] { setString(kValueSelection, uid + ";1"); }},
        {"garbage", [] { setString(kValueSelection, "x"); }},
        {"sample point 075", [&] { setString(kValueSelection, "v3;manual;" + uid + ";0;075;80"); }},
        {"sample point 101", [&] { setString(kValueSelection, "v4;manual;" + uid + ";1;75;101"); }},
        {"five fields", [&] { setString(kValueSelection, "v3;manual;" + uid + ";0;75"); }},
        {"termination 2", [&] { setString(kValueSelection, "v3;manual;" + uid + ";2;75;80"); }},
        {"v3 auto", [] { setString(kValueSelection, "v3;auto;0;75;80"); }},
        {"80 characters", [] { setString(kValueSelection, std::string(80, 'a')); }},
        {"not a string", [] { setSelectionDword(1); }},
        {"empty value", [] { setRaw(kValueSelection, platform::kTypeString, "", 0); }},
        {"embedded NUL",
         [] { setRaw(kValueSelection, platform::kTypeString, "v2;auto;0\0x", 12); }},
        {"Device not a UID", [] { setString(kValueDevice, "port-1"); }},
        {"Device with bad termination",
         [&] {
             // The older form uses two values: the port in kValueDevice and its termination in a
             // value named after the UID. There 1 is refused, while a later test has 3 read as on.
             setString(kValueDevice, uid);
             setDword((std::string(kValueTerminationPrefix) + uid).c_str(), 1);
         }},
    };
    bench.ports = {kFd, kClassic};
    for (const auto& [name, store] : cases) {
        SCOPED_TRACE(name);
        // Every round ends by saving "v2;auto;0", which would otherwise still be there in the
        // rounds that store only the older values.
        clearSettings();
        store();
        state = ConfigState{};
        view = FakeView{};
        open();
        EXPECT_FALSE(state.modeValid);
        EXPECT_EQ(view.selectedItem(IDC_MODE), -1);
        EXPECT_FALSE(view.isEnabled(IDC_CHANNEL));
        EXPECT_EQ(view.selectedText(IDC_CHANNEL), id(IDS_SELECTED_UNAVAILABLE));
        EXPECT_FALSE(view.isEnabled(tool::kIdOk));
        EXPECT_FALSE(view.isEnabled(IDC_TERMINATION));
        EXPECT_FALSE(view.isEnabled(IDC_SAMPLING));
        EXPECT_EQ(status(), id(IDS_INVALID_SELECTION));

        click(tool::kIdOk);  // Save does nothing here
        EXPECT_EQ(view.endedWith, 0);

        pick(IDC_MODE, 0);  // leaving the state by choosing a mode
        EXPECT_TRUE(state.modeValid);
        EXPECT_TRUE(view.isEnabled(tool::kIdOk));
        EXPECT_EQ(status(), id(IDS_AUTO_MANY));
        click(tool::kIdOk);
        EXPECT_EQ(view.endedWith, tool::kIdOk);
        EXPECT_EQ(saved(), "v2;auto;0");
    }
}

TEST_F(ToolConfigDialog, FailuresBeforeTheListShowTheirStatus) {
    struct Case {
        const char* name;
        bool bindFails;
        QvStatus enumerateStatus;
        const char* selection;
        int status;
        const char16_t* versions;
    };
    const std::string manual = "v2;manual;" + uidOf(0, 1) + ";0";
    // The QVAPI version appears only where the scan succeeded; a failed scan drops it though the
    // library was bound. An empty bench is a successful scan with no ports.
    const Case cases[] = {
        {"binding fails", true, 0, nullptr, IDS_CANNOT_LOAD_QVAPI, u"J2534 1.0.3.1"},
        {"scan fails", false, 0x1400, nullptr, IDS_SCAN_FAILED, u"J2534 1.0.3.1"},
        {"manual, no port", false, 0, manual.c_str(), IDS_NO_DEVICE,
         u"J2534 1.0.3.1 | QVAPI 2.1.0.3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clearSettings();
        if (c.selection != nullptr) setString(kValueSelection, c.selection);
        bench = Bench{};
        bench.bindFails = c.bindFails;
        bench.enumerateStatus = c.enumerateStatus;
        state = ConfigState{};
        view = FakeView{};
        open();
        EXPECT_EQ(status(), id(c.status));
        EXPECT_EQ(view.itemTexts(IDC_CHANNEL), std::vector<std::u16string>{id(IDS_NO_DEVICE)});
        EXPECT_FALSE(view.isEnabled(IDC_CHANNEL));
        EXPECT_EQ(view.text(IDC_VERSIONS), c.versions);
    }
}

TEST_F(ToolConfigDialog, WithoutTheLibraryAutoCanStillBeSaved) {
    // Auto names no port, so saving it depends on neither a bound library nor a scan.
    bench.bindFails = true;
    open();
    EXPECT_TRUE(view.isEnabled(tool::kIdOk));
    pick(IDC_TERMINATION, 1);
    click(tool::kIdOk);
    EXPECT_EQ(view.endedWith, tool::kIdOk);
    EXPECT_EQ(saved(), "v2;auto;1");
}

// ---------------------------------------------------------------- labels

TEST_F(ToolConfigDialog, ChannelLabelFallsBackToTheUid) {
    ChannelInfo full = makePort(2, 3, 2, "");
    // Fills the whole field and leaves no terminator; the expected label of 64 characters shows
    // that reading stops at the field's end.
    std::memset(full.modelName, 'M', sizeof full.modelName);
    // A name becomes the label only if it is non-empty, valid UTF-8: E4 B8 AD decodes to U+4E2D. A
    // lone continuation byte or an encoded surrogate discards the whole name, not just the bad
    // bytes.
    const std::pair<ChannelInfo, std::u16string> cases[] = {
        {makePort(2, 3, 2, "QV Mini"), u"QV Mini"},
        {makePort(2, 3, 2, "\xE4\xB8\xAD CAN"), u"\u4E2D CAN"},
        {makePort(2, 3, 2, ""), u16(uidOf(2, 3))},
        {makePort(2, 3, 2, "QV \x80"), u16(uidOf(2, 3))},
        {makePort(2, 3, 2, "\xED\xA0\x80"), u16(uidOf(2, 3))},  // a surrogate
        {full, std::u16string(64, u'M')},
    };
    for (const auto& [port, label] : cases) EXPECT_EQ(ConfigDialog::channelLabel(port), label);
}

TEST_F(ToolConfigDialog, DistinctNamesCarryNoUidAndEmptyNamesShowTheirUid) {
    bench.ports = {kFd, kOther, makePort(3, 1, 2, "")};
    setString(kValueSelection, "v2;manual;" + uidOf(1, 1) + ";0");
    open();
    EXPECT_EQ(view.itemTexts(IDC_CHANNEL),
              (std::vector<std::u16string>{u"QV USB-CANFD", u"QV Mini", u16(uidOf(3, 1))}));
    EXPECT_EQ(view.selectedItem(IDC_CHANNEL), 1);
}

// ---------------------------------------------------------------- mode and termination

TEST_F(ToolConfigDialog, ManualAndAutoKeepTheirOwnChoices) {
    bench.ports = {kFd, kClassic};
    setString(kValueSelection, "v2;manual;" + uidOf(0, 2) + ";1");
    open();
    pick(IDC_MODE, 0);  // to Auto
    EXPECT_EQ(view.itemTexts(IDC_CHANNEL), std::vector<std::u16string>{id(IDS_MODE_AUTO)});
    EXPECT_EQ(view.selectedItem(IDC_TERMINATION), 0);
    pick(IDC_TERMINATION, 1);
    EXPECT_TRUE(state.autoTermination);

    pick(IDC_MODE, 1);  // back to Manual
    EXPECT_EQ(view.selectedItem(IDC_CHANNEL), 1);
    EXPECT_EQ(view.selectedItem(IDC_TERMINATION), 1);
    EXPECT_EQ(status(), id(IDS_RECONNECT));
    pick(IDC_TERMINATION, 0);

    // By now Auto is on and Manual off, the reverse of the start, so a single shared value could
    // not pass the next two checks.
    pick(IDC_MODE, 0);
    EXPECT_EQ(view.selectedItem(IDC_TERMINATION), 1);  // Auto's own
    pick(IDC_MODE, 1);
    EXPECT_EQ(view.selectedItem(IDC_TERMINATION), 0);  // Manual's own
}

TEST_F(ToolConfigDialog, SwitchingToManualPicksTheFirstPort) {
    bench.ports = {kFd, kClassic};
    open();
    pick(IDC_MODE, 1);
    EXPECT_EQ(view.selectedItem(IDC_CHANNEL), 0);
    EXPECT_TRUE(view.isEnabled(IDC_CHANNEL));
    EXPECT_TRUE(view.isEnabled(tool::kIdOk));
    EXPECT_EQ(state.selectedUid, uidOf(0, 1));
    EXPECT_EQ(status(), id(IDS_RECONNECT));
    click(tool::kIdOk);
    EXPECT_EQ(saved(), "v2;manual;" + uidOf(0, 1) + ";0");
}

TEST_F(ToolConfigDialog, OlderTerminationPreferenceIsShownForAPickedPort) {
    bench.ports = {kFd, kClassic};
    setString(kValueSelection, "v2;manual;" + uidOf(0, 1) + ";0");
    // A per-port value kept beside the selection, which names port 1 and so says nothing about
    // port 2. Picking port 2 looks it up, and 3 is shown as on.
    setDword((std::string(kValueTerminationPrefix) + uidOf(0, 2)).c_str(), 3);
    open();
    pick(IDC_CHANNEL, 1);
    EXPECT_EQ(view.selectedItem(IDC_TERMINATION), 1);
    EXPECT_EQ(status(), id(IDS_RECONNECT));
}

TEST_F(ToolConfigDialog, UnreadableTerminationShowsOffUntilTheUserChoosesOne) {
    bench.ports = {kFd, kClassic};
    setString(kValueSelection, "v2;manual;" + uidOf(0, 1) + ";0");
    // 7 can't be read as a termination. The dialog shows off with a warning, and the user's
    // explicit choice replaces it.
    setDword((std::string(kValueTerminationPrefix) + uidOf(0, 2)).c_str(), 7);
    open();
    pick(IDC_CHANNEL, 1);
    EXPECT_EQ(view.selectedItem(IDC_TERMINATION), 0);
    EXPECT_EQ(status(), id(IDS_INVALID_TERMINATION));
    pick(IDC_TERMINATION, 1);
    EXPECT_EQ(status(), id(IDS_RECONNECT));
    click(tool::kIdOk);
    EXPECT_EQ(saved(), "v2;manual;" + uidOf(0, 2) + ";1");
}

// ---------------------------------------------------------------- sample points

TEST_F(ToolConfigDialog, CustomSamplePointsOnAClassicPortFixTheDataPhaseAt80) {
    bench.ports = {kFd, kClassic};
    // The v4 form adds the arbitration and data sample points after the termination, here 60 and
    // 80.
    setString(kValueSelection, "v4;manual;" + uidOf(0, 2) + ";0;60;80");
    open();
    EXPECT_EQ(view.selectedItem(IDC_SAMPLING), 1);
    EXPECT_TRUE(view.isEnabled(IDC_SAMPLING));
    EXPECT_EQ(view.text(IDC_ARBITRATION), u"60");
    EXPECT_TRUE(view.isEnabled(IDC_ARBITRATION));
    EXPECT_TRUE(view.isEnabled(IDC_LABEL_ARBITRATION));
    EXPECT_EQ(view.text(IDC_DATA), u"80");
    EXPECT_FALSE(view.isEnabled(IDC_DATA));
    EXPECT_FALSE(view.isEnabled(IDC_LABEL_DATA));

    type(IDC_ARBITRATION, u"65");
    type(IDC_DATA, u"70");  // disabled: ignored
    click(tool::kIdOk);
    EXPECT_EQ(view.endedWith, tool::kIdOk);
    EXPECT_EQ(saved(), "v4;manual;" + uidOf(0, 2) + ";0;65;80");
}

TEST_F(ToolConfigDialog, CustomSamplePointsOnACanFdPortUseBothEdits) {
    bench.ports = {kFd, kClassic};
    setString(kValueSelection, "v2;manual;" + uidOf(0, 1) + ";1");
    open();
    EXPECT_EQ(view.selectedItem(IDC_SAMPLING), 0);
    EXPECT_FALSE(view.isEnabled(IDC_ARBITRATION));
    pick(IDC_SAMPLING, 1);
    EXPECT_TRUE(view.isEnabled(IDC_ARBITRATION));
    EXPECT_TRUE(view.isEnabled(IDC_DATA));
    EXPECT_TRUE(view.isEnabled(IDC_LABEL_DATA));
    // The two ends of the accepted range, 1 and 100, both pass.
    type(IDC_ARBITRATION, u"1");
    type(IDC_DATA, u"100");
    click(tool::kIdOk);
    EXPECT_EQ(saved(), "v4;manual;" + uidOf(0, 1) + ";1;1;100");
}

TEST_F(ToolConfigDialog, DefaultSamplingShowsTheDefaultsButKeepsWhatWasTyped) {
    bench.ports = {kFd};
    setString(kValueSelection, "v2;manual;" + uidOf(0, 1) + ";0");
    open();
    pick(IDC_SAMPLING, 1);
    type(IDC_ARBITRATION, u"70");
    type(IDC_DATA, u"72");
    // Default sampling only covers the typed texts: the edits show 75 and 80, while 70 and 72 are
    // kept for the switch back.
    pick(IDC_SAMPLING, 0);
    EXPECT_EQ(view.text(IDC_ARBITRATION), u"75");
    EXPECT_EQ(view.text(IDC_DATA), u"80");
    EXPECT_FALSE(view.isEnabled(IDC_ARBITRATION));
    pick(IDC_SAMPLING, 1);
    EXPECT_EQ(view.text(IDC_ARBITRATION), u"70");
    EXPECT_EQ(view.text(IDC_DATA), u"72");
    pick(IDC_SAMPLING, 0);
    click(tool::kIdOk);
    EXPECT_EQ(saved(), "v2;manual;" + uidOf(0, 1) + ";0");  // default sampling: no sample points
}

TEST_F(ToolConfigDialog, SamplePointsOutsideOneToHundredAreRefused) {
    bench.ports = {kFd};
    const std::string before = "v2;manual;" + uidOf(0, 1) + ";0";
    // One edit is wrong in each row and the other valid, so each field's check is tested alone.
    // Empty text and non-digits are refused like numbers out of range.
    const std::pair<std::u16string, std::u16string> cases[] = {
        {u"0", u"80"}, {u"101", u"80"}, {u"", u"80"}, {u"7a", u"80"},
        {u"75", u"0"}, {u"75", u"101"}, {u"75", u""}, {u"75", u"-1"},
    };
    for (const auto& [nominal, data] : cases) {
        SCOPED_TRACE(std::string(nominal.begin(), nominal.end()) + "/" +
                     std::string(data.begin(), data.end()));
        setString(kValueSelection, before);
        state = ConfigState{};
        view = FakeView{};
        open();
        pick(IDC_SAMPLING, 1);
        type(IDC_ARBITRATION, nominal);
        type(IDC_DATA, data);
        click(tool::kIdOk);
        EXPECT_EQ(status(), id(IDS_SAMPLING_RANGE));
        EXPECT_EQ(view.endedWith, 0);
        EXPECT_EQ(saved(), before);
    }
}

TEST_F(ToolConfigDialog, EditsTheDialogWritesItselfAreNotUserChanges) {
    bench.ports = {kFd};
    open();
    // Plays the moment when the dialog itself fills an edit: with this flag set, a TextChanged
    // event must not mark a user change or alter the kept text.
    state.updatingEdits = true;
    type(IDC_ARBITRATION, u"50");
    state.updatingEdits = false;
    EXPECT_FALSE(state.userChanged);
    EXPECT_EQ(state.arbitrationText, u"75");
    type(IDC_ARBITRATION, u"50");  // disabled in Auto
    EXPECT_FALSE(state.userChanged);
}

// ---------------------------------------------------------------- save

TEST_F(ToolConfigDialog, SaveStoresTheChoiceInItsForm) {
    bench.ports = {kFd, kClassic};
    open();
    pick(IDC_TERMINATION, 1);
    click(tool::kIdOk);
    EXPECT_EQ(view.endedWith, tool::kIdOk);
    EXPECT_EQ(saved(), "v2;auto;1");
}

TEST_F(ToolConfigDialog, PortGoneAtSaveIsReportedAndNothingIsStored) {
    bench.ports = {kFd, kClassic};
    open();
    pick(IDC_MODE, 1);
    pick(IDC_CHANNEL, 1);
    // Save scans again, so a port lost since the last scan is noticed before anything is written.
    bench.ports = {kFd};  // unplugged meanwhile
    click(tool::kIdOk);
    EXPECT_EQ(view.endedWith, 0);
    // Not even the key exists, since SetUp cleared the store and Save stopped before writing.
    EXPECT_EQ(saved(), "<no key>");
    EXPECT_EQ(status(), id(IDS_CHANNEL_UNAVAILABLE));
    EXPECT_EQ(view.selectedText(IDC_CHANNEL), id(IDS_SELECTED_UNAVAILABLE));
    EXPECT_FALSE(view.isEnabled(tool::kIdOk));

    bench.enumerateStatus = 0x1400;  // a failed scan at Save time counts the same
    // The list now holds the placeholder and kFd, so item 1 is a port that was found; only the
    // failed scan can stop this Save.
    pick(IDC_CHANNEL, 1);
    click(tool::kIdOk);
    EXPECT_EQ(saved(), "<no key>");
}

TEST_F(ToolConfigDialog, WriterHoldingTheSelectionLockMakesSaveFail) {
    bench.ports = {kFd};
    open();
    // Another writer holds the lock from its own thread for longer than Save waits.
    std::promise<bool> held;
    // held tells the test whether the writer got the lock; release tells the writer to let go.
    std::promise<void> release;
    std::thread writer([&] {
        // A local of the thread, so the lock is released in the thread that took it, when the
        // lambda returns.
        platform::SystemLock lock;
        held.set_value(lock.acquire(
            "Global\\QUARVIS.QVJ2534.Selection." + *platform::currentUserSidText(), 0));
        release.get_future().wait();
    });
    const bool acquired = held.get_future().get();
    if (acquired) click(tool::kIdOk);  // waits out the writer's 5 s
    // Comes before the assertion even when the lock was not obtained: the writer waits for it
    // either way, and leaving the test with an unjoined thread would end the process.
    release.set_value();
    writer.join();
    ASSERT_TRUE(acquired);
    EXPECT_EQ(status(), id(IDS_CANNOT_SAVE));
    EXPECT_EQ(view.endedWith, 0);
    EXPECT_EQ(saved(), "<no key>");

    click(tool::kIdOk);  // free again
    EXPECT_EQ(saved(), "v2;auto;0");
}

TEST_F(ToolConfigDialog, CancelStoresNothing) {
    bench.ports = {kFd};
    open();
    pick(IDC_TERMINATION, 1);
    click(tool::kIdCancel);
    EXPECT_EQ(view.endedWith, tool::kIdCancel);
    EXPECT_EQ(saved(), "<no key>");
}

// ---------------------------------------------------------------- refresh

TEST_F(ToolConfigDialog, RefreshAfterAUserChangeKeepsTheUsersChoice) {
    bench.ports = {kFd, kClassic};
    open();
    pick(IDC_MODE, 1);
    pick(IDC_CHANNEL, 1);
    pick(IDC_TERMINATION, 1);
    setString(kValueSelection, "v2;auto;0");  // another writer meanwhile
    bench.ports = {kOther, kFd, kClassic};    // and a device arrives
    click(IDC_REFRESH);
    EXPECT_EQ(view.selectedItem(IDC_MODE), 1);
    // The choice follows the UID, not the position: kClassic was item 1 and is item 2 after kOther
    // arrives in front. The other writer's stored auto is ignored because the user has changed
    // something.
    EXPECT_EQ(view.selectedItem(IDC_CHANNEL), 2);
    EXPECT_EQ(view.selectedItem(IDC_TERMINATION), 1);
    EXPECT_EQ(status(), id(IDS_RECONNECT));
}

TEST_F(ToolConfigDialog, RefreshFollowsPortsLeavingAndComingBack) {
    bench.ports = {kFd, kClassic};
    setString(kValueSelection, "v2;manual;" + uidOf(0, 2) + ";1");
    open();
    bench.ports = {kFd};
    click(IDC_REFRESH);
    EXPECT_EQ(view.selectedText(IDC_CHANNEL), id(IDS_SELECTED_UNAVAILABLE));
    EXPECT_EQ(status(), id(IDS_CHANNEL_UNAVAILABLE));
    // The saved UID is remembered while its port is away, so its return restores the choice
    // without a pick. With no user change the status says restored rather than reconnect.
    bench.ports = {kFd, kClassic};
    click(IDC_REFRESH);
    EXPECT_EQ(view.selectedItem(IDC_CHANNEL), 1);
    EXPECT_EQ(status(), id(IDS_CHOICE_RESTORED));
}

TEST_F(ToolConfigDialog, BindingIsMadeOnceAndReusedByRefreshes) {
    bench.ports = {kFd};
    open();
    click(IDC_REFRESH);
    click(IDC_REFRESH);
    EXPECT_TRUE(state.api.loaded);
    // One scan on opening and one for each of the two refreshes.
    EXPECT_EQ(bench.enumerations, 3);
}

}  // namespace
}  // namespace qvj::test
