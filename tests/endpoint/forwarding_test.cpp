// Forwarding through the endpoint to a recording stub core: arguments arrive
// unchanged, the core's status and detail text come back unchanged and per
// thread, and every failure of binding the core is named.
#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "endpoint_fixture.h"
#include "memory_regions.h"
#include "module_paths.h"

namespace qvj::test {
namespace {

using namespace j2534;

// Widens a pointer to the 64-bit form in which the stub records arguments, so pointers and
// integers share one list.
uint64_t wide(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Buffers whose addresses the exports pass on.
struct Buffers {
    PASSTHRU_MSG messages[3] = {};
    uint32_t count = 3;
    uint32_t id = 0;
    char firmware[80] = {}, library[80] = {}, api[80] = {};
    unsigned char input[16] = {}, output[16] = {};
};
// One static object, because the calls and the expected argument lists both hold its addresses and
// must agree on them. Its contents carry over from test to test, so a test that depends on a value
// sets it first.
Buffers buffers;

// One row for each forwarded export: how to call it and what the stub should then have recorded.
struct ExportCase {
    const char* name;
    uint32_t ordinal;
    uint32_t firstArgument;  // what the stub names in its text
    std::function<uint32_t(client::J2534Library&)> call;
    // Expected arguments in parameter order, widened to 64 bits.
    std::vector<uint64_t> args;
};

// Lists 13 exports, ordinals 1 to 12 and 14. Ordinal 13, PassThruGetLastError, is left out because
// the endpoint answers it itself. The handles run from 0x21 to 0x2C without repeating, so a call
// routed to the wrong export also shows the wrong first argument.
std::vector<ExportCase> forwardedExports() {
    Buffers* b = &buffers;
    const PASSTHRU_MSG* m = b->messages;
    return {
        {"PassThruOpen",
         1,
         0,
         [=](auto& e) { return e.PassThruOpen("J2534-2:X", &b->id); },
         {0, wide(&b->id)}},
        {"PassThruClose", 2, 0x21, [](auto& e) { return e.PassThruClose(0x21); }, {0x21}},
        {"PassThruConnect",
         3,
         0x22,
         [=](auto& e) { return e.PassThruConnect(0x22, CAN_FD_PS, CAN_ID_BOTH, 500000, &b->id); },
         {0x22, CAN_FD_PS, CAN_ID_BOTH, 500000, wide(&b->id)}},
        {"PassThruDisconnect", 4, 0x23, [](auto& e) { return e.PassThruDisconnect(0x23); }, {0x23}},
        {"PassThruReadMsgs",
         5,
         0x24,
         [=](auto& e) { return e.PassThruReadMsgs(0x24, b->messages, &b->count, 250); },
         {0x24, wide(m), wide(&b->count), 250}},
        {"PassThruWriteMsgs",
         6,
         0x25,
         [=](auto& e) { return e.PassThruWriteMsgs(0x25, m + 1, &b->count, 1000); },
         {0x25, wide(m + 1), wide(&b->count), 1000}},
        {"PassThruStartPeriodicMsg",
         7,
         0x26,
         [=](auto& e) { return e.PassThruStartPeriodicMsg(0x26, m, &b->id, 100); },
         {0x26, wide(m), wide(&b->id), 100}},
        {"PassThruStopPeriodicMsg",
         8,
         0x27,
         [](auto& e) { return e.PassThruStopPeriodicMsg(0x27, 9); },
         {0x27, 9}},
        {"PassThruStartMsgFilter",
         9,
         0x28,
         [=](auto& e) {
             // Three different message addresses, so that swapped mask, pattern or flow control
             // pointers would be noticed.
             return e.PassThruStartMsgFilter(0x28, FLOW_CONTROL_FILTER, m, m + 1, m + 2, &b->id);
         },
         {0x28, FLOW_CONTROL_FILTER, wide(m), wide(m + 1), wide(m + 2), wide(&b->id)}},
        {"PassThruStopMsgFilter",
         10,
         0x29,
         [](auto& e) { return e.PassThruStopMsgFilter(0x29, 11); },
         {0x29, 11}},
        {"PassThruSetProgrammingVoltage",
         11,
         0x2A,
         [](auto& e) { return e.PassThruSetProgrammingVoltage(0x2A, 15, 5000); },
         {0x2A, 15, 5000}},
        {"PassThruReadVersion",
         12,
         0x2B,
         [=](auto& e) { return e.PassThruReadVersion(0x2B, b->firmware, b->library, b->api); },
         {0x2B, wide(b->firmware), wide(b->library), wide(b->api)}},
        // GET_CONFIG from an ordinary caller: the header is not touched.
        {"PassThruIoctl",
         14,
         0x2C,
         [=](auto& e) { return e.PassThruIoctl(0x2C, GET_CONFIG, b->input, b->output); },
         {0x2C, GET_CONFIG, wide(b->input), wide(b->output)}},
    };
}

// The stub stays loaded for the whole process, so its records and configuration outlive a test.
// Resetting on both sides keeps them from leaking in from, or out to, other tests.
class EndpointForwarding : public ::testing::Test {
  protected:
    void SetUp() override { stubCore().reset(); }
    void TearDown() override { stubCore().reset(); }

    static client::J2534Library& endpoint() { return endpointIn("stub"); }
    // `status` is what the stub's exports return, and `lastErrorStatus` what its
    // PassThruGetLastError returns. The trailing 0 keeps the stub from following list pointers,
    // since the ioctl case passes plain buffers rather than a list.
    static void configure(uint32_t status, uint32_t lastErrorStatus = STATUS_NOERROR,
                          uint32_t textMode = kStubTextNamed) {
        const StubConfig config{status, lastErrorStatus, textMode, 0};
        stubCore().configure(&config);
    }
};

TEST_F(EndpointForwarding, ArgumentsReachTheCoreUnchanged) {
    for (const ExportCase& c : forwardedExports()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(endpoint()), STATUS_NOERROR);
        // Also takes the record out, so the next export in the loop starts with none.
        const StubCall call = stubCore().onlyCall(c.ordinal);
        // Fatal, since the loop below indexes the recorded arguments by the expected count.
        ASSERT_EQ(call.argCount, c.args.size());
        for (size_t i = 0; i < c.args.size(); ++i) {
            // The name of PassThruOpen is a pointer into this test's constants.
            if (c.ordinal == 1 && i == 0) continue;
            EXPECT_EQ(call.args[i], c.args[i]) << "argument " << i;
        }
        EXPECT_STREQ(call.callerModule, kEndpointFile);  // the core sees the endpoint as its caller
        // The endpoint must call on the caller's own thread, because error texts are kept for each
        // thread.
        EXPECT_EQ(call.threadId, platform::threadId());
    }
    EXPECT_EQ(buffers.id, kStubDeviceId);  // what the core wrote reaches the caller
}

TEST_F(EndpointForwarding, CoreStatusAndTextComeBackUnchanged) {
    configure(ERR_INVALID_FILTER_ID);
    for (const ExportCase& c : forwardedExports()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(endpoint()), ERR_INVALID_FILTER_ID);
        // The stub builds its text from export name and first argument in decimal:
        // PassThruClose(0x21) gives "PassThruClose 33".
        EXPECT_EQ(lastErrorOf(endpoint()),
                  std::string(c.name) + " " + std::to_string(c.firstArgument));
        // The text was fetched from the core right after the call, on the same thread.
        const std::vector<StubCall> calls = stubCore().calls();
        // One record for the export and one for the text fetch. lastErrorOf adds none, as the
        // endpoint answers it from its own copy.
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].ordinal, c.ordinal);
        EXPECT_EQ(calls[1].ordinal, 13u);
        EXPECT_EQ(calls[1].threadId, calls[0].threadId);
    }
}

TEST_F(EndpointForwarding, SuccessLeavesTheTextInPlace) {
    configure(ERR_TIMEOUT);
    EXPECT_EQ(endpoint().PassThruDisconnect(5), ERR_TIMEOUT);
    configure(STATUS_NOERROR);
    EXPECT_EQ(endpoint().PassThruDisconnect(6), STATUS_NOERROR);
    // Still the text of the failed call on 5, although the later call on 6 succeeded.
    EXPECT_EQ(lastErrorOf(endpoint()), "PassThruDisconnect 5");
    const std::vector<StubCall> calls = stubCore().calls();
    // The failed disconnect, its text fetch and the successful disconnect.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].ordinal, 4u);  // no text is fetched after a success
}

TEST_F(EndpointForwarding, CoreTextIsCutTo79Characters) {
    configure(ERR_FAILED, STATUS_NOERROR, kStubTextOverlong);
    EXPECT_EQ(endpoint().PassThruClose(1), ERR_FAILED);
    // Seven runs of ten digits and one of nine make 79 characters, which with the terminator fill
    // the 80-byte buffer.
    EXPECT_EQ(lastErrorOf(endpoint()),
              "0123456789012345678901234567890123456789012345678901234567890123456789012345678");
}

TEST_F(EndpointForwarding, CoreThatCannotGiveItsTextIsNamed) {
    // The export fails with one status and the core's text fetch with another. The caller must get
    // the first; the failed fetch only changes the text.
    configure(ERR_DEVICE_NOT_CONNECTED, ERR_FAILED);
    EXPECT_EQ(endpoint().PassThruReadMsgs(3, nullptr, nullptr, 0), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(lastErrorOf(endpoint()), "The J2534 core could not return its error detail");
}

TEST_F(EndpointForwarding, OpenWithoutUsableDeviceIdNeverReachesTheCore) {
    platform::TestPages pages{platform::PageAccess::ReadOnly};
    ASSERT_TRUE(pages);
    // A null pointer and a page that can be read but not written. Both must be refused up front,
    // since the endpoint writes a zero through this pointer and would fault on the second.
    for (uint32_t* id :
         {static_cast<uint32_t*>(nullptr), reinterpret_cast<uint32_t*>(pages.page(0))}) {
        EXPECT_EQ(endpoint().PassThruOpen(nullptr, id), ERR_NULL_PARAMETER);
        EXPECT_EQ(lastErrorOf(endpoint()), "Missing device ID output");
    }
    EXPECT_TRUE(stubCore().calls().empty());
}

TEST_F(EndpointForwarding, OpenZeroesTheDeviceIdBeforeTheCoreAnswers) {
    configure(ERR_DEVICE_IN_USE);
    // Starts at a non-zero value so that the 0 checked below must have been written during the
    // call.
    uint32_t id = 77;
    EXPECT_EQ(endpoint().PassThruOpen(nullptr, &id), ERR_DEVICE_IN_USE);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(lastErrorOf(endpoint()), "PassThruOpen 0");
}

TEST_F(EndpointForwarding, GetLastErrorIsTheEndpointsOwn) {
    // A new thread has had no failure yet, while this one may still carry a text from an earlier
    // test.
    std::thread([&] { EXPECT_EQ(lastErrorOf(endpoint()), "No error"); }).join();
    configure(ERR_INVALID_MSG);
    // Leaves two records, the call and its text fetch. The next statement drops them so that the
    // final check sees only what the refused calls caused.
    EXPECT_EQ(endpoint().PassThruWriteMsgs(4, nullptr, nullptr, 0), ERR_INVALID_MSG);
    (void)stubCore().calls();

    EXPECT_EQ(endpoint().PassThruGetLastError(nullptr), ERR_NULL_PARAMETER);
    platform::TestPages pages{platform::PageAccess::ReadOnly};
    ASSERT_TRUE(pages);
    EXPECT_EQ(endpoint().PassThruGetLastError(pages.page(0)), ERR_NULL_PARAMETER);
    EXPECT_EQ(lastErrorOf(endpoint()), "PassThruWriteMsgs 4");  // unchanged by the refused calls
    EXPECT_TRUE(stubCore().calls().empty());                    // and never forwarded
}

TEST_F(EndpointForwarding, TextsStayWithTheirThreads) {
    // The stub now returns its first argument as the status, so the handle a thread passes decides
    // its result: closing 3 returns 3 and leaves "PassThruClose 3".
    configure(kStubEchoFirstArgument);
    constexpr uint32_t kThreads = 8;
    constexpr int kRounds = 50;
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; ++t) {
        // Each thread gets its own copy of the value. It starts at 1 because 0 would be a success
        // and leave no text.
        threads.emplace_back([&, status = t + 1] {
            for (int i = 0; i < kRounds; ++i) {
                if (endpoint().PassThruClose(status) != status) ++mismatches;
                // A success in between leaves this thread's text alone.
                if (endpoint().PassThruClose(STATUS_NOERROR) != STATUS_NOERROR) ++mismatches;
                if (lastErrorOf(endpoint()) != "PassThruClose " + std::to_string(status))
                    ++mismatches;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
}

// A stub core nobody else holds: the endpoint loads it for each call and lets it go.
TEST(EndpointCoreLifetime, TheCoreIsReleasedAfterEveryCall) {
    auto& endpoint = endpointIn("stub-free");
    const platform::NativeString core = libraryPath("stub-free", "QVJ2534");
    // The test needs this copy of the core unloaded at the start, which is why it has a folder of
    // its own.
    EXPECT_FALSE(platform::isModuleResident(core.c_str()));
    EXPECT_EQ(endpoint.PassThruClose(1), STATUS_NOERROR);
    EXPECT_FALSE(platform::isModuleResident(core.c_str()));

    // Four threads make 200 overlapping calls, so one call may release the core while another is
    // binding it. None may fail through that.
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i)
                if (endpoint.PassThruStopMsgFilter(2, 3) != STATUS_NOERROR) ++failures;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // Once all threads are done, a single load without its matching release would still keep the
    // core resident.
    EXPECT_FALSE(platform::isModuleResident(core.c_str()));
}

// A fixture folder with an unusable core, and the text each export must then leave.
struct BindingCase {
    const char* folder;
    const char* text;
};

class EndpointBinding : public ::testing::TestWithParam<BindingCase> {};

TEST_P(EndpointBinding, EveryForwardedExportFailsWithTheReason) {
    auto& endpoint = endpointIn(GetParam().folder);
    // Non-zero, so the check after the loop proves that PassThruOpen cleared it although no core
    // could be bound.
    buffers.id = 99;
    for (const ExportCase& c : forwardedExports()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(endpoint), ERR_FAILED);
        EXPECT_EQ(lastErrorOf(endpoint), GetParam().text);
    }
    EXPECT_EQ(buffers.id, 0u);  // PassThruOpen zeroed it before binding
    // The output pointer is checked ahead of binding, so this reports the missing pointer and not
    // the core problem.
    EXPECT_EQ(endpoint.PassThruOpen(nullptr, nullptr), ERR_NULL_PARAMETER);
    EXPECT_EQ(lastErrorOf(endpoint), "Missing device ID output");
}

// An absent core file and one that is no library give the same text; a core that loads but lacks
// an export gives its own.
INSTANTIATE_TEST_SUITE_P(
    Failures, EndpointBinding,
    ::testing::Values(
        BindingCase{"nocore", "Cannot load the matching J2534 core beside this endpoint entry"},
        BindingCase{"badcore", "Cannot load the matching J2534 core beside this endpoint entry"},
        BindingCase{"stub-noioctl", "The J2534 core is missing a standard export"}),
    [](const auto& info) {
        std::string name = info.param.folder;
        // GoogleTest does not accept hyphens in parameter names, so "stub-noioctl" becomes
        // "stubnoioctl".
        name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
        return name;
    });

}  // namespace
}  // namespace qvj::test
