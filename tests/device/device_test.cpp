// PassThruOpen, PassThruClose, PassThruReadVersion, PassThruSetProgrammingVoltage
// and the export frame, through the exports against the simulated adapter.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "flavour.h"
#include "provider_fixture.h"
#include "test_env.h"

namespace qvj::test {
namespace {

using namespace j2534;

// Addresses no process maps: the first page, and a range that wraps around.
char* const kUnmapped = reinterpret_cast<char*>(static_cast<uintptr_t>(0x10));
// Subtracting 8 from the highest address leaves nine bytes up to the top, so a longer range
// starting here passes the end and continues at zero.
char* const kWrapping = reinterpret_cast<char*>(~static_cast<uintptr_t>(0) - 8);

using DeviceOpen = ProviderTest;
using DeviceClose = ProviderTest;
using ExportFrame = ProviderTest;

// Calls the exports with nothing open. The null pointers and made-up IDs do not matter, since the
// missing device is reported before arguments are looked at.
TEST_F(ExportFrame, EveryExportNeedsAnOpenDeviceFirst) {
    auto& p = provider();
    const uint32_t results[] = {
        p.PassThruClose(1),
        p.PassThruConnect(1, CAN, 0, 500000, nullptr),
        p.PassThruDisconnect(1),
        p.PassThruReadMsgs(1, nullptr, nullptr, 0),
        p.PassThruWriteMsgs(1, nullptr, nullptr, 0),
        p.PassThruStartPeriodicMsg(1, nullptr, nullptr, 100),
        p.PassThruStopPeriodicMsg(1, 1),
        p.PassThruStartMsgFilter(1, PASS_FILTER, nullptr, nullptr, nullptr, nullptr),
        p.PassThruStopMsgFilter(1, 1),
        p.PassThruReadVersion(1, nullptr, nullptr, nullptr),
        p.PassThruIoctl(1, GET_CONFIG, nullptr, nullptr),
    };
    // One status covers all eleven calls. The text checked next belongs to the last of them,
    // PassThruIoctl, because a braced list is evaluated from left to right.
    for (uint32_t status : results) EXPECT_EQ(status, ERR_INVALID_DEVICE_ID);
    EXPECT_EQ(lastError(), "Call PassThruOpen first");

    // This export is kept out of the list because it answers with the same status but a different
    // text.
    EXPECT_EQ(p.PassThruSetProgrammingVoltage(1, 15, 5000), ERR_INVALID_DEVICE_ID);
    EXPECT_EQ(lastError(), "Unknown device");
}

// The error text belongs to the calling thread, and neither a refused PassThruGetLastError nor a
// later success replaces it.
TEST_F(ExportFrame, LastErrorText) {
    auto& p = provider();
    // A new thread has made no failing call yet, so it sees the initial text whatever other
    // threads have done.
    std::thread([&] { EXPECT_EQ(provider().lastError(), "No error"); }).join();
    EXPECT_EQ(p.PassThruClose(7), ERR_INVALID_DEVICE_ID);
    EXPECT_EQ(p.PassThruGetLastError(nullptr), ERR_NULL_PARAMETER);
    EXPECT_EQ(p.PassThruGetLastError(kUnmapped), ERR_NULL_PARAMETER);
    EXPECT_EQ(lastError(), "Call PassThruOpen first");  // untouched by the null call

    // The second argument of the helper is the status it expects; a failed open leaves the ID at
    // 0.
    const uint32_t id = open(nullptr, ERR_FAILED);  // two ports, nothing saved
    EXPECT_EQ(id, 0u);
    std::thread([&] { EXPECT_EQ(provider().lastError(), "No error"); }).join();  // other thread: own text
    open(("J2534-2:" + uid(0)).c_str());
    EXPECT_EQ(lastError(), "Select a device and channel in QUARVIS J2534 Configuration");  // success keeps it
}

// Without a name the provider goes by the saved selection, and with none saved it refuses to pick
// between two ports.
TEST_F(DeviceOpen, SavedSelectionChoosesThePort) {
    // Nothing saved and two ports: the user has to choose.
    open(nullptr, ERR_FAILED);
    EXPECT_EQ(lastError(), "Select a device and channel in QUARVIS J2534 Configuration");
    // The bare prefix names no port and is treated like a null name.
    open("J2534-2:", ERR_FAILED);
    EXPECT_EQ(lastError(), "Select a device and channel in QUARVIS J2534 Configuration");

    // A manual selection names the port.
    setString("Selection", "v2;manual;" + uid(1) + ";1");
    // The same null name that failed above now succeeds, since the saved text settles which port
    // is meant.
    const uint32_t id = open(nullptr);
    EXPECT_NE(id, 0u);
    char fw[80], lib[80], api[80];
    // The three texts go to buffers of 80 characters, the size callers of this API must provide.
    ASSERT_EQ(provider().PassThruReadVersion(id, fw, lib, api), STATUS_NOERROR);
    EXPECT_STREQ(fw, "1.2.3.4");
    EXPECT_STREQ(lib, "1.0.3.1");
    EXPECT_STREQ(api, "04.04");
}

// Reloads the simulator with one port and then with none, to cover the cases beside the two-port
// one.
TEST_F(DeviceOpen, AutomaticChoiceNeedsExactlyOnePort) {
    // With a single port there is nothing to choose, so a null name opens it without a saved
    // selection.
    ASSERT_EQ(simulator().LoadBench(benchJson(1).c_str()), 0);
    const uint32_t id = open(nullptr);
    EXPECT_NE(id, 0u);
    ASSERT_EQ(provider().PassThruClose(id), STATUS_NOERROR);
    // The device was closed directly, so its ID is taken off the fixture's list of opened devices.
    opened_.clear();

    // An automatic selection that has been saved leads to the same choice, here reached through
    // the bare prefix.
    setString("Selection", "v2;auto;1");
    const uint32_t again = open("J2534-2:");
    ASSERT_EQ(provider().PassThruClose(again), STATUS_NOERROR);
    opened_.clear();

    ASSERT_EQ(simulator().LoadBench(benchJson(0).c_str()), 0);
    // No port at all is reported as not connected, while two ports without a selection give
    // ERR_FAILED.
    open(nullptr, ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(lastError(), "No local CAN/CAN FD channel is connected");
}

// Covers empty, wrongly written, absent and valid names.
TEST_F(DeviceOpen, ExplicitNames) {
    // An empty string is an error of its own and does not fall back to the saved selection as a
    // null name does.
    open("", ERR_FAILED);
    EXPECT_EQ(lastError(), "An empty explicit device selector is invalid");

    std::string lower = uid(0);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char can hold.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Names are not converted to upper case. The lower-case form is refused with ERR_FAILED, not
    // the not-connected status that an absent port gets.
    open(lower.c_str(), ERR_FAILED);
    EXPECT_EQ(lastError(), "Cannot read this device/port's saved termination preference");

    open("0123456789ABCDEF01234567:9", ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(lastError(), "The selected device/port is absent or cannot be accessed");

    const uint32_t a = open(uid(0).c_str());  // without the prefix
    const uint32_t b = open(("J2534-2:" + uid(1)).c_str());
    // IDs grow with each open, whether or not the name carries the prefix.
    EXPECT_GT(b, a);
}

// Two kinds of bad selection are kept apart: one blocks only opens that depend on it, the other
// blocks explicit names as well.
TEST_F(DeviceOpen, ExplicitNameWorksWithAnInvalidButNotAnUnreadableSelection) {
    setString("Selection", "v2;auto;7");  // invalid
    open(nullptr, ERR_FAILED);
    EXPECT_EQ(lastError(), "The saved selection is invalid or unreadable; use QUARVIS J2534 Configuration");
    // The explicit name does not need the selection's choice of port, so the invalid text saved
    // above is no obstacle.
    const uint32_t id = open(uid(0).c_str());
    ASSERT_EQ(provider().PassThruClose(id), STATUS_NOERROR);
    opened_.clear();

    // This text starts with a different version mark. It stops even an explicit open, with the
    // message that the null name got above.
    setString("Selection", "v3;manual;" + uid(0) + ";0;075;80");  // unreadable
    open(uid(0).c_str(), ERR_FAILED);
    EXPECT_EQ(lastError(), "The saved selection is invalid or unreadable; use QUARVIS J2534 Configuration");
}

// Within one process a port can be opened once, but a second port of the same adapter remains
// available.
TEST_F(DeviceOpen, PortsOfOneAdapterShareItsClaimInsideTheProcess) {
    const uint32_t first = open(uid(0).c_str());
    open(uid(0).c_str(), ERR_DEVICE_IN_USE);
    EXPECT_EQ(lastError(), "Device/port is already open");
    const uint32_t second = open(uid(1).c_str());
    EXPECT_NE(first, second);
}

// Turns the result of std::system into the child's exit code. Windows returns the code itself;
// elsewhere it sits in the second byte of a wait status, so exit code 14 arrives as 0x0E00 and the
// shift and mask give 14 again.
int exitCodeOf(int systemResult) {
#if defined(_WIN32)
    return systemResult;
#else
    return (systemResult >> 8) & 0xFF;
#endif
}

// Runs claim_probe from the test's own folder and returns its exit code, which is the PassThruOpen
// status. The probe closes what it opened, so a result of 0 leaves the adapter free; 100 and 101
// mean that it was started wrongly or could not load the provider. The path is quoted because it
// may contain spaces.
int openInAnotherProcess(const std::string& name) {
    const std::string probe = (binaryFolder() / "claim_probe").string();
    return exitCodeOf(std::system(("\"" + probe + "\" " + name).c_str()));
}

// The claim covers the whole adapter and lasts until this process has closed its last port.
TEST_F(DeviceOpen, AnotherProcessIsKeptOffTheAdapter) {
    // Succeeding first shows that the later refusals come from the opens in this process.
    ASSERT_EQ(openInAnotherProcess(uid(0)), 0);  // free: the other process opens it

    const uint32_t first = open(uid(0).c_str());
    const uint32_t second = open(uid(1).c_str());
    EXPECT_EQ(openInAnotherProcess(uid(1)), static_cast<int>(ERR_DEVICE_IN_USE));
    // Closing one of the two ports must not release the adapter: the probe is refused even for the
    // port that is now closed.
    ASSERT_EQ(provider().PassThruClose(first), STATUS_NOERROR);
    EXPECT_EQ(openInAnotherProcess(uid(0)), static_cast<int>(ERR_DEVICE_IN_USE));  // port 2 still holds it
    ASSERT_EQ(provider().PassThruClose(second), STATUS_NOERROR);
    opened_.clear();
    EXPECT_EQ(openInAnotherProcess(uid(0)), 0);
}

// A failed open must undo its own work: QVAPI is unloaded, the claim is released and the ID is
// used up.
TEST_F(DeviceOpen, FailedOpenLosesItsIdAndLeavesNothingBehind) {
    // Arms one failure of the native open with status 0x1400. It applies once, so the open further
    // down works without a reset.
    ASSERT_EQ(simulator().FailNext("QV_OpenEx", 0x1400, 1), 0);
    const uint32_t failed = open(uid(0).c_str(), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(failed, 0u);
    EXPECT_EQ(lastError(), "Open: QVAPI status 0x1400");
    EXPECT_EQ(simulator().IsInitialised(), 0);  // unloaded again: no device open

    // The claim was given back: another process can open the adapter.
    EXPECT_EQ(openInAnotherProcess(uid(0)), 0);
    const uint32_t id = open(uid(0).c_str());
    EXPECT_GE(id, 2u);  // the failed call's ID is never reused
}

// Makes one native call fail per row and checks the J2534 status, the text and that nothing stays
// open.
TEST_F(DeviceOpen, NativeFailuresAreMappedAndNamed) {
    // The name serves only as a switch: any text there means uid(0) is opened, nullptr means a
    // null name.
    struct Case {
        const char* function;
        uint32_t native;
        const char* name;  // nullptr: the saved selection
        uint32_t status;
        std::string text;
    };
    // The same native call is labelled differently depending on the route: with a null name the
    // enumeration is made to find the first selection. QV_Init failures are reported without the
    // native status.
    const Case cases[] = {
        {"QV_Enumerate", 0x1C00, "uid", ERR_DEVICE_NOT_CONNECTED, "Enumerate: QVAPI status 0x1C00"},
        {"QV_Enumerate", 0x2000, nullptr, ERR_EXCEEDED_LIMIT, "Enumerate first selection: QVAPI status 0x2000"},
        {"QV_OpenEx", 0x400, "uid", ERR_DEVICE_IN_USE, "Open: QVAPI status 0x400"},
        {"QV_OpenEx", 0x8000, "uid", ERR_INVALID_IOCTL_VALUE, "Open: QVAPI status 0x8000"},
        {"QV_Init", 0x1400, "uid", ERR_DEVICE_NOT_CONNECTED, "QV_Init failed"},
        {"QV_Init", 0x1400, nullptr, ERR_DEVICE_NOT_CONNECTED, "QV_Init failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.function) + " " + c.text);
        ASSERT_EQ(simulator().FailNext(c.function, c.native, 1), 0);
        // Keeps the text alive in a local variable, since the pointer from c_str() is still needed
        // during the open.
        const std::string name = c.name ? uid(0) : std::string();
        open(c.name ? name.c_str() : nullptr, c.status);
        EXPECT_EQ(lastError(), c.text);
        // Checked after each row, so a leftover handle is pinned to the failure that caused it and
        // the next row starts from an unloaded library.
        EXPECT_EQ(simulator().IsInitialised(), 0);
        EXPECT_EQ(simulator().OpenHandleCount(), 0u);
    }
}

// Neither a negative count nor one as large as 1000 is accepted from the enumeration; both end in
// the same error.
TEST_F(DeviceOpen, OddEnumerationCounts) {
    ASSERT_EQ(simulator().SetEnumerateCount(-1, 1), 0);
    open(uid(0).c_str(), ERR_FAILED);
    EXPECT_EQ(lastError(), "Enumerate: QVAPI status 0x20000");
    ASSERT_EQ(simulator().SetEnumerateCount(1000, 1), 0);
    open(uid(0).c_str(), ERR_FAILED);
    EXPECT_EQ(lastError(), "Enumerate: QVAPI status 0x20000");
}

// Bad addresses must be answered with ERR_NULL_PARAMETER, like a null pointer, and not crash the
// caller.
TEST_F(DeviceOpen, BadPointers) {
    uint32_t id = 0;
    // With both arguments null, the missing output is what gets reported, as a null name is
    // allowed.
    EXPECT_EQ(provider().PassThruOpen(nullptr, nullptr), ERR_NULL_PARAMETER);
    EXPECT_EQ(lastError(), "Missing device ID output");
    EXPECT_EQ(provider().PassThruOpen(nullptr, reinterpret_cast<uint32_t*>(kUnmapped)), ERR_NULL_PARAMETER);
    EXPECT_EQ(provider().PassThruOpen(nullptr, reinterpret_cast<uint32_t*>(kWrapping)), ERR_NULL_PARAMETER);
    EXPECT_EQ(provider().PassThruOpen(kUnmapped, &id), ERR_NULL_PARAMETER);
    EXPECT_EQ(provider().PassThruOpen(kWrapping, &id), ERR_NULL_PARAMETER);
    // Neither of the two refused names has put a value into the output.
    EXPECT_EQ(id, 0u);

    // The version checks need an open device; without one the answer would be the request to call
    // PassThruOpen first.
    id = open(uid(0).c_str());
    char fw[80], lib[80];
    EXPECT_EQ(provider().PassThruReadVersion(id, fw, lib, nullptr), ERR_NULL_PARAMETER);
    EXPECT_EQ(lastError(), "Missing version buffers");
    EXPECT_EQ(provider().PassThruReadVersion(id, fw, lib, kUnmapped), ERR_NULL_PARAMETER);
    // The buffers are usable here, so the unknown ID is the only thing left to refuse.
    EXPECT_EQ(provider().PassThruReadVersion(id + 100, fw, lib, lib), ERR_INVALID_DEVICE_ID);
    EXPECT_EQ(lastError(), "Unknown device");
}

// The answer does not depend on the pin, but an unknown device is still reported ahead of the
// missing feature.
TEST_F(DeviceOpen, ProgrammingVoltageIsNeverAvailable) {
    const uint32_t id = open(uid(0).c_str());
    for (uint32_t pin : {0u, 12u, 15u})
        EXPECT_EQ(provider().PassThruSetProgrammingVoltage(id, pin, 5000), ERR_NOT_SUPPORTED);
    EXPECT_EQ(lastError(), "Programming voltage is not available");
    EXPECT_EQ(provider().PassThruSetProgrammingVoltage(id + 1, 12, 5000), ERR_INVALID_DEVICE_ID);
    EXPECT_EQ(lastError(), "Unknown device");
}

// The provider looks at which module calls it. The test therefore loads a library with the
// backend's file name and lets that library make the calls.
TEST_F(DeviceOpen, CallerNamedLikeIncaBackendIsRefusedOnlyIn64BitBuild) {
    platform::Module backend;
    ASSERT_TRUE(platform::Module::load((binaryFolder() / "J2534OCD_DefaultPacking.dll").native(), backend));
    using BackendOpen = uint32_t (*)(PTOPEN, const char*, uint32_t*);
    using BackendIoctl = uint32_t (*)(PTIOCTL, uint32_t, uint32_t);
    // These functions receive the provider's export as a pointer and call it from inside the
    // loaded module, which makes that module the caller.
    auto backendOpen = reinterpret_cast<BackendOpen>(backend.symbol("BackendOpen"));
    auto backendIoctl = reinterpret_cast<BackendIoctl>(backend.symbol("BackendIoctl"));
    ASSERT_NE(backendOpen, nullptr);
    // Starts at 5 so that the 0 expected in the 64-bit case must have been written by the refused
    // open.
    uint32_t id = 5;
    if (kFlavour32) {  // a 32-bit caller's default packing is the provider's
        ASSERT_EQ(backendOpen(provider().PassThruOpen, uid(0).c_str(), &id), STATUS_NOERROR) << lastError();
        EXPECT_NE(id, 0u);
        EXPECT_EQ(provider().PassThruClose(id), STATUS_NOERROR);
        return;
    }
    EXPECT_EQ(backendOpen(provider().PassThruOpen, uid(0).c_str(), &id), ERR_NOT_SUPPORTED);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(lastError(), "INCA J2534 backend packing differs from this provider");

    const uint32_t device = open(uid(0).c_str());  // an ordinary caller passes
    // The device is valid and was opened normally, so the refusal shows that PassThruIoctl checks
    // its caller too, not just PassThruOpen.
    EXPECT_EQ(backendIoctl(provider().PassThruIoctl, device, GET_CONFIG), ERR_NOT_SUPPORTED);
    EXPECT_EQ(lastError(), "INCA J2534 backend packing differs from this provider");
}

// QVAPI is loaded only while a device is open: the last close unloads it and the next open loads
// it again.
TEST_F(DeviceClose, ClosingTheLastDeviceUninitialisesQvapi) {
    // Other tests may have loaded the library before, so the count is compared with this starting
    // value; the two opens here add 2.
    const int64_t initsBefore = simulator().CallCount("QV_Init");
    const uint32_t id = open(uid(0).c_str());
    EXPECT_EQ(simulator().IsInitialised(), 1);
    ASSERT_EQ(provider().PassThruClose(id), STATUS_NOERROR);
    opened_.clear();
    EXPECT_EQ(simulator().IsInitialised(), 0);
    // The null buffers go unnoticed, because with no device open the call is refused before its
    // arguments are checked.
    EXPECT_EQ(provider().PassThruReadVersion(id, nullptr, nullptr, nullptr), ERR_INVALID_DEVICE_ID);
    EXPECT_EQ(lastError(), "Call PassThruOpen first");

    open(uid(0).c_str());  // reopening initialises again
    EXPECT_EQ(simulator().CallCount("QV_Init"), initsBefore + 2);
}

// The second port stays open, which is why the repeated close says the device is unknown instead
// of asking for PassThruOpen.
TEST_F(DeviceClose, SecondCloseOfADevice) {
    const uint32_t a = open(uid(0).c_str());
    open(uid(1).c_str());
    ASSERT_EQ(provider().PassThruClose(a), STATUS_NOERROR);
    EXPECT_EQ(provider().PassThruClose(a), ERR_INVALID_DEVICE_ID);
    EXPECT_EQ(lastError(), "Unknown device");
}

// Two threads close the same device at once, 20 times over to vary the timing; one must win and
// the other must be refused.
TEST_F(DeviceClose, ConcurrentClosesOfOneDevice) {
    for (int round = 0; round < 20; ++round) {
        const uint32_t keep = open(uid(1).c_str());  // keeps the table non-empty
        const uint32_t id = open(uid(0).c_str());
        std::atomic<int> successes{0};
        std::atomic<int> refusals{0};
        auto closer = [&] {
            const uint32_t s = provider().PassThruClose(id);
            if (s == STATUS_NOERROR) {
                ++successes;
            } else {
                // Read in the closing thread itself, as another thread would see only its own
                // error text.
                const std::string text = provider().lastError();
                EXPECT_EQ(s, ERR_INVALID_DEVICE_ID);
                // The loser may arrive while the winner is still closing or after the device has
                // left the table, so either text is right.
                EXPECT_TRUE(text == "Device is closing" || text == "Unknown device") << text;
                ++refusals;
            }
        };
        std::thread t1(closer), t2(closer);
        t1.join();
        t2.join();
        EXPECT_EQ(successes, 1);
        EXPECT_EQ(refusals, 1);
        ASSERT_EQ(provider().PassThruClose(keep), STATUS_NOERROR);
        opened_.clear();
    }
}

// The caller learns that the native close failed, but the device is removed all the same and
// cannot be closed again.
TEST_F(DeviceClose, NativeCloseFailureStillRemovesTheDevice) {
    const uint32_t id = open(uid(0).c_str());
    ASSERT_EQ(simulator().FailNext("QV_Close", 0x1400, 1), 0);
    EXPECT_EQ(provider().PassThruClose(id), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(lastError(), "Close: QVAPI status 0x1400");
    opened_.clear();
    EXPECT_EQ(provider().PassThruClose(id), ERR_INVALID_DEVICE_ID);
    // Removing the last device unloads QVAPI even when its native close reported an error.
    EXPECT_EQ(simulator().IsInitialised(), 0);
}

// Pulling the adapter out must not keep its device from being closed.
TEST_F(DeviceClose, UnpluggedAdapterStillCloses) {
    const uint32_t id = open(uid(0).c_str());
    ASSERT_GE(simulator().FindAdapter("00112233445566778899AABB"), 0);
    ASSERT_EQ(simulator().SetPlugged(simulator().FindAdapter("00112233445566778899AABB"), 0), 0);
    const uint32_t status = provider().PassThruClose(id);
    // Either status is acceptable after an unplug; what counts is that no native handle is left
    // open, as checked below.
    EXPECT_TRUE(status == STATUS_NOERROR || status == ERR_DEVICE_NOT_CONNECTED) << lastError();
    opened_.clear();
    EXPECT_EQ(simulator().OpenHandleCount(), 0u);
}

}  // namespace
}  // namespace qvj::test
