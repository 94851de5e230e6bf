// No path through the endpoint allocates: forwarding, the core's text, the
// endpoint's own refusals, repacking and a missing core.
#include "allocation_counter.h"
#include "endpoint_fixture.h"

namespace qvj::test {
namespace {

using namespace j2534;

TEST(EndpointAllocation, NoPathAllocates) {
#if defined(_WIN32)
    GTEST_SKIP() << "the endpoint DLL has an operator new of its own";
#endif
    auto& endpoint = endpointIn("stub");
    auto& missing = endpointIn("nocore");
    auto& inca = callerModule("exact");
    StubCore& stub = stubCore();
    stub.reset();
    const StubConfig failing{ERR_TIMEOUT, STATUS_NOERROR, kStubTextNamed, 1};
    SCONFIG params[2] = {{1, 0}, {2, 0}};
    struct {
        uint32_t count, padding;
        SCONFIG* elements;
    } header{2, 0, params};
    char text[80];
    uint32_t id = 0;

    auto everyPath = [&] {
        stub.configure(&failing);
        (void)endpoint.PassThruClose(1);
        (void)endpoint.PassThruGetLastError(text);
        (void)endpoint.PassThruOpen(nullptr, &id);
        (void)endpoint.PassThruOpen(nullptr, nullptr);
        (void)inca.ioctl(endpoint.PassThruIoctl, 1, GET_CONFIG, &header, nullptr);
        (void)inca.ioctl(endpoint.PassThruIoctl, 1, GET_CONFIG, text + 0, nullptr);
        (void)missing.PassThruClose(1);
        stub.reset();
        (void)endpoint.PassThruClose(1);
        (void)inca.ioctl(endpoint.PassThruIoctl, 1, GET_CONFIG, &header, nullptr);
    };
    everyPath();  // first use of each thread-local and lazy binding

    countAllocations(true);
    everyPath();
    countAllocations(false);
    EXPECT_EQ(allocationsCounted(), 0u);
    stub.reset();
}

}  // namespace
}  // namespace qvj::test
