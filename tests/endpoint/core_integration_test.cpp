// The endpoint in front of the real core, with a one-port native library
// beside them. The core's channel exports and IOCTLs are still being built:
// these tests hold only what the core answers today and note the rest.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "endpoint_fixture.h"
#include "module_paths.h"
#include "settings_fixture.h"

namespace qvj::test {
namespace {

using namespace j2534;

// Ioctl id passed by both the refused direct call and the accepted endpoint call below, so the two
// answers differ only by the road taken.
constexpr uint32_t kGetDeviceInfo = 0x800C;
constexpr uint32_t kSerialNumber = 1;
// Compared word for word with what the core leaves as its last error when a module under the
// backend's name calls it directly, first on open and then on ioctl.
constexpr const char* kTextPackingDiffers = "INCA J2534 backend packing differs from this provider";


// A status with the detail text that belongs to it. The defaulted comparison covers both, so one
// EXPECT_EQ catches a difference in either.
struct Answer {
    uint32_t status;
    std::string text;
    bool operator==(const Answer&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and prints a readable status and text on a
// mismatch instead of a dump of bytes.
void PrintTo(const Answer& a, std::ostream* os) { *os << a.status << " \"" << a.text << "\""; }

// Pairs the endpoint with the core it binds. Ids listed in opened_ are closed in TearDown, so a
// test that stops at a failed ASSERT still leaves no device open for the next one.
class EndpointWithCore : public SettingsTest {
  protected:
    static client::J2534Library& endpoint() { return endpointIn("core"); }
    // The same core module the endpoint binds, called directly.
    static client::J2534Library& core() {
        // The static runs this load once, on first use. EXPECT_TRUE is used because a fatal ASSERT
        // needs a function returning void, and this lambda returns the library.
        static client::J2534Library library = [] {
            client::J2534Library l;
            std::string error;
            EXPECT_TRUE(l.load(libraryPath("core", "QVJ2534"), error)) << error;
            return l;
        }();
        return library;
    }
    void TearDown() override {
        // Devices are closed before the base class tears down its settings. The status is ignored,
        // as closing is only cleanup here.
        for (uint32_t id : opened_) (void)endpoint().PassThruClose(id);
        SettingsTest::TearDown();
    }
    uint32_t openDevice() {
        // Zero stands for "no device": a failed open returns it to the test, and it is never added
        // to the list to close.
        uint32_t id = 0;
        EXPECT_EQ(endpoint().PassThruOpen(nullptr, &id), STATUS_NOERROR) << lastErrorOf(endpoint());
        if (id != 0) opened_.push_back(id);
        return id;
    }
    std::vector<uint32_t> opened_;
};

TEST_F(EndpointWithCore, OpenReadVersionAndCloseThroughTheEndpoint) {
    const uint32_t id = openDevice();
    ASSERT_NE(id, 0u);
    char firmware[80] = {}, library[80] = {}, api[80] = {};
    ASSERT_EQ(endpoint().PassThruReadVersion(id, firmware, library, api), STATUS_NOERROR);
    EXPECT_STREQ(firmware, "1.2.3.4");
    EXPECT_STREQ(library, "1.0.3.1");
    EXPECT_STREQ(api, "04.04");
    // One core behind both roads: the device opened through the endpoint is the core's.
    char direct[80] = {};
    // The id came from the endpoint, so this direct call can succeed only if both share one core
    // instance. It overwrites library and api, which is why only the firmware text is compared
    // afterwards.
    EXPECT_EQ(core().PassThruReadVersion(id, direct, library, api), STATUS_NOERROR);
    EXPECT_STREQ(direct, firmware);

    EXPECT_EQ(endpoint().PassThruClose(id), STATUS_NOERROR);
    // Emptied so that TearDown does not close the id again; the second close below is the one
    // meant to fail.
    opened_.clear();
    EXPECT_EQ(endpoint().PassThruClose(id), ERR_INVALID_DEVICE_ID);
    EXPECT_EQ(lastErrorOf(endpoint()), "Call PassThruOpen first");
}

TEST_F(EndpointWithCore, FailuresReadAsTheCoreWritesThem) {
    using Call = uint32_t (*)(client::J2534Library&, uint32_t);
    // The lambdas capture nothing and so convert to plain function pointers. Cases that add 7 or
    // 100 aim at an id that was not handed out; the connect and version cases pass the id itself,
    // so with a device open their bad protocol or null buffers are what is wrong.
    const Call calls[] = {
        [](client::J2534Library& l, uint32_t id) { return l.PassThruClose(id + 100); },
        [](client::J2534Library& l, uint32_t id) {
            uint32_t channel = 0;
            return l.PassThruConnect(id, 0x7777, 0, 500000, &channel);  // no such protocol
        },
        [](client::J2534Library& l, uint32_t id) { return l.PassThruDisconnect(id + 7); },
        [](client::J2534Library& l, uint32_t id) {
            return l.PassThruSetProgrammingVoltage(id + 100, 12, 5000);
        },
        [](client::J2534Library& l, uint32_t id) {
            return l.PassThruReadVersion(id, nullptr, nullptr, nullptr);
        },
        [](client::J2534Library& l, uint32_t id) {
            return l.PassThruIoctl(id + 7, CLEAR_RX_BUFFER, nullptr, nullptr);
        },
    };
    auto answer = [](client::J2534Library& l, Call call, uint32_t id) {
        const uint32_t status = call(l, id);
        // The text must be read on the calling thread before the next call, since a later failure
        // would replace it.
        return Answer{status, lastErrorOf(l)};
    };
    for (bool deviceOpen : {false, true}) {
        // The first pass uses 1 as an id nobody opened. The second opens a real device, which
        // TearDown closes.
        const uint32_t id = deviceOpen ? openDevice() : 1;
        for (size_t i = 0; i < std::size(calls); ++i) {
            SCOPED_TRACE(std::to_string(i) + (deviceOpen ? " with a device" : " without a device"));
            const Answer direct = answer(core(), calls[i], id);
            // Two equal successes would prove nothing, because a success leaves whatever text was
            // there before.
            EXPECT_NE(direct.status, STATUS_NOERROR);
            EXPECT_EQ(answer(endpoint(), calls[i], id), direct);
        }
    }
}

TEST_F(EndpointWithCore, IncaBackendIsServedOnlyThroughTheEndpoint) {
    CallerModule& inca = callerModule("exact");
    uint32_t id = 0;
    // The call is made from inside the caller module, so the core sees the backend's name and
    // refuses it before any device is opened.
    EXPECT_EQ(inca.open(core().PassThruOpen, nullptr, &id), ERR_NOT_SUPPORTED);
    EXPECT_EQ(lastErrorOf(core()), kTextPackingDiffers);

    ASSERT_EQ(inca.open(endpoint().PassThruOpen, nullptr, &id), STATUS_NOERROR)
        << lastErrorOf(endpoint());
    // Opened without openDevice, so the id has to be listed by hand for TearDown.
    opened_.push_back(id);

    // Value and Supported start at 0, so the non-zero results checked at the end must have been
    // written by the core.
    SPARAM params[1] = {{kSerialNumber, 0, 0}};
    struct {
        uint32_t NumOfParams;
        uint32_t padding;
        SPARAM* ParamPtr;
    } header{1, 0, params};
    // The device is open and valid here; the refusal depends on who calls, not on the id.
    EXPECT_EQ(inca.ioctl(core().PassThruIoctl, id, kGetDeviceInfo, &header, nullptr),
              ERR_NOT_SUPPORTED);
    EXPECT_EQ(lastErrorOf(core()), kTextPackingDiffers);

    // Through the endpoint the core's packing check passes and the serial
    // number arrives in the backend's own array.
    ASSERT_EQ(inca.ioctl(endpoint().PassThruIoctl, id, kGetDeviceInfo, &header, nullptr), STATUS_NOERROR)
        << lastErrorOf(endpoint());
    EXPECT_EQ(params[0].Supported, 1u);
    EXPECT_EQ(params[0].Value, 0x12345678u);
}

TEST_F(EndpointWithCore, ConcurrentFailuresKeepTheirOwnTexts) {
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // `odd` is computed and copied when the thread is created. Reading t through the reference
        // capture would race with the loop that changes it.
        threads.emplace_back([&, odd = (t % 2) == 1] {
            for (int i = 0; i < 40; ++i) {
                // Both exports fail with the same status but with different texts, so a text that
                // strayed between threads shows up even though the status looks right.
                const uint32_t status = odd ? endpoint().PassThruSetProgrammingVoltage(9, 12, 5000)
                                            : endpoint().PassThruClose(9);
                if (status != ERR_INVALID_DEVICE_ID) ++mismatches;
                if (lastErrorOf(endpoint()) != (odd ? "Unknown device" : "Call PassThruOpen first"))
                    ++mismatches;
            }
        });
    }
    for (auto& t : threads) t.join();
    // Threads only count mismatches; the single check comes after the joins, when no thread can
    // still add to the count.
    EXPECT_EQ(mismatches.load(), 0);
}

// A folder of its own, whose core nothing else in this process loads. Once
// called, the core keeps itself loaded (each load would cost a thread-storage
// slot on Windows), so later calls find it resident.
TEST(EndpointCoreResidence, CoreIsLoadedByTheFirstForwardedCallAndStays) {
    // This test has no fixture, so it clears the settings itself at both ends.
    clearSettings();
    auto& endpoint = endpointIn("core-cold");
    const platform::NativeString core = libraryPath("core-cold", "QVJ2534");
    // Precondition for the rest: if the core were already resident, the later checks could not
    // tell which call loaded it.
    ASSERT_FALSE(platform::isModuleResident(core.c_str()));

    EXPECT_EQ(endpoint.PassThruOpen(nullptr, nullptr), ERR_NULL_PARAMETER);
    EXPECT_EQ(lastErrorOf(endpoint), "Missing device ID output");
    EXPECT_FALSE(platform::isModuleResident(core.c_str()));  // refused before the core was bound

    // Even a call that fails inside the core has to bind it first, so this is the one that loads
    // it.
    EXPECT_EQ(endpoint.PassThruClose(3), ERR_INVALID_DEVICE_ID);
    EXPECT_EQ(lastErrorOf(endpoint), "Call PassThruOpen first");
    EXPECT_TRUE(platform::isModuleResident(core.c_str()));

    uint32_t id = 0;
    ASSERT_EQ(endpoint.PassThruOpen(nullptr, &id), STATUS_NOERROR) << lastErrorOf(endpoint);
    EXPECT_TRUE(platform::isModuleResident(core.c_str()));  // the open device holds it
    char firmware[80], library[80], api[80];
    EXPECT_EQ(endpoint.PassThruReadVersion(id, firmware, library, api), STATUS_NOERROR);
    EXPECT_EQ(endpoint.PassThruClose(id), STATUS_NOERROR);
    // With the device closed no open handle is left to explain the core's presence; it stays by
    // its own doing.
    EXPECT_TRUE(platform::isModuleResident(core.c_str()));
    clearSettings();
}

}  // namespace
}  // namespace qvj::test
