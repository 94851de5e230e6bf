// The binding of QVAPI as seen by PassThruOpen: copies of the core sit in
// fixture folders beside a missing or broken native library.
#include <gtest/gtest.h>

#include "j2534_library.h"
#include "native_api.h"
#include "platform.h"
#include "test_env.h"

namespace qvj::test {
namespace {

using namespace j2534;

struct BindingCase {
    const char* fixture;
    std::string text;
};

TEST(NativeBinding, EveryLoadFailureIsNamed) {
    const BindingCase cases[] = {
        {"no-qvapi", "Cannot load the matching private QVAPI companion"},
        {"no-init", "QVAPI is missing QV_Init"},
        {"no-recover", "QVAPI is missing QV_RecoverBusOff"},
        {"no-timestamp", "QVAPI is missing QV_GetTimestamp"},  // looked up before QV_RecoverBusOff
        {"init-fails", "QV_Init failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        const auto folder = binaryFolder() / (std::string("fixture-") + c.fixture);
        client::J2534Library core;
        std::string error;
        ASSERT_TRUE(core.load((folder / client::kCoreFileName).native(), error)) << error;
        uint32_t id = 9;
        EXPECT_EQ(core.PassThruOpen("0123456789ABCDEF01234567:1", &id), ERR_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(core.lastError(), c.text);
        EXPECT_EQ(id, 0u);
        // The automatic choice reports the same.
        EXPECT_EQ(core.PassThruOpen(nullptr, &id), ERR_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(core.lastError(), c.text);
    }
}

TEST(NativeBinding, FailedInitIsNotUndone) {
    const auto folder = binaryFolder() / "fixture-init-fails";
    client::J2534Library core;
    std::string error;
    ASSERT_TRUE(core.load((folder / client::kCoreFileName).native(), error)) << error;
    platform::Module stub;
    ASSERT_TRUE(platform::Module::load((folder / kQvapiFileName).native(), stub));
    using Counter = int (*)();
    auto inits = reinterpret_cast<Counter>(stub.symbol("StubInitCalls"));
    auto uninits = reinterpret_cast<Counter>(stub.symbol("StubUnInitCalls"));
    ASSERT_NE(inits, nullptr);
    // The stub stays loaded with its counts once a test of this process has used it.
    const int initsBefore = inits(), uninitsBefore = uninits();
    uint32_t id = 0;
    EXPECT_EQ(core.PassThruOpen("0123456789ABCDEF01234567:1", &id), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(inits(), initsBefore + 1);
    EXPECT_EQ(uninits(), uninitsBefore);
}

}  // namespace
}  // namespace qvj::test
