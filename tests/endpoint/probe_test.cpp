// The endpoint's pieces on their own: the region walk of isAccessibleRange,
// the recognition of INCA's backend by module name, the core's path beside
// the endpoint and the cut of detail texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "accessible_range.h"
#include "core_binding.h"
#include "endpoint_fixture.h"
#include "error_text.h"
#include "inca_backend.h"
#include "memory_regions.h"

namespace qvj::test {
namespace {

using endpoint::isAccessibleRange;
using platform::PageAccess;

struct RangeCase {
    const char* name;
    // Only a view: the copies that ValuesIn makes share the arrays behind kRangeCases, which live
    // as long as that namespace-scope table.
    std::initializer_list<PageAccess> pages;
    // Negative values start the range in page 0, so -8 covers the last 8 bytes before the border.
    long begin;      // bytes from the start of page 1
    // The end is exclusive: page 2 with offset 0 ends on the last byte of page 1 and touches
    // nothing of page 2.
    size_t endPage;  // the range ends `endOffset` bytes into this page
    long endOffset;
    bool readable;
    bool writable;
};

using PA = PageAccess;
// A range is only as accessible as its weakest page. ReadWriteThenReadOnly takes 8 bytes on each
// side of the border, 16 in all, and is readable but not writable.
const RangeCase kRangeCases[] = {
    {"ReadWrite", {PA::Unmapped, PA::ReadWrite}, 0, 1, 64, true, true},
    {"ReadOnly", {PA::Unmapped, PA::ReadOnly}, 0, 1, 64, true, false},
    {"ExecuteRead", {PA::Unmapped, PA::ExecuteRead}, 0, 1, 64, true, false},
    {"ExecuteReadWrite", {PA::Unmapped, PA::ExecuteReadWrite}, 0, 1, 64, true, true},
    {"ExecuteOnly", {PA::Unmapped, PA::ExecuteOnly}, 0, 1, 64, false, false},
    {"NoAccess", {PA::Unmapped, PA::NoAccess}, 0, 1, 1, false, false},
    {"Guard", {PA::Unmapped, PA::Guard}, 0, 1, 1, false, false},
    {"Unmapped", {PA::ReadWrite, PA::Unmapped}, 0, 1, 1, false, false},
    {"WholePageEndingAtAHole", {PA::Unmapped, PA::ReadWrite, PA::Unmapped}, 0, 2, 0, true, true},
    {"OneByteIntoAHole", {PA::Unmapped, PA::ReadWrite, PA::Unmapped}, 0, 2, 1, false, false},
    {"StartingInAHole", {PA::Unmapped, PA::ReadWrite}, -1, 1, 1, false, false},
    {"ReadWriteThenReadOnly", {PA::ReadWrite, PA::ReadOnly}, -8, 1, 8, true, false},
    {"ReadOnlyThenReadWrite", {PA::ReadOnly, PA::ReadWrite}, -8, 1, 8, true, false},
    {"ThreeRegions",
     {PA::ReadWrite, PA::ExecuteReadWrite, PA::ReadWrite, PA::Unmapped},
     -8,
     3,
     0,
     true,
     true},
    {"ThroughAGuardPage", {PA::ReadWrite, PA::Guard, PA::ReadWrite}, -8, 2, 8, false, false},
};

class AccessibleRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(AccessibleRange, FollowsTheProtectionOfEveryRegion) {
    const RangeCase& c = GetParam();
    platform::TestPages pages(c.pages);
    ASSERT_TRUE(pages);
    // The pages lie one after another, so pointers into different pages can be subtracted. For
    // ThreeRegions with 4096-byte pages the length is 8 + 2 * 4096 = 8200 bytes over three pages.
    // The test itself never dereferences these pointers, as some lead into holes.
    const char* begin = pages.page(1) + c.begin;
    const char* end = pages.page(c.endPage) + c.endOffset;
    const auto length = static_cast<size_t>(end - begin);
    EXPECT_EQ(isAccessibleRange(begin, length, false), c.readable);
    EXPECT_EQ(isAccessibleRange(begin, length, true), c.writable);
}

// The case name becomes part of the test name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Pages, AccessibleRange, ::testing::ValuesIn(kRangeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AccessibleRangeLimits, EmptyNullAndWrappingRanges) {
    char local[32];
    // Static and const, so that it lies in the read-only data of the image and not on the writable
    // stack; the last check depends on that.
    static const char constant[16] = "read only";
    EXPECT_TRUE(isAccessibleRange(nullptr, 0, true));  // nothing to probe
    EXPECT_TRUE(isAccessibleRange(reinterpret_cast<const void*>(uintptr_t{0x10}), 0, true));
    EXPECT_FALSE(isAccessibleRange(nullptr, 1, false));
    EXPECT_FALSE(isAccessibleRange(local, SIZE_MAX, false));  // address + length wraps
    // Starts 8 bytes below the highest address, so adding 16 wraps around to 7.
    EXPECT_FALSE(isAccessibleRange(reinterpret_cast<const void*>(~uintptr_t{0} - 8), 16, false));
    // Nothing wraps here; the range fails because no memory is mapped at so low an address.
    EXPECT_FALSE(isAccessibleRange(reinterpret_cast<const void*>(uintptr_t{0x10}), 8, false));
    EXPECT_TRUE(isAccessibleRange(local, sizeof local, true));
    EXPECT_TRUE(isAccessibleRange(constant, sizeof constant, false));
    EXPECT_FALSE(isAccessibleRange(constant, sizeof constant, true));
}

TEST(MemoryRegions, QueryNamesTheRegionAroundAnAddress) {
    // The holes on both sides keep the region to exactly one page, as a neighbour with the same
    // protection could be reported as part of it.
    platform::TestPages pages{PageAccess::Unmapped, PageAccess::ReadOnly, PageAccess::Unmapped};
    ASSERT_TRUE(pages);
    platform::MemoryRegion region;
    ASSERT_TRUE(platform::queryMemoryRegion(pages.page(1) + 100, region));
    EXPECT_EQ(region.base, reinterpret_cast<uintptr_t>(pages.page(1)));
    EXPECT_EQ(region.size, pages.pageSize());
    EXPECT_EQ(region.access, platform::RegionAccess::ReadOnly);
    // A hole may reach far past the reserved page, so only its access and the fact that it
    // contains the address are checked, not its exact bounds.
    ASSERT_TRUE(platform::queryMemoryRegion(pages.page(2), region));
    EXPECT_EQ(region.access, platform::RegionAccess::None);
    EXPECT_LE(region.base, reinterpret_cast<uintptr_t>(pages.page(2)));
    EXPECT_GT(region.base + region.size, reinterpret_cast<uintptr_t>(pages.page(2)));
}

TEST(IncaBackendCaller, RecognisedByModuleNameInAnyLetterCase) {
    struct Case {
        const char* variant;
        bool inca;
    };
    for (const Case& c : {Case{"exact", true}, Case{"lower", true}, Case{"upper", true},
                          Case{"other", false}, Case{"prefixed", false}}) {
        SCOPED_TRACE(c.variant);
        // Any code address inside the module can stand for the caller; the address of its ioctl
        // function is at hand.
        const void* code = reinterpret_cast<const void*>(callerModule(c.variant).ioctl);
        EXPECT_EQ(endpoint::isIncaBackendCaller(code), c.inca);
    }
    char local = 0;
    EXPECT_FALSE(endpoint::isIncaBackendCaller(nullptr));
    EXPECT_FALSE(endpoint::isIncaBackendCaller(&local));  // in no module
    // A genuine code address, but in a module with another name.
    EXPECT_FALSE(endpoint::isIncaBackendCaller(
        reinterpret_cast<const void*>(&endpoint::isIncaBackendCaller)));
}

TEST(CoreBeside, TheCoreFileNameReplacesTheEndpoints) {
    using platform::NativeString;
    auto native = [](const char* text) { return platform::toNative(text); };
    const NativeString core(endpoint::kCoreFileName);
    struct Case {
        const char* path;
        const char* folder;
    };
    // The last separator of either kind ends the folder. Without one the folder is empty and the
    // bare core name remains.
    const Case cases[] = {
        {"C:\\Apps\\QVJ2534Endpoint.dll", "C:\\Apps\\"},
        {"/opt/qv/QVJ2534Endpoint.so", "/opt/qv/"},
        {"C:/mixed\\dir/x.dll", "C:/mixed\\dir/"},
        {"C:\\trailing\\", "C:\\trailing\\"},
        {"QVJ2534Endpoint.dll", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        NativeString buffer = native(c.path);
        const size_t length = buffer.size();
        // The name is composed in place, so the buffer needs room for the longest result: a path
        // that is all folder, the core's name and the terminator.
        buffer.resize(length + endpoint::kCoreFileNameLength + 1);
        ASSERT_TRUE(endpoint::composeCorePath(buffer.data(), length, buffer.size()));
        // Going through c_str cuts the buffer at the terminator, as it is usually longer than the
        // result.
        EXPECT_EQ(NativeString(buffer.c_str()), native(c.folder) + core);
    }
    // The folder and the core's name must fit with the terminator.
    NativeString shortName = native("/d/a");
    // Of the 4 characters passed in, the folder /d/ keeps 3. The first call overwrites the fourth
    // with the core's name, yet the second call still finds the same folder.
    const size_t exact = 3 + endpoint::kCoreFileNameLength + 1;
    shortName.resize(exact);
    EXPECT_TRUE(endpoint::composeCorePath(shortName.data(), 4, exact));
    EXPECT_FALSE(endpoint::composeCorePath(shortName.data(), 4, exact - 1));
}

TEST(EndpointErrorText, CutTo79CharactersAndReadNoFurtherThanAllowed) {
    // A new thread starts with its own initial text, whatever earlier tests have set on theirs.
    std::thread([] {
        EXPECT_STREQ(endpoint::endpointErrorText(), "No error");
        const std::string longText(100, 'a');
        endpoint::setEndpointErrorText(longText.c_str());
        EXPECT_EQ(std::string(endpoint::endpointErrorText()), std::string(79, 'a'));
        const char unterminated[4] = {'a', 'b', 'c', 'd'};
        // The limit of 3 ends the text before the d, so the missing terminator is never looked
        // for.
        endpoint::setEndpointErrorText(unterminated, 3);
        EXPECT_STREQ(endpoint::endpointErrorText(), "abc");
        endpoint::setEndpointErrorText(nullptr);
        EXPECT_STREQ(endpoint::endpointErrorText(), "");
    }).join();
}

}  // namespace
}  // namespace qvj::test
