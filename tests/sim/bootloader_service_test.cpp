// Every service of the reprogramming target and the negative answers it
// gives, as one table: the stage the ECU is brought to, the request, the answer.
#include <optional>
#include <string>

#include "bootloader_fixture.h"

namespace qvsim_test {
namespace {

// One row of the table, filled in order by aggregate initialization. A row that stopped after the
// request would expect silence, because the optional would start out empty, and a row that sets
// functional has to spell out its answer first.
struct Case {
    // Becomes the last part of the GoogleTest name, so it has to be unique in the table and made
    // of letters, digits and underscores only.
    const char* name;
    // Decides which check the request meets. The same download of 0x100 bytes at 0x1000 gets 0x7F
    // (wrong session) at Extended, 0x33 (locked) at Programming and 74 20 0F FF at Unlocked.
    Stage stage;
    // The UDS payload from the service byte on, without transport framing. In download requests
    // the third byte gives the field widths: 0x22 in DownloadShortForm means two address bytes, 10
    // 00, and two length bytes, 01 00, the same range as 0x44 with 0x1000 and 0x100.
    Bytes request;
    // Where a request is wrong in two ways, the row also fixes which check comes first: 27 02 with
    // a two-byte key and no seed asked for gets 0x13 for its length, not 0x24 for the missing
    // seed.
    std::optional<Bytes> answer;  // nothing: the node stays silent
    // Sends to the functional address instead of the node's own, which changes some answers: 10 04
    // sent physically gets 7F 10 12 and sent functionally gets nothing, while 10 03 is answered
    // with 50 03 either way.
    bool functional = false;
};

// WithParamInterface adds GetParam() without bringing in a second testing::Test base, as the
// bootloader fixture already has one.
class BootloaderService : public BootloaderTest, public testing::WithParamInterface<Case> {};

// Runs one row from start to finish on a bench of its own, as GoogleTest makes a new fixture
// object for each test. Rows can therefore erase, unlock or reset without touching one another,
// and their order in the table has no effect.
TEST_P(BootloaderService, Answers) {
    const Case& c = GetParam();
    // Has to come before reach(), which sends its requests through the tester created here.
    start();
    reach(c.stage);
    if (c.functional)
        tester().sendTo(0x7DF, c.request);
    else
        tester().send(c.request);
    const auto answers = tester().answers();
    if (!c.answer) {
        // The message is evaluated only when the check fails, so front() is not called on an empty
        // list.
        EXPECT_TRUE(answers.empty()) << "an answer of " << answers.front().size() << " bytes";
        // Leaves before the comparison below, which would dereference an optional that holds
        // nothing.
        return;
    }
    // Exactly one answer: a 0x78 sent ahead of the final one would fail the row too. It is an
    // ASSERT because the next line reads the first element.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], *c.answer);
}

// 0x100 bytes, as many as reach(Stage::Downloading) asks for, so one block fills the whole
// download; BeyondRequestedLength sends one byte more and gets 0x71. The parentheses mean count
// and value; in braces the two numbers would be two elements.
const Bytes kData100(kDownloadSize, 0xA5);

// A positive answer starts with the service byte plus 0x40; a refusal is 7F, the service and a
// code. Bit 0x80 in a sub-function suppresses the positive answer, so 10 83 is a silent 10 03. In
// 50 03 00 32 01 F4, 0x0032 is 50 ms for P2 and 0x01F4 is 500 steps of 10 ms, 5 s, for P2*. Range
// rows follow the bench: erasing 0x2000 at 0xF000 ends at 0x11000, past the 0x10000 of the first
// range. Mask 0x08 finds the DTC with status 0x09, not the one with 0x00.
INSTANTIATE_TEST_SUITE_P(
    Table, BootloaderService,
    testing::Values(
        // Sessions
        Case{"DefaultSession", Stage::Default, {0x10, 0x01}, Bytes{0x50, 0x01, 0x00, 0x32, 0x01, 0xF4}},
        Case{"ExtendedSession", Stage::Default, {0x10, 0x03}, Bytes{0x50, 0x03, 0x00, 0x32, 0x01, 0xF4}},
        Case{"ProgrammingFromDefaultRefused", Stage::Default, {0x10, 0x02}, Bytes{0x7F, 0x10, 0x7E}},
        Case{"ProgrammingFromExtended", Stage::Extended, {0x10, 0x02}, Bytes{0x50, 0x02, 0x00, 0x32, 0x01, 0xF4}},
        Case{"SessionSuppressed", Stage::Default, {0x10, 0x83}, std::nullopt},
        Case{"SessionUnknown", Stage::Default, {0x10, 0x04}, Bytes{0x7F, 0x10, 0x12}},
        Case{"SessionUnknownFunctionalIsQuiet", Stage::Default, {0x10, 0x04}, std::nullopt, true},
        Case{"SessionFunctional", Stage::Default, {0x10, 0x03}, Bytes{0x50, 0x03, 0x00, 0x32, 0x01, 0xF4}, true},
        Case{"SessionLength", Stage::Default, {0x10}, Bytes{0x7F, 0x10, 0x13}},
        Case{"ActiveSessionDid", Stage::Programming, {0x22, 0xF1, 0x86}, Bytes{0x62, 0xF1, 0x86, 0x02}},
        // Reset and tester present
        Case{"HardReset", Stage::Default, {0x11, 0x01}, Bytes{0x51, 0x01}},
        Case{"SoftResetSuppressed", Stage::Programming, {0x11, 0x83}, std::nullopt},
        Case{"ResetUnknown", Stage::Default, {0x11, 0x05}, Bytes{0x7F, 0x11, 0x12}},
        Case{"ResetLength", Stage::Default, {0x11, 0x01, 0x00}, Bytes{0x7F, 0x11, 0x13}},
        Case{"TesterPresent", Stage::Default, {0x3E, 0x00}, Bytes{0x7E, 0x00}},
        Case{"TesterPresentSuppressed", Stage::Extended, {0x3E, 0x80}, std::nullopt, true},
        Case{"TesterPresentUnknown", Stage::Default, {0x3E, 0x01}, Bytes{0x7F, 0x3E, 0x12}},
        Case{"TesterPresentLength", Stage::Default, {0x3E}, Bytes{0x7F, 0x3E, 0x13}},
        // Communication control and DTC setting
        Case{"CommunicationControlInDefault", Stage::Default, {0x28, 0x03, 0x01}, Bytes{0x7F, 0x28, 0x7F}},
        Case{"CommunicationControl", Stage::Extended, {0x28, 0x03, 0x01}, Bytes{0x68, 0x03}},
        Case{"CommunicationControlSuppressed", Stage::Extended, {0x28, 0x83, 0x03}, std::nullopt},
        Case{"CommunicationControlUnknown", Stage::Extended, {0x28, 0x04, 0x01}, Bytes{0x7F, 0x28, 0x12}},
        Case{"CommunicationControlLength", Stage::Extended, {0x28, 0x00}, Bytes{0x7F, 0x28, 0x13}},
        Case{"CommunicationTypeNone", Stage::Extended, {0x28, 0x00, 0x00}, Bytes{0x7F, 0x28, 0x31}},
        Case{"DtcSettingInDefault", Stage::Default, {0x85, 0x02}, Bytes{0x7F, 0x85, 0x7F}},
        Case{"DtcSettingOff", Stage::Extended, {0x85, 0x02}, Bytes{0xC5, 0x02}},
        Case{"DtcSettingSuppressed", Stage::Extended, {0x85, 0x82}, std::nullopt},
        Case{"DtcSettingUnknown", Stage::Extended, {0x85, 0x03}, Bytes{0x7F, 0x85, 0x12}},
        Case{"DtcSettingLength", Stage::Extended, {0x85}, Bytes{0x7F, 0x85, 0x13}},
        // Security access
        Case{"SecurityInDefault", Stage::Default, {0x27, 0x01}, Bytes{0x7F, 0x27, 0x7F}},
        Case{"SecurityUnknownLevel", Stage::Extended, {0x27, 0x03}, Bytes{0x7F, 0x27, 0x12}},
        Case{"SecurityKeyWithoutSeed", Stage::Extended, {0x27, 0x02, 1, 2, 3, 4}, Bytes{0x7F, 0x27, 0x24}},
        Case{"SecurityKeyLength", Stage::Extended, {0x27, 0x02, 1, 2}, Bytes{0x7F, 0x27, 0x13}},
        Case{"SecurityLength", Stage::Extended, {0x27}, Bytes{0x7F, 0x27, 0x13}},
        Case{"ZeroSeedWhenUnlocked", Stage::Unlocked, {0x27, 0x01}, Bytes{0x67, 0x01, 0, 0, 0, 0}},
        // Locked
        Case{"DownloadLocked", Stage::Programming, downloadRequest(0x1000, 0x100), Bytes{0x7F, 0x34, 0x33}},
        Case{"EraseLocked", Stage::Programming, eraseRequest(0, 0x1000), Bytes{0x7F, 0x31, 0x33}},
        Case{"WriteDidLocked", Stage::Extended, {0x2E, 0xF1, 0x99, 1, 2, 3, 4}, Bytes{0x7F, 0x2E, 0x33}},
        // Download outside the programming session
        Case{"DownloadInExtended", Stage::Extended, downloadRequest(0x1000, 0x100), Bytes{0x7F, 0x34, 0x7F}},
        Case{"TransferInExtended", Stage::Extended, {0x36, 0x01, 0x00}, Bytes{0x7F, 0x36, 0x7F}},
        Case{"ExitInExtended", Stage::Extended, {0x37}, Bytes{0x7F, 0x37, 0x7F}},
        Case{"EraseInExtended", Stage::Extended, eraseRequest(0, 0x1000), Bytes{0x7F, 0x31, 0x22}},
        // Sequence
        Case{"TransferWithoutDownload", Stage::Unlocked, {0x36, 0x01, 0x00}, Bytes{0x7F, 0x36, 0x24}},
        Case{"ExitWithoutDownload", Stage::Unlocked, {0x37}, Bytes{0x7F, 0x37, 0x24}},
        Case{"CheckWithoutDownload", Stage::Programming, {0x31, 0x01, 0x02, 0x02, 0, 0, 0, 0}, Bytes{0x7F, 0x31, 0x24}},
        Case{"DependenciesWithoutDownload", Stage::Programming, {0x31, 0x01, 0xFF, 0x01}, Bytes{0x71, 0x01, 0xFF, 0x01, 0x01}},
        // Routine control
        Case{"RoutineUnknown", Stage::Programming, {0x31, 0x01, 0x12, 0x34}, Bytes{0x7F, 0x31, 0x31}},
        Case{"RoutineStop", Stage::Programming, {0x31, 0x02, 0xFF, 0x00}, Bytes{0x7F, 0x31, 0x12}},
        Case{"RoutineLength", Stage::Programming, {0x31, 0x01, 0xFF}, Bytes{0x7F, 0x31, 0x13}},
        Case{"EraseWithoutRange", Stage::Unlocked, {0x31, 0x01, 0xFF, 0x00}, Bytes{0x7F, 0x31, 0x13}},
        Case{"EraseBadFormat", Stage::Unlocked, {0x31, 0x01, 0xFF, 0x00, 0x00}, Bytes{0x7F, 0x31, 0x31}},
        Case{"EraseOutsideMemory", Stage::Unlocked, eraseRequest(0xF000, 0x2000), Bytes{0x7F, 0x31, 0x31}},
        Case{"EraseEmpty", Stage::Unlocked, eraseRequest(0, 0), Bytes{0x7F, 0x31, 0x31}},
        Case{"EraseWhileDownloading", Stage::Downloading, eraseRequest(0, 0x1000), Bytes{0x7F, 0x31, 0x22}},
        // Request download
        Case{"Download", Stage::Unlocked, downloadRequest(0x1000, 0x100), Bytes{0x74, 0x20, 0x0F, 0xFF}},
        Case{"DownloadSecondRange", Stage::Unlocked, downloadRequest(0x80000000, 0x1000), Bytes{0x74, 0x20, 0x0F, 0xFF}},
        Case{"DownloadShortForm", Stage::Unlocked, {0x34, 0x00, 0x22, 0x10, 0x00, 0x01, 0x00}, Bytes{0x74, 0x20, 0x0F, 0xFF}},
        Case{"DownloadCompressed", Stage::Unlocked, {0x34, 0x10, 0x11, 0x00, 0x10}, Bytes{0x7F, 0x34, 0x31}},
        Case{"DownloadBadFormat", Stage::Unlocked, {0x34, 0x00, 0x05, 0x00, 0x10}, Bytes{0x7F, 0x34, 0x31}},
        Case{"DownloadLength", Stage::Unlocked, {0x34, 0x00, 0x44, 0x00, 0x00}, Bytes{0x7F, 0x34, 0x13}},
        Case{"DownloadTooShort", Stage::Unlocked, {0x34, 0x00}, Bytes{0x7F, 0x34, 0x13}},
        Case{"DownloadAcrossRanges", Stage::Unlocked, downloadRequest(0xFF00, 0x200), Bytes{0x7F, 0x34, 0x31}},
        Case{"DownloadEmpty", Stage::Unlocked, downloadRequest(0x1000, 0), Bytes{0x7F, 0x34, 0x31}},
        Case{"DownloadTwice", Stage::Downloading, downloadRequest(0x2000, 0x10), Bytes{0x7F, 0x34, 0x22}},
        // Transfer data
        Case{"FirstBlock", Stage::Downloading, block(0x01, {1, 2, 3}), Bytes{0x76, 0x01}},
        Case{"WrongCounter", Stage::Downloading, block(0x02, {1, 2, 3}), Bytes{0x7F, 0x36, 0x73}},
        Case{"CounterZeroFirst", Stage::Downloading, block(0x00, {1, 2, 3}), Bytes{0x7F, 0x36, 0x73}},
        Case{"BeyondRequestedLength", Stage::Downloading, block(0x01, Bytes(kDownloadSize + 1, 0)), Bytes{0x7F, 0x36, 0x71}},
        Case{"WholeLength", Stage::Downloading, block(0x01, kData100), Bytes{0x76, 0x01}},
        Case{"BlockWithoutData", Stage::Downloading, {0x36, 0x01}, Bytes{0x7F, 0x36, 0x13}},
        Case{"ExitBeforeAllArrived", Stage::Downloading, {0x37}, Bytes{0x7F, 0x37, 0x24}},
        // Data identifiers
        Case{"WriteDid", Stage::Unlocked, {0x2E, 0xF1, 0x99, 1, 2, 3, 4}, Bytes{0x6E, 0xF1, 0x99}},
        Case{"WriteDidLength", Stage::Unlocked, {0x2E, 0xF1, 0x99, 1, 2, 3}, Bytes{0x7F, 0x2E, 0x13}},
        Case{"WriteDidUnknown", Stage::Unlocked, {0x2E, 0x12, 0x34, 0}, Bytes{0x7F, 0x2E, 0x31}},
        Case{"WriteDidReadOnly", Stage::Unlocked, {0x2E, 0x01, 0x00, 1, 2}, Bytes{0x7F, 0x2E, 0x31}},
        Case{"ReadWritableDid", Stage::Default, {0x22, 0xF1, 0x99}, Bytes{0x62, 0xF1, 0x99, 0x20, 0x24, 0x01, 0x01}},
        Case{"ReadTwoDids", Stage::Default, {0x22, 0x01, 0x00, 0xF1, 0x86}, Bytes{0x62, 0x01, 0x00, 0x12, 0x34, 0xF1, 0x86, 0x01}},
        Case{"ReadDidUnknown", Stage::Default, {0x22, 0x12, 0x34}, Bytes{0x7F, 0x22, 0x31}},
        Case{"ReadDidLength", Stage::Default, {0x22, 0x12}, Bytes{0x7F, 0x22, 0x13}},
        // DTCs
        Case{"DtcsByMask", Stage::Default, {0x19, 0x02, 0x08}, Bytes{0x59, 0x02, 0xFF, 0x12, 0x34, 0x56, 0x09}},
        Case{"DtcsByMaskNone", Stage::Default, {0x19, 0x02, 0x20}, Bytes{0x59, 0x02, 0xFF}},
        Case{"SupportedDtcs", Stage::Default, {0x19, 0x0A}, Bytes{0x59, 0x0A, 0xFF, 0x12, 0x34, 0x56, 0x09, 0xC0, 0x12, 0x34, 0x00}},
        Case{"DtcReportUnknown", Stage::Default, {0x19, 0x01, 0xFF}, Bytes{0x7F, 0x19, 0x12}},
        Case{"DtcByMaskLength", Stage::Default, {0x19, 0x02}, Bytes{0x7F, 0x19, 0x13}},
        Case{"ClearAllDtcs", Stage::Default, {0x14, 0xFF, 0xFF, 0xFF}, Bytes{0x54}},
        Case{"ClearOneDtc", Stage::Default, {0x14, 0x12, 0x34, 0x56}, Bytes{0x54}},
        Case{"ClearUnknownDtc", Stage::Default, {0x14, 0x12, 0x34, 0x57}, Bytes{0x7F, 0x14, 0x31}},
        Case{"ClearLength", Stage::Default, {0x14, 0xFF}, Bytes{0x7F, 0x14, 0x13}},
        // Others
        Case{"ObdStillAnswered", Stage::Default, {0x01, 0x0C}, Bytes{0x41, 0x0C, 0x0D, 0x48}, true},
        Case{"UnknownService", Stage::Default, {0x99, 0x00}, Bytes{0x7F, 0x99, 0x11}},
        Case{"UnknownServiceFunctionalIsQuiet", Stage::Default, {0x99, 0x00}, std::nullopt, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qvsim_test
