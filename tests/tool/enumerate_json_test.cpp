// The enumeration mode with a fake binding and a recording output: one object
// per run, the right exit code, and the binding released on every path.
#include "enumerate_json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "json_output.h"

namespace qvj::test {
namespace {

using namespace tool;

// One global holds the scripted answers because the binding takes plain function pointers, which
// carry no context. A test fills it before run(), the two fake entry points below read it or count
// in it, and SetUp puts back a fresh one so that nothing leaks between tests.
struct Fake {
    std::vector<ChannelInfo> ports;
    QvStatus status = 0;
    bool throws = false;
    int uninits = 0;
};
Fake fake;

// The order decides which script wins: throws comes before status, and status before ports. On
// either failure infos and count stay untouched. The incoming count is not read, so ports must
// stay within the buffer the caller passes.
QvStatus QVAPI_CALL fakeEnumerate(ChannelInfo* infos, int32_t* count) {
    if (fake.throws) throw std::runtime_error("no memory");
    if (fake.status != 0) return fake.status;
    for (size_t i = 0; i < fake.ports.size(); ++i) infos[i] = fake.ports[i];
    *count = static_cast<int32_t>(fake.ports.size());
    return 0;
}
QvStatus QVAPI_CALL fakeUnInit() {
    ++fake.uninits;
    return 0;
}

// Leaves the failure text alone, since it is for a loader that returns false.
bool bind(NativeApi& api, std::string&) {
    api.QV_Enumerate = fakeEnumerate;
    api.QV_UnInit = fakeUnInit;
    api.loaded = true;
    return true;
}

ChannelInfo named(const char* name) {
    ChannelInfo info{};
    // The zeroed struct supplies the terminator for a name shorter than the field; one that fills
    // the field has none.
    std::memcpy(info.modelName, name, std::min(std::strlen(name), sizeof info.modelName));
    info.capabilities = 2;
    return info;
}

class ToolEnumerateJson : public ::testing::Test {
  protected:
    void SetUp() override { fake = Fake{}; }

    // The text is copied before the result is returned, so a write that reports failure still
    // counts in writes.
    int run(const NativeLoader& load = bind, bool writeSucceeds = true) {
        return runEnumerateJson(load, [&](std::string_view text) {
            writes.emplace_back(text);
            return writeSucceeds;
        });
    }
    std::vector<std::string> writes;
};

TEST_F(ToolEnumerateJson, ListIsWrittenInOneWrite) {
    fake.ports = {named("A"), named("B")};
    EXPECT_EQ(run(), kExitOk);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].back(), '\n');
    EXPECT_NE(writes[0].find("\"name\":\"A\""), std::string::npos);
    EXPECT_EQ(fake.uninits, 1);
}

// Once the list itself could not be written, no error object may follow on the same output, hence
// still one write.
TEST_F(ToolEnumerateJson, FailedWriteOfTheListGivesTwoAndNothingElse) {
    fake.ports = {named("A")};
    EXPECT_EQ(run(bind, false), kExitWriteFailed);
    EXPECT_EQ(writes.size(), 1u);
    EXPECT_EQ(fake.uninits, 1);
}

TEST_F(ToolEnumerateJson, EveryFailureWritesOneErrorObjectAndReleasesTheBinding) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        NativeLoader load;
        std::string object;
        // Zero only where the loader itself fails; once it has succeeded, even an exception must
        // lead to exactly one release.
        int uninits;
    };
    // Codes are printed in decimal: 0x1400 is 4096 + 1024 = 5120. The good name before the empty
    // one shows that names are checked before anything is written.
    const Case cases[] = {
        {"binding fails", [] {},
         [](NativeApi&, std::string& failure) {
             failure = "QVAPI is missing QV_Enumerate";
             return false;
         },
         "{\"status\":\"error\",\"message\":\"QVAPI is missing QV_Enumerate\"}\n", 0},
        {"native status", [] { fake.status = 0x1400; }, bind,
         "{\"status\":\"error\",\"code\":5120}\n", 1},
        {"limit", [] { fake.status = 0x2000; }, bind, "{\"status\":\"error\",\"code\":8192}\n", 1},
        {"empty name after a good one",
         [] {
             fake.ports = {named("A"), named("")};
         },
         bind,
         "{\"status\":\"error\",\"message\":\"QVAPI returned an empty or invalid UTF-8 channel "
         "name\"}\n",
         1},
        {"stray byte", [] { fake.ports = {named("\xA9")}; }, bind,
         "{\"status\":\"error\",\"message\":\"QVAPI returned an empty or invalid UTF-8 channel "
         "name\"}\n",
         1},
        {"exception", [] { fake.throws = true; }, bind,
         "{\"status\":\"error\",\"message\":\"Channel discovery failed\"}\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once per test, not per case, so the reset is repeated here, before arrange
        // fills in the script.
        fake = Fake{};
        writes.clear();
        c.arrange();
        EXPECT_EQ(run(c.load, false), kExitFailed);  // a failed write of an error changes nothing
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0], c.object);
        EXPECT_EQ(fake.uninits, c.uninits);
    }
}

TEST_F(ToolEnumerateJson, OutOfRangeCountIsReportedAsItsCode) {
    // A function cannot be defined inside another, but a static member of a local struct can, and
    // it keeps the QVAPI_CALL signature.
    struct Counts {
        static QvStatus QVAPI_CALL negative(ChannelInfo*, int32_t* count) {
            *count = -1;
            return 0;
        }
    };
    const NativeLoader load = [](NativeApi& api, std::string&) {
        api.QV_Enumerate = Counts::negative;
        api.QV_UnInit = fakeUnInit;
        api.loaded = true;
        return true;
    };
    EXPECT_EQ(run(load), kExitFailed);
    ASSERT_EQ(writes.size(), 1u);
    // The native call returned 0, so the code comes from the count of -1 alone: 131072 is 0x20000.
    EXPECT_EQ(writes[0], "{\"status\":\"error\",\"code\":131072}\n");
}

}  // namespace
}  // namespace qvj::test
