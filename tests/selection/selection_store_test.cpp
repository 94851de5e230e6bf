/*
 * Checks how the saved device selection and the termination preference are read from and written
 * to the settings store. Most tests plant a raw value, read it back through the selection
 * functions and compare both the result code and the fields left in the record. The writing tests
 * go the other way and compare the stored text. The result codes keep apart nothing saved, text
 * that breaks the rules, and data that cannot be interpreted. The last tests cover the lock
 * between writers and the parsing of sample points.
 */
#include "selection_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "settings_fixture.h"

namespace qvj {
namespace {

using test::SettingsTest;

const std::string kUid = "0123456789ABCDEF01234567:1";

class SelectionStore : public SettingsTest {};

// One stored text with the outcome and the fields it must leave behind. The fields are compared
// for refused texts too, so the table also fixes what a caller finds in the record after a failed
// read.
struct SelectionCase {
    std::string text;
    SelectionRead expected;
    uint32_t mode;
    bool termination;
    bool samplePoints;
    bool canFd;
};

TEST_F(SelectionStore, ReadsEveryFormat) {
    // Faults in a v2 text or in the form without a version give Invalid, while faults in v3 and v4
    // texts give Unreadable. In the form without a version the number after the UID is 3 for
    // termination on and 0 for off; 1 is refused. A bad UID beside a good termination digit still
    // leaves Manual and the termination in the record, whereas a bad digit leaves the defaults.
    const SelectionCase cases[] = {
        {"v2;auto;0", SelectionRead::Valid, DeviceSelection::Automatic, false, false, false},
        {"v2;auto;1", SelectionRead::Valid, DeviceSelection::Automatic, true, false, false},
        {"v2;auto;2", SelectionRead::Invalid, DeviceSelection::Automatic, false, false, false},
        {"v2;auto;1 ", SelectionRead::Invalid, DeviceSelection::Automatic, false, false, false},
        {"v2;manual;" + kUid + ";1", SelectionRead::Valid, DeviceSelection::Manual, true, false, false},
        {"v2;manual;" + kUid + ";0", SelectionRead::Valid, DeviceSelection::Manual, false, false, false},
        {"v2;manual;0123456789abcdef01234567:1;1", SelectionRead::Invalid, DeviceSelection::Manual, true, false, false},
        {"v2;manual;" + kUid + ";3", SelectionRead::Invalid, DeviceSelection::Automatic, false, false, false},
        {"v2;manual;;", SelectionRead::Invalid, DeviceSelection::Automatic, false, false, false},
        {"v3;manual;" + kUid + ";0;75;80", SelectionRead::Valid, DeviceSelection::Manual, false, true, false},
        {"v4;manual;" + kUid + ";1;75;80", SelectionRead::Valid, DeviceSelection::Manual, true, true, true},
        {"v3;manual;" + kUid + ";0;075;80", SelectionRead::Unreadable, DeviceSelection::Automatic, false, false, false},
        {"v3;manual;" + kUid + ";0;101;80", SelectionRead::Unreadable, DeviceSelection::Automatic, false, false, false},
        {"v3;manual;" + kUid + ";0;75", SelectionRead::Unreadable, DeviceSelection::Automatic, false, false, false},
        {"v3;manual;" + kUid + ";2;75;80", SelectionRead::Unreadable, DeviceSelection::Automatic, false, false, false},
        {"v3;auto;0", SelectionRead::Unreadable, DeviceSelection::Automatic, false, false, false},
        {"v4;manual;" + kUid + ";0;75;80;", SelectionRead::Unreadable, DeviceSelection::Automatic, false, false, false},
        {kUid + ";3", SelectionRead::Valid, DeviceSelection::Manual, true, false, false},
        {kUid + ";0", SelectionRead::Valid, DeviceSelection::Manual, false, false, false},
        {kUid + ";1", SelectionRead::Invalid, DeviceSelection::Automatic, false, false, false},
        {"x;3", SelectionRead::Invalid, DeviceSelection::Manual, true, false, false},
        {"", SelectionRead::Invalid, DeviceSelection::Automatic, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        test::setString(kValueSelection, c.text);
        // A new record for each row, so that no field can match just because an earlier row set
        // it.
        DeviceSelection s;
        ASSERT_EQ(readSelection(s), c.expected);
        EXPECT_EQ(s.mode, c.mode);
        EXPECT_EQ(s.termination, c.termination);
        EXPECT_EQ(s.samplePointsSet, c.samplePoints);
        EXPECT_EQ(s.canFd, c.canFd);
    }
}

TEST_F(SelectionStore, ManualFormatsCarryTheirFields) {
    // The two sample points differ, so swapping nominal and data would show: the nominal one comes
    // first in the text.
    test::setString(kValueSelection, "v4;manual;" + kUid + ";1;80;70");
    DeviceSelection s;
    ASSERT_EQ(readSelection(s), SelectionRead::Valid);
    EXPECT_EQ(s.channelUid, kUid);
    EXPECT_EQ(s.nominalSamplePoint, 80u);
    EXPECT_EQ(s.dataSamplePoint, 70u);

    test::setString(kValueSelection, "v2;manual;0123456789abcdef01234567:1;1");
    ASSERT_EQ(readSelection(s), SelectionRead::Invalid);
    EXPECT_EQ(s.channelUid, "0123456789abcdef01234567:1");  // kept for the caller to compare
    // The same record held 80 from the read above. Finding 75 after a text without sample points
    // shows that a read does not keep old values.
    EXPECT_EQ(s.nominalSamplePoint, 75u);
}

TEST_F(SelectionStore, NothingSavedIsNone) {
    DeviceSelection s;
    EXPECT_EQ(readSelection(s), SelectionRead::None);  // no key
    test::setDword("TraceEnabled", 1);
    EXPECT_EQ(readSelection(s), SelectionRead::None);  // key without values
}

// Tests the form of the stored value apart from its meaning: a wrong size, type or termination
// gives Unreadable, while a well-formed string with senseless text gives Invalid.
TEST_F(SelectionStore, StoredValueShapeIsChecked) {
    DeviceSelection s;
    const std::string text79(79, 'a');
    test::setString(kValueSelection, text79);  // 80 bytes with the NUL: accepted (as an invalid text)
    EXPECT_EQ(readSelection(s), SelectionRead::Invalid);
    test::setString(kValueSelection, std::string(80, 'a'));  // 81 bytes
    EXPECT_EQ(readSelection(s), SelectionRead::Unreadable);

    test::setDword(kValueSelection, 1);
    EXPECT_EQ(readSelection(s), SelectionRead::Unreadable);  // wrong type
    test::setRaw(kValueSelection, platform::kTypeString, "", 0);
    EXPECT_EQ(readSelection(s), SelectionRead::Unreadable);  // empty
#if !defined(_WIN32)
    // The Windows registry API terminates strings itself; only the folder store keeps such bytes.
    test::setRaw(kValueSelection, platform::kTypeString, "v2;auto;1", 9);
    EXPECT_EQ(readSelection(s), SelectionRead::Unreadable);  // no terminating NUL
#endif
    // The length of 10 covers nine characters and the closing NUL, so the value is properly
    // terminated and the NUL in the middle is its only fault.
    test::setRaw(kValueSelection, platform::kTypeString, "v2;a\0to;1", 10);
    EXPECT_EQ(readSelection(s), SelectionRead::Unreadable);  // embedded NUL
}

TEST_F(SelectionStore, OlderDeviceValueUsesTerminationPreference) {
    // The Device value holds a bare UID with no termination digit, so the read has to fetch
    // termination from the separate number named after that UID.
    test::setString(kValueDevice, kUid);
    DeviceSelection s;
    EXPECT_EQ(readSelection(s), SelectionRead::Valid);  // no preference: off
    EXPECT_FALSE(s.termination);

    test::setDword(("Termination_" + kUid).c_str(), 3);
    ASSERT_EQ(readSelection(s), SelectionRead::Valid);
    EXPECT_EQ(s.mode, DeviceSelection::Manual);
    EXPECT_EQ(s.channelUid, kUid);
    EXPECT_TRUE(s.termination);

    // 1 is neither 0 nor 3. A bad preference makes the whole selection Invalid instead of counting
    // as off.
    test::setDword(("Termination_" + kUid).c_str(), 1);
    EXPECT_EQ(readSelection(s), SelectionRead::Invalid);

    test::setString(kValueDevice, "not a uid");
    EXPECT_EQ(readSelection(s), SelectionRead::Invalid);

    test::setString(kValueSelection, "v2;auto;0");  // Selection wins over Device
    EXPECT_EQ(readSelection(s), SelectionRead::Valid);
    EXPECT_EQ(s.mode, DeviceSelection::Automatic);
}

// The return value says whether the preference is usable, and the second argument receives the
// setting. A missing preference is usable and means off, but a malformed UID is refused.
TEST_F(SelectionStore, TerminationPreference) {
    // Starts as true, so the false expected below must have been written by the call.
    bool on = true;
    EXPECT_TRUE(readTermination(kUid, on));  // no key: off
    EXPECT_FALSE(on);
    EXPECT_FALSE(readTermination("0123456789abcdef01234567:1", on));

    const std::string name = "Termination_" + kUid;
    test::setDword(name.c_str(), 0);
    EXPECT_TRUE(readTermination(kUid, on));
    EXPECT_FALSE(on);
    test::setDword(name.c_str(), 3);
    EXPECT_TRUE(readTermination(kUid, on));
    EXPECT_TRUE(on);
    test::setDword(name.c_str(), 2);
    EXPECT_FALSE(readTermination(kUid, on));
    test::setString(name.c_str(), "3");
    EXPECT_FALSE(readTermination(kUid, on));
    // The first four bytes would read as a valid 3 on a little-endian machine, so only a check of
    // the stored size can refuse this value.
    const uint8_t eight[8] = {3};
    test::setRaw(name.c_str(), platform::kTypeDword, eight, 8);
    EXPECT_FALSE(readTermination(kUid, on));
}

TEST_F(SelectionStore, TerminationForPrefersTheSavedManualPort) {
    test::setString(kValueSelection, "v2;manual;" + kUid + ";1");
    // The preference contradicts the saved selection on purpose: getting true for this port shows
    // that the selection was used and not the preference.
    test::setDword(("Termination_" + kUid).c_str(), 0);
    bool on = false;
    EXPECT_TRUE(terminationFor(kUid, on));
    EXPECT_TRUE(on);
    EXPECT_TRUE(terminationFor("0123456789ABCDEF01234567:2", on));  // other port: its preference
    EXPECT_FALSE(on);

    test::setString(kValueSelection, "v2;auto;7");
    // The preference for this port is still a valid 0, yet the call fails: a damaged selection is
    // not passed over in favour of the preference.
    EXPECT_FALSE(terminationFor(kUid, on));  // unusable selection
    DeviceSelection known;
    known.mode = DeviceSelection::Manual;
    known.channelUid = "not-a-uid";
    known.termination = true;
    // The stored selection is still unusable and this UID is malformed, so success can only come
    // from matching the text against the record passed in.
    EXPECT_TRUE(terminationFor("not-a-uid", on, &known));  // equal to the known selection
    EXPECT_TRUE(on);
}

// Each record breaks one rule. The automatic text has no place for sample points or a UID, and the
// v4 text used for CAN FD always carries both points, so such records could not be written without
// losing or inventing data.
TEST_F(SelectionStore, WriteRejectsInconsistentRecords) {
    DeviceSelection automaticWithPoints;
    automaticWithPoints.samplePointsSet = true;
    DeviceSelection fdWithoutPoints;
    fdWithoutPoints.mode = DeviceSelection::Manual;
    fdWithoutPoints.channelUid = kUid;
    fdWithoutPoints.canFd = true;
    DeviceSelection automaticWithUid;
    automaticWithUid.channelUid = kUid;
    DeviceSelection manualBadUid;
    manualBadUid.mode = DeviceSelection::Manual;
    manualBadUid.channelUid = "0123456789abcdef01234567:1";
    DeviceSelection badMode;
    badMode.mode = 2;
    DeviceSelection pointOutOfRange;
    pointOutOfRange.mode = DeviceSelection::Manual;
    pointOutOfRange.channelUid = kUid;
    pointOutOfRange.samplePointsSet = true;
    pointOutOfRange.dataSamplePoint = 101;
    for (const auto* s : {&automaticWithPoints, &fdWithoutPoints, &automaticWithUid, &manualBadUid, &badMode,
                          &pointOutOfRange})
        EXPECT_FALSE(writeSelection(*s));
    EXPECT_EQ(test::readString(kValueSelection), "<no key>");  // nothing written
}

// The writer picks the format from the fields in use: v2 without sample points, v3 with them and
// v4 once CAN FD is on. The record is built up step by step to pass through each one.
TEST_F(SelectionStore, WriteBuildsEachFormatAndReadsBack) {
    DeviceSelection s;
    s.termination = true;
    ASSERT_TRUE(writeSelection(s));
    EXPECT_EQ(test::readString(kValueSelection), "v2;auto;1");

    s = {};
    s.mode = DeviceSelection::Manual;
    s.channelUid = kUid;
    ASSERT_TRUE(writeSelection(s));
    EXPECT_EQ(test::readString(kValueSelection), "v2;manual;" + kUid + ";0");

    s.samplePointsSet = true;
    s.nominalSamplePoint = 80;
    s.dataSamplePoint = 70;
    ASSERT_TRUE(writeSelection(s));
    EXPECT_EQ(test::readString(kValueSelection), "v3;manual;" + kUid + ";0;80;70");

    s.canFd = true;
    ASSERT_TRUE(writeSelection(s));
    EXPECT_EQ(test::readString(kValueSelection), "v4;manual;" + kUid + ";0;80;70");
    DeviceSelection back;
    ASSERT_EQ(readSelection(back), SelectionRead::Valid);
    EXPECT_TRUE(back.canFd);
    EXPECT_EQ(back.nominalSamplePoint, 80u);
    EXPECT_EQ(back.dataSamplePoint, 70u);
}

TEST_F(SelectionStore, WriterWaitsForAnotherWriterAndGivesUp) {
    // The lock name contains the user's SID. The test has to build the same name as the writer, or
    // the two would not compete and the write would succeed.
    const auto sid = platform::currentUserSidText();
    ASSERT_TRUE(sid.has_value());
    // Another writer holds the lock from its own thread (a Windows mutex is re-entrant per thread).
    std::promise<void> held, release;
    std::thread other([&] {
        platform::SystemLock lock;
        // Must not be an ASSERT: that would leave the lambda before held is set, and the main
        // thread would wait for ever.
        EXPECT_TRUE(lock.acquire("Global\\QUARVIS.QVJ2534.Selection." + *sid, 1000));
        held.set_value();
        release.get_future().wait();
    });
    // Without this wait the write below could run before the other thread has the lock.
    held.get_future().wait();
    DeviceSelection s;
    // An ASSERT here would return while the thread is still joinable, and destroying such a
    // std::thread ends the program. The release must also come before the join, since the thread
    // waits for it.
    EXPECT_FALSE(writeSelection(s));  // gives up after the bounded wait
    EXPECT_EQ(test::readString(kValueSelection), "<no key>");
    release.set_value();
    other.join();
}

// An expected value of -1 marks a text that must be refused. Accepted are whole numbers from 1 to
// 100 without a leading zero, so 75 passes and 075 does not, although both have the same value.
TEST(SamplePoint, Parsing) {
    const std::pair<const char*, int> cases[] = {{"1", 1},   {"75", 75}, {"100", 100}, {"0", -1},  {"101", -1},
                                                 {"075", -1}, {"", -1},  {"7a", -1},   {"1000", -1}, {"-5", -1}};
    for (const auto& [text, expected] : cases) {
        uint32_t v = 0;
        EXPECT_EQ(parseSamplePoint(text, v), expected >= 0) << text;
        if (expected >= 0) {
            EXPECT_EQ(v, static_cast<uint32_t>(expected)) << text;
        }
    }
}

}  // namespace
}  // namespace qvj
