// INCA's backend passes configuration and capability lists with a 16-byte
// header; the endpoint probes them and hands the core a 12-byte header on its
// own stack around the caller's element array.
#include <cstring>
#include <string>
#include <vector>

#include "accessible_range.h"
#include "endpoint_fixture.h"
#include "memory_regions.h"

namespace qvj::test {
namespace {

using namespace j2534;
using platform::PageAccess;

constexpr uint32_t kGetDeviceInfo = 0x800C;
constexpr uint32_t kGetProtocolInfo = 0x800D;

// The header as INCA's backend lays it out: count, 4 bytes padding, pointer.
struct DefaultPackedHeader {
    // The count takes bytes 0 to 3, the padding 4 to 7 and the pointer 8 to 15. In the core's
    // byte-packed form the pointer follows the count directly, at byte 4.
    uint32_t NumOfParams;
    uint32_t padding;
    const void* elements;
};
// Holds only with 8-byte pointers: 4 + 4 + 8. The packed form is 4 + 8 = 12 bytes.
static_assert(sizeof(DefaultPackedHeader) == 16);

uint64_t wide(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Calls the endpoint from a module under the backend's name and looks at the list header that
// reached the stub. The stub is configured again for each test because it is shared by the whole
// process.
class IncaListRepacking : public ::testing::Test {
  protected:
    void SetUp() override {
        // Loaded before any test page exists: a library mapped later could land in a hole.
        (void)endpoint();
        (void)callerModule("exact");
        stubCore().reset();
        // The final 1 lets the stub read the list it is given and answer into its elements. Tests
        // that pass something other than a packed list must switch it off.
        const StubConfig config{STATUS_NOERROR, STATUS_NOERROR, kStubTextNamed, 1};
        stubCore().configure(&config);
    }
    void TearDown() override { stubCore().reset(); }

    static client::J2534Library& endpoint() { return endpointIn("stub"); }
    static uint32_t ioctlFrom(const std::string& caller, uint32_t ioctlId, const void* input,
                              void* output = nullptr) {
        // The call is made inside the chosen module, because the endpoint decides by the caller
        // whether to repack.
        return callerModule(caller).ioctl(endpoint().PassThruIoctl, 0x31, ioctlId, input, output);
    }
    static uint32_t fromInca(uint32_t ioctlId, const void* input, void* output = nullptr) {
        return ioctlFrom("exact", ioctlId, input, output);
    }

    // The count and pointer of the byte-packed header the core received.
    static void expectBytePacked(const StubCall& call, uint32_t count, const void* elements) {
        // Fatal for this helper only; without a header read by the stub the bytes below mean
        // nothing.
        ASSERT_TRUE(call.listHeaderRead);
        uint32_t gotCount = 0;
        uint64_t gotPointer = 0;
        // Copied out with memcpy because the pointer starts at byte 4 and is not aligned for a
        // direct 8-byte read.
        std::memcpy(&gotCount, call.listHeader, 4);
        std::memcpy(&gotPointer, call.listHeader + 4, 8);
        EXPECT_EQ(gotCount, count);
        EXPECT_EQ(gotPointer, wide(elements));
    }
};

TEST_F(IncaListRepacking, GetConfigIsRepackedAndAnsweredInTheCallersArray) {
    SCONFIG params[3] = {{0x01, 0}, {0x02, 0}, {0x07, 0}};
    // The padding is filled with a visible pattern. If the header were passed on as it is, these
    // bytes would end up in the lower half of the pointer the core reads.
    const DefaultPackedHeader header{3, 0xDEADBEEF, params};
    DefaultPackedHeader before = header;
    int output = 0;

    EXPECT_EQ(fromInca(GET_CONFIG, &header, &output), STATUS_NOERROR);
    const StubCall call = stubCore().onlyCall(14);
    EXPECT_EQ(call.args[0], 0x31u);
    EXPECT_EQ(call.args[1], GET_CONFIG);
    EXPECT_NE(call.args[2], wide(&header));  // a header of the endpoint's own
    EXPECT_EQ(call.args[3], wide(&output));  // pOutput unchanged
    // The elements are not copied: the core gets the caller's own array and writes its answers
    // straight into it.
    expectBytePacked(call, 3, params);
    EXPECT_STREQ(call.callerModule, kEndpointFile);  // so the core's packing check passes
    // The stub answers each parameter with its number plus 0x1000, so 0x07 must come back as
    // 0x1007.
    for (const SCONFIG& p : params) EXPECT_EQ(p.Value, p.Parameter + 0x1000);
    // A bytewise comparison is sound here because the padding is a named member, so all 16 bytes
    // have set values.
    EXPECT_EQ(std::memcmp(&header, &before, sizeof header), 0);  // nothing written back into it
}

TEST_F(IncaListRepacking, CapabilityListsAreRepackedToo) {
    for (uint32_t id : {kGetDeviceInfo, kGetProtocolInfo}) {
        SCOPED_TRACE(id);
        SPARAM params[2] = {{1, 0, 0}, {6, 0, 0}};
        const DefaultPackedHeader header{2, 0, params};
        EXPECT_EQ(fromInca(id, &header), STATUS_NOERROR);
        expectBytePacked(stubCore().onlyCall(14), 2, params);
        // Looks at the second element, which the stub finds only if it steps through the caller's
        // array with the right element size.
        EXPECT_EQ(params[1].Value, 12u);
        EXPECT_EQ(params[1].Supported, 1u);
    }
}

TEST_F(IncaListRepacking, EveryLetterCaseOfTheBackendNameCounts) {
    SCONFIG params[1] = {{0x03, 0}};
    const DefaultPackedHeader header{1, 0, params};
    // The three modules differ only in the letter case of their file name; each must be recognised
    // and repacked.
    for (const char* variant : {"exact", "lower", "upper"}) {
        SCOPED_TRACE(variant);
        EXPECT_EQ(ioctlFrom(variant, SET_CONFIG, &header), STATUS_NOERROR);
        expectBytePacked(stubCore().onlyCall(14), 1, params);
    }
}

TEST_F(IncaListRepacking, OtherCallersAndOtherIoctlsPassUnchanged) {
    SCONFIG params[2] = {{0x01, 0}, {0x02, 0}};
    // The bytes form a proper 16-byte list header, so in the cases that pass it only the caller's
    // name or the ioctl id can be the reason it is left alone.
    unsigned char header[16];
    const DefaultPackedHeader layout{2, 0, params};
    std::memcpy(header, &layout, sizeof header);
    struct Case {
        const char* caller;  // nullptr: this test program
        uint32_t ioctlId;
        const void* input;
    };
    // The first three rows vary the caller and keep GET_CONFIG. The last three keep the backend's
    // name but use an ioctl without a list, or no input at all.
    const Case cases[] = {
        {"other", GET_CONFIG, header},  {"prefixed", GET_CONFIG, header},
        {nullptr, GET_CONFIG, header},  {"exact", CLEAR_RX_BUFFER, header},
        {"exact", GET_CONFIG, nullptr}, {"exact", READ_VBATT, header},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.caller ? c.caller : "test program") + " " +
                     std::to_string(c.ioctlId));
        const StubConfig plain{STATUS_NOERROR, STATUS_NOERROR, kStubTextNamed, 0};
        stubCore().configure(&plain);  // the core must not follow a pointer it cannot read
        const uint32_t status = c.caller
                                    ? ioctlFrom(c.caller, c.ioctlId, c.input)
                                    : endpoint().PassThruIoctl(0x31, c.ioctlId, c.input, nullptr);
        EXPECT_EQ(status, STATUS_NOERROR);
        const StubCall call = stubCore().onlyCall(14);
        EXPECT_EQ(call.args[1], c.ioctlId);
        // The very pointer the caller passed, not a header built by the endpoint.
        EXPECT_EQ(call.args[2], wide(c.input));
    }
}

// One memory layout for the element array with the expected outcome. Page 0 is writable in each
// row; page 1 carries the access under test.
struct ProbeCase {
    const char* name;
    uint32_t ioctlId;
    // Copies of a case share this list's backing array, which lives as long as the static table it
    // was written in.
    std::initializer_list<PageAccess> pages;
    long offset;  // of the element array from the start of page 1 (negative: into page 0)
    uint32_t count;
    uint32_t status;
    const char* text;  // nullptr: the core was reached and answered
};

// GET_CONFIG and the two capability ioctls write answers into the array and so need it writable,
// while SET_CONFIG only needs it readable. Elements are 8 bytes for configuration and 12 for
// capabilities. With offset -16, four 8-byte elements put 16 bytes on each page. With -64 * 8, 64
// elements end exactly at the page boundary, and one byte more puts the last byte on page 1.
const ProbeCase kProbeCases[] = {
    // Access rules of the element array.
    {"GetConfigReadOnly",
     GET_CONFIG,
     {PageAccess::ReadWrite, PageAccess::ReadOnly},
     0,
     3,
     ERR_NULL_PARAMETER,
     "Inaccessible INCA list array"},
    {"SetConfigReadOnly",
     SET_CONFIG,
     {PageAccess::ReadWrite, PageAccess::ReadOnly},
     0,
     3,
     STATUS_NOERROR,
     nullptr},
    {"SetConfigExecuteRead",
     SET_CONFIG,
     {PageAccess::ReadWrite, PageAccess::ExecuteRead},
     0,
     3,
     STATUS_NOERROR,
     nullptr},
    {"ProtocolInfoExecuteRead",
     kGetProtocolInfo,
     {PageAccess::ReadWrite, PageAccess::ExecuteRead},
     0,
     3,
     ERR_NULL_PARAMETER,
     "Inaccessible INCA list array"},
    {"GetConfigExecuteReadWrite",
     GET_CONFIG,
     {PageAccess::ReadWrite, PageAccess::ExecuteReadWrite},
     0,
     3,
     STATUS_NOERROR,
     nullptr},
    {"SetConfigExecuteOnly",
     SET_CONFIG,
     {PageAccess::ReadWrite, PageAccess::ExecuteOnly},
     0,
     1,
     ERR_NULL_PARAMETER,
     "Inaccessible INCA list array"},
    {"ProtocolInfoNoAccess",
     kGetProtocolInfo,
     {PageAccess::ReadWrite, PageAccess::NoAccess},
     0,
     1,
     ERR_NULL_PARAMETER,
     "Inaccessible INCA list array"},
    {"DeviceInfoGuardPage",
     kGetDeviceInfo,
     {PageAccess::ReadWrite, PageAccess::Guard},
     0,
     1,
     ERR_NULL_PARAMETER,
     "Inaccessible INCA list array"},
    {"GetConfigUnmapped",
     GET_CONFIG,
     {PageAccess::ReadWrite, PageAccess::Unmapped},
     0,
     1,
     ERR_NULL_PARAMETER,
     "Inaccessible INCA list array"},
    // Arrays over two regions: every byte counts.
    {"SetConfigWritableThenReadOnly",
     SET_CONFIG,
     {PageAccess::ReadWrite, PageAccess::ReadOnly},
     -16,
     4,
     STATUS_NOERROR,
     nullptr},
    {"GetConfigWritableThenReadOnly",
     GET_CONFIG,
     {PageAccess::ReadWrite, PageAccess::ReadOnly},
     -16,
     4,
     ERR_NULL_PARAMETER,
     "Inaccessible INCA list array"},
    {"GetConfigWritableThenWritable",
     GET_CONFIG,
     {PageAccess::ReadWrite, PageAccess::ExecuteReadWrite},
     -16,
     4,
     STATUS_NOERROR,
     nullptr},
    // The largest probed counts, ending just before an unmapped page, and one more.
    {"GetConfig64",
     GET_CONFIG,
     {PageAccess::ReadWrite, PageAccess::Unmapped},
     -64 * 8,
     64,
     STATUS_NOERROR,
     nullptr},
    {"GetConfig64OneByteOver",
     GET_CONFIG,
     {PageAccess::ReadWrite, PageAccess::Unmapped},
     -64 * 8 + 1,
     64,
     ERR_NULL_PARAMETER,
     "Inaccessible INCA list array"},
    {"GetConfig65Unprobed",
     GET_CONFIG,
     {PageAccess::ReadWrite, PageAccess::Unmapped},
     0,
     65,
     ERR_EXCEEDED_LIMIT,
     "Too many configuration parameters"},
    {"DeviceInfo128",
     kGetDeviceInfo,
     {PageAccess::ReadWrite, PageAccess::Guard},
     -128 * 12,
     128,
     STATUS_NOERROR,
     nullptr},
    {"DeviceInfo128OneByteOver",
     kGetDeviceInfo,
     {PageAccess::ReadWrite, PageAccess::Guard},
     -128 * 12 + 1,
     128,
     ERR_NULL_PARAMETER,
     "Inaccessible INCA list array"},
    {"DeviceInfo129Unprobed",
     kGetDeviceInfo,
     {PageAccess::ReadWrite, PageAccess::Guard},
     0,
     129,
     ERR_EXCEEDED_LIMIT,
     "Too many capability parameters"},
    // Nothing to probe.
    {"CountZeroUnmapped",
     GET_CONFIG,
     {PageAccess::ReadWrite, PageAccess::Unmapped},
     0,
     0,
     STATUS_NOERROR,
     nullptr},
};

// Takes over the set-up and helpers of the repacking tests and adds the parameter.
class IncaListProbing : public IncaListRepacking,
                        public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(IncaListProbing, ElementArrayIsCheckedBeforeTheCoreSeesIt) {
    const ProbeCase& c = GetParam();
    platform::TestPages pages(c.pages);
    ASSERT_TRUE(pages);
    // The offset is signed: -512 starts the array 512 bytes before page 1, so 64 elements of 8
    // bytes just fit, while from -511 they do not.
    unsigned char* elements = reinterpret_cast<unsigned char*>(pages.page(1)) + c.offset;
    const DefaultPackedHeader header{c.count, 0, elements};

    EXPECT_EQ(fromInca(c.ioctlId, &header), c.status);
    const std::vector<StubCall> calls = stubCore().calls();
    // Checked for failures only, since a success leaves the text of some earlier call in place.
    if (c.text != nullptr) {
        EXPECT_EQ(lastErrorOf(endpoint()), c.text);
    }
    // Lists over the limit are forwarded without probing, and the limit error is the core's own
    // answer. Any other failure here is the endpoint's and must leave the stub without a record.
    const bool coreReached = c.text == nullptr || c.status == ERR_EXCEEDED_LIMIT;
    ASSERT_EQ(calls.empty(), !coreReached);
    if (coreReached) {
        // The first record is used instead of onlyCall, because a limit error is followed by a
        // second record for the text fetch.
        EXPECT_EQ(calls.front().ordinal, 14u);
        // The full count is handed on even when it is over the limit, for instance 65.
        expectBytePacked(calls.front(), c.count, elements);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, IncaListProbing, ::testing::ValuesIn(kProbeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IncaListRepacking, ReadOnlyArrayIsReadByTheCore) {
    static const SCONFIG constantParams[1] = {{0x1D, 0x55}};  // lies in read-only data
    // Makes sure the array really is not writable; otherwise the refusal at the end would not be
    // tested.
    ASSERT_FALSE(qvj::endpoint::isAccessibleRange(constantParams, sizeof constantParams, true));
    const DefaultPackedHeader header{1, 0, constantParams};
    EXPECT_EQ(fromInca(SET_CONFIG, &header), STATUS_NOERROR);
    const StubCall call = stubCore().onlyCall(14);
    // The stub took a copy of the first element, which shows that it could follow the repacked
    // pointer into read-only data.
    ASSERT_TRUE(call.firstElementRead);
    EXPECT_EQ(call.firstElement[0], 0x1Du);
    EXPECT_EQ(call.firstElement[1], 0x55u);
    // The same header and array are now refused, because GET_CONFIG would have to write its answer
    // there.
    EXPECT_EQ(fromInca(GET_CONFIG, &header), ERR_NULL_PARAMETER);
    EXPECT_EQ(lastErrorOf(endpoint()), "Inaccessible INCA list array");
}

TEST_F(IncaListRepacking, NullElementPointerWithElementsIsRefused) {
    const DefaultPackedHeader header{3, 0, nullptr};
    EXPECT_EQ(fromInca(GET_CONFIG, &header), ERR_NULL_PARAMETER);
    EXPECT_EQ(lastErrorOf(endpoint()), "Inaccessible INCA list array");
    // With a count of 0 there are no elements to reach, so a null pointer is accepted and passed
    // on as null.
    const DefaultPackedHeader empty{0, 0, nullptr};
    EXPECT_EQ(fromInca(GET_CONFIG, &empty), STATUS_NOERROR);
    expectBytePacked(stubCore().onlyCall(14), 0, nullptr);
}

TEST_F(IncaListRepacking, UnreadableHeaderIsRefusedWithoutACrash) {
    struct Case {
        const char* name;
        std::initializer_list<PageAccess> pages;
        long offset;  // of the header from the start of page 1
    };
    // In the last row the header begins 8 bytes before the unmapped page: count and padding can be
    // read but the pointer cannot, so checking only the start of the header would not be enough.
    const Case cases[] = {
        {"unmapped", {PageAccess::ReadWrite, PageAccess::Unmapped}, 0},
        {"guard page", {PageAccess::ReadWrite, PageAccess::Guard}, 0},
        {"no access", {PageAccess::ReadWrite, PageAccess::NoAccess}, 0},
        {"last 8 bytes unmapped", {PageAccess::ReadWrite, PageAccess::Unmapped}, -8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::TestPages pages(c.pages);
        ASSERT_TRUE(pages);
        const void* header = pages.page(1) + c.offset;
        EXPECT_EQ(fromInca(GET_CONFIG, header), ERR_NULL_PARAMETER);
        EXPECT_EQ(lastErrorOf(endpoint()), "Unreadable INCA list header");
        // The refusal must come before forwarding, so the stub has recorded nothing.
        EXPECT_TRUE(stubCore().calls().empty());
    }
    // A header in read-only memory is fine: it is only read.
    platform::TestPages readOnly{PageAccess::ReadOnly};
    ASSERT_TRUE(readOnly);
    // The untouched page reads as zeros, which makes a header with no elements and a null pointer.
    EXPECT_EQ(fromInca(GET_CONFIG, readOnly.page(0)), STATUS_NOERROR);  // count 0
    expectBytePacked(stubCore().onlyCall(14), 0, nullptr);
}

TEST_F(IncaListRepacking, OpenFromTheBackendIsForwarded) {
    uint32_t id = 0;
    // Opening passes no list, so the backend's call is simply handed on, and the id the stub
    // writes arrives in the caller's variable.
    EXPECT_EQ(callerModule("exact").open(endpoint().PassThruOpen, nullptr, &id), STATUS_NOERROR);
    EXPECT_EQ(id, kStubDeviceId);
    (void)stubCore().onlyCall(1);
}

}  // namespace
}  // namespace qvj::test
