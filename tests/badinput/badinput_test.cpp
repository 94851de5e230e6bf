// Every export with what a careless or hostile caller passes: missing, stray,
// unmapped, read-only and misaligned pointers, counts and sizes out of range,
// unknown IDs. Each case must fail cleanly (or, where marked, succeed), and a
// frame must still go from one channel to the other afterwards.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "channel_fixture.h"
#include "memory_regions.h"

namespace qvj::test {
namespace {

// Calls the PassThru exports through provider(), with a sending and a receiving channel that SetUp
// connects on two devices. Three tests hand a table of rows to runTable, which makes the call,
// compares the status and then sends a frame across with expectRoundTrip. The fourth passes lists,
// counts and messages at odd addresses and ends in the same round trip. Rows capture the test's
// locals by reference and share the mapped pages, so they run in order and see what earlier rows
// left behind.
constexpr uint32_t kAnyFailure = 0xFFFFFFFF;  // any status but STATUS_NOERROR
// runTable tests for both sentinels before it compares a status, so a row cannot ask for exactly
// one of these two numbers.
constexpr uint32_t kAnyStatus = 0xFFFFFFFE;   // only: no crash, and the round trip after it
// An SCONFIG parameter; the tests expect it to read back as 500000.
constexpr uint32_t kDataRate = 0x01;
constexpr uint32_t kLoopback = 0x03;
// Serves as an unknown ID, as a flag word with each bit set and as a count whose size in bytes
// overflows 32 bits: with 8-byte elements it comes to 0x7FFFFFFF8. It equals kAnyFailure without a
// clash, since that one goes into expected and this one into the calls.
constexpr uint32_t kHuge = 0xFFFFFFFF;

// The call runs when runTable reaches the row, not when the table is built. A row that depends on
// a count, a list or a config value therefore sets it inside its own lambda.
struct Case {
    const char* name;
    uint32_t expected;
    std::function<uint32_t()> call;
};

// GoogleTest builds a new fixture for each test, so pages, channels and serial_ start afresh.
// Within a test both channels must stay connected, because the round trip after each row uses
// them; the Close and Disconnect rows therefore pass IDs that were not handed out.
class BadInput : public ChannelTest {
protected:
    // The devices must be open before connect() can use their IDs. A fatal failure here keeps the
    // test body from running with missing pages or channels.
    void SetUp() override {
        ChannelTest::SetUp();
        ASSERT_TRUE(pages_) << "cannot map the test pages";
        openBoth();
        sender_ = connect(device_);
        receiver_ = connect(peerDevice_);
        ASSERT_NE(sender_, 0u);
        ASSERT_NE(receiver_, 0u);
        // In J2534 a CAN channel without a pass filter hands on no messages, and the round trips
        // read from this channel.
        passAll(receiver_);
    }

    // Two writable pages, a page without access, a read-only page and another
    // without access. ("Unmapped" stands for no access: a real hole in the
    // mapping may be filled by another thread's mapping meanwhile.)
    char* writable() const { return pages_.page(0); }
    // Follows directly on the two writable pages, so unmapped() - n has n usable bytes before
    // access ends. A check of the first byte alone would accept such a pointer.
    char* unmapped() const { return pages_.page(2); }
    // Can be read but not written, so it shows whether an export checks an output pointer for
    // writing and not just for reading.
    char* readOnly() const { return pages_.page(3); }
    // Not null, yet far too low to be mapped on the usual platforms: a null check alone lets it
    // through.
    static void* stray() { return reinterpret_cast<void*>(uintptr_t{0x10}); }
    // Byte-packed SCONFIG_LIST / SPARAM_LIST header at `at`.
    static void packList(char* at, uint32_t count, const void* elements) {
        // Copied bytewise because `at` may be odd.
        std::memcpy(at, &count, sizeof count);
        // The pointer follows the count without padding: bytes 4 to 11 in a 64-bit build, where
        // natural alignment would start it at 8, and bytes 4 to 7 in a 32-bit one.
        std::memcpy(at + sizeof count, &elements, sizeof elements);
    }

    // A frame with a fresh identifier goes from the sender to the receiver.
    void expectRoundTrip(const char* after) {
        // Drops what the row before may have left in the queue. A frame still on its way can
        // arrive after this, which is why the identifier is checked as well.
        ASSERT_EQ(provider().PassThruIoctl(receiver_, CLEAR_RX_BUFFER, nullptr, nullptr), STATUS_NOERROR)
            << after << ": " << lastError();
        // Runs from 0x601 up to 0x6FF, then 0x600, and repeats after 256 calls. The range fits an
        // 11-bit identifier and keeps clear of the 0x123, 0x200 and 0x321 the tests send
        // themselves.
        const uint32_t id = 0x600 + (++serial_ & 0xFF);
        ASSERT_EQ(write(sender_, canMessage(CAN, id, {1, 2, 3})), STATUS_NOERROR) << after << ": " << lastError();
        // Reads one message at a time and passes over strangers; the bound ends the wait when the
        // frame does not come.
        for (int tries = 0; tries < 20; ++tries) {
            // DataSize 7 is the four identifier bytes plus the three data bytes written above.
            for (const PASSTHRU_MSG& m : read(receiver_, 1, 500))
                if (m.DataSize == 7 && readBigEndian32(m.Data) == id) return;
        }
        // Fatal, but it returns from this function alone; runTable has to ask for it.
        FAIL() << "no round trip after " << after;
    }

    // Runs the rows in order. A wrong status is a non-fatal failure and the next row still runs; a
    // failed round trip ends the table.
    void runTable(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            // Adds the row's name to failures raised further down, in expectRoundTrip for
            // instance.
            SCOPED_TRACE(c.name);
            const uint32_t s = c.call();
            if (c.expected == kAnyFailure) {
                EXPECT_NE(s, STATUS_NOERROR) << c.name;
            } else if (c.expected != kAnyStatus) {
                EXPECT_EQ(s, c.expected) << c.name << ": " << lastError();
            }
            // Also runs after a row with the wrong status, and is the whole verdict for kAnyStatus
            // rows beyond surviving the call.
            expectRoundTrip(c.name);
            // Without this, a dead channel would make the remaining rows fail one by one, each
            // after waiting out its reads.
            if (HasFatalFailure()) return;
        }
    }

    // The order is what page(0) to page(4) and the arithmetic on unmapped() rely on. The last page
    // stops an access that runs on past the read-only one.
    platform::TestPages pages_{platform::PageAccess::ReadWrite, platform::PageAccess::ReadWrite,
                               platform::PageAccess::NoAccess, platform::PageAccess::ReadOnly,
                               platform::PageAccess::NoAccess};
    uint32_t sender_ = 0;
    uint32_t receiver_ = 0;
    uint32_t serial_ = 0;
};

// Expects ERR_NULL_PARAMETER for pointers that cannot be written as well as for null ones. No row
// closes device_, which later rows and the round trips need.
TEST_F(BadInput, DeviceExportsRefuseBadPointersAndIds) {
    // A named copy, so that c_str() stays valid while the table runs.
    const std::string name = uid(0);
    uint32_t id = 0;
    char text[80];
    // J2534 callers provide 80 bytes per text. The misaligned row keeps to that too: its offsets
    // 1, 99 and 201 lie 98 and 102 bytes apart, so the three texts do not overlap.
    char version[3][80];
    runTable({
        {"Open: no device ID", ERR_NULL_PARAMETER, [&] { return provider().PassThruOpen(name.c_str(), nullptr); }},
        {"Open: read-only device ID", ERR_NULL_PARAMETER,
         [&] { return provider().PassThruOpen(name.c_str(), reinterpret_cast<uint32_t*>(readOnly())); }},
        {"Open: unmapped device ID", ERR_NULL_PARAMETER,
         [&] { return provider().PassThruOpen(name.c_str(), reinterpret_cast<uint32_t*>(unmapped())); }},
        {"Open: stray device ID", ERR_NULL_PARAMETER,
         [&] { return provider().PassThruOpen(name.c_str(), static_cast<uint32_t*>(stray())); }},
        {"Open: unmapped name", kAnyFailure, [&] { return provider().PassThruOpen(unmapped(), &id); }},
        {"Open: stray name", kAnyFailure, [&] { return provider().PassThruOpen(stray(), &id); }},
        {"Open: name without an end before the unmapped page", kAnyFailure,
         [&] {
             // Fills both writable pages, leaving no terminator before the page without access:
             // with 4 KiB pages, a plain strlen would read 8192 bytes and then fault.
             std::memset(writable(), 'A', 2 * pages_.pageSize());
             return provider().PassThruOpen(writable(), &id);
         }},
        {"Close: unknown device", ERR_INVALID_DEVICE_ID, [&] { return provider().PassThruClose(kHuge); }},
        {"Close: device 0", ERR_INVALID_DEVICE_ID, [&] { return provider().PassThruClose(0); }},
        {"SetProgrammingVoltage: unknown pin and voltage", kAnyFailure,
         [&] { return provider().PassThruSetProgrammingVoltage(device_, kHuge, kHuge); }},
        {"SetProgrammingVoltage: unknown device", ERR_INVALID_DEVICE_ID,
         [&] { return provider().PassThruSetProgrammingVoltage(kHuge, 0, 0); }},
        {"ReadVersion: no buffers", ERR_NULL_PARAMETER,
         [&] { return provider().PassThruReadVersion(device_, nullptr, nullptr, nullptr); }},
        {"ReadVersion: read-only buffer", ERR_NULL_PARAMETER,
         [&] { return provider().PassThruReadVersion(device_, version[0], readOnly(), version[2]); }},
        {"ReadVersion: unmapped buffer", ERR_NULL_PARAMETER,
         [&] { return provider().PassThruReadVersion(device_, version[0], version[1], unmapped()); }},
        {"ReadVersion: buffer running into the unmapped page", ERR_NULL_PARAMETER,
         [&] { return provider().PassThruReadVersion(device_, unmapped() - 3, version[1], version[2]); }},
        {"ReadVersion: misaligned buffers", STATUS_NOERROR,
         [&] { return provider().PassThruReadVersion(device_, writable() + 1, writable() + 99, writable() + 201); }},
        {"ReadVersion: unknown device", ERR_INVALID_DEVICE_ID,
         [&] { return provider().PassThruReadVersion(kHuge, version[0], version[1], version[2]); }},
        {"GetLastError: no buffer", ERR_NULL_PARAMETER, [&] { return provider().PassThruGetLastError(nullptr); }},
        {"GetLastError: read-only buffer", ERR_NULL_PARAMETER,
         [&] { return provider().PassThruGetLastError(readOnly()); }},
        {"GetLastError: unmapped buffer", ERR_NULL_PARAMETER,
         [&] { return provider().PassThruGetLastError(unmapped()); }},
        {"GetLastError: misaligned buffer", STATUS_NOERROR,
         [&] { return provider().PassThruGetLastError(writable() + 3); }},
        {"GetLastError: aligned buffer", STATUS_NOERROR, [&] { return provider().PassThruGetLastError(text); }},
    });
}

// Writing rows use sender_, reading and filter rows receiver_. Apart from the argument named in
// the row, the others are mostly valid, so that a refusal points to that argument.
TEST_F(BadInput, ChannelExportsRefuseBadPointersCountsAndIds) {
    uint32_t id = 0;
    // Both input and output of ReadMsgs and WriteMsgs, so rows that rely on its value set it again
    // before the call.
    uint32_t count = 1;
    PASSTHRU_MSG good = canMessage(CAN, 0x123, {1});
    // An identifier of 0 and no data. Used as mask and pattern of a BLOCK_FILTER it matches any
    // frame, so a filter installed despite a bad argument would silence receiver_ and the round
    // trip would fail.
    PASSTHRU_MSG mask = canMessage(CAN, 0, {});
    std::vector<PASSTHRU_MSG> buffer(4);
    // A valid message whose array runs on into the unmapped page.
    char* lastBeforeHole = unmapped() - sizeof(PASSTHRU_MSG);
    // Sets DataSize without regard to the data present. Raw CAN takes 4 to 12 bytes, the
    // identifier and up to eight data bytes, so 3 and 13 lie just outside; 4129 is one more than
    // the Data array holds. The rows about protocol and flags use 8, a valid size.
    auto message = [](uint32_t protocol, uint32_t size, uint32_t flags) {
        PASSTHRU_MSG m = canMessage(protocol, 0x123, {});
        m.DataSize = size;
        m.TxFlags = flags;
        return m;
    };
    PASSTHRU_MSG variant{};
    // Timeout 0 asks for queueing without a wait for the wire. The message lives in variant,
    // outside the lambda, and so outlasts the call.
    auto writeOne = [&](const PASSTHRU_MSG& m) {
        variant = m;
        count = 1;
        return provider().PassThruWriteMsgs(sender_, &variant, &count, 0);
    };
    // With kAnyStatus the export may accept or refuse. Should the row with every TxFlag put a
    // frame on the bus, the round trip's fresh identifier tells the two apart.
    runTable({
        {"Connect: unknown protocol", kAnyFailure,
         [&] { return provider().PassThruConnect(device_, 0x7777, 0, 500000, &id); }},
        {"Connect: every flag", kAnyFailure, [&] { return provider().PassThruConnect(device_, CAN, kHuge, 500000, &id); }},
        {"Connect: no channel ID", kAnyFailure, [&] { return provider().PassThruConnect(device_, CAN, 0, 500000, nullptr); }},
        {"Connect: read-only channel ID", kAnyFailure,
         [&] { return provider().PassThruConnect(device_, CAN, 0, 500000, reinterpret_cast<uint32_t*>(readOnly())); }},
        {"Connect: unknown device", kAnyFailure, [&] { return provider().PassThruConnect(kHuge, CAN, 0, 500000, &id); }},
        {"Disconnect: unknown channel", ERR_INVALID_CHANNEL_ID, [&] { return provider().PassThruDisconnect(kHuge); }},

        {"ReadMsgs: no buffer", ERR_NULL_PARAMETER,
         [&] { count = 1; return provider().PassThruReadMsgs(receiver_, nullptr, &count, 0); }},
        {"ReadMsgs: no count", ERR_NULL_PARAMETER,
         [&] { return provider().PassThruReadMsgs(receiver_, buffer.data(), nullptr, 0); }},
        {"ReadMsgs: read-only count", ERR_NULL_PARAMETER,
         [&] { return provider().PassThruReadMsgs(receiver_, buffer.data(), reinterpret_cast<uint32_t*>(readOnly()), 0); }},
        {"ReadMsgs: misaligned count", kAnyStatus,
         [&] { return provider().PassThruReadMsgs(receiver_, buffer.data(), reinterpret_cast<uint32_t*>(writable() + 1), 0); }},
        {"ReadMsgs: count 0", kAnyStatus,
         [&] { count = 0; return provider().PassThruReadMsgs(receiver_, buffer.data(), &count, 0); }},
        {"ReadMsgs: huge count, unmapped buffer", kAnyFailure,
         [&] { count = kHuge; return provider().PassThruReadMsgs(receiver_, reinterpret_cast<PASSTHRU_MSG*>(unmapped()), &count, 0); }},
        {"ReadMsgs: unmapped buffer with a frame waiting", ERR_NULL_PARAMETER,
         [&] {
             (void)write(sender_, canMessage(CAN, 0x321, {9}));
             count = 1;
             // Starts as empty so that the loop is entered.
             uint32_t s = ERR_BUFFER_EMPTY;
             // The frame needs time to cross the bus, and an export that looks at its queue first
             // reports it empty until then. The wait is bounded at 50 reads of 20 ms, about a
             // second.
             for (int i = 0; i < 50 && s == ERR_BUFFER_EMPTY; ++i)
                 s = provider().PassThruReadMsgs(receiver_, reinterpret_cast<PASSTHRU_MSG*>(unmapped()), &count, 20);
             // If the frame did not turn up, this is still ERR_BUFFER_EMPTY and the row fails.
             return s;
         }},
        {"ReadMsgs: unknown channel", kAnyFailure,
         [&] { count = 1; return provider().PassThruReadMsgs(kHuge, buffer.data(), &count, 0); }},

        {"WriteMsgs: no messages", ERR_NULL_PARAMETER,
         [&] { count = 1; return provider().PassThruWriteMsgs(sender_, nullptr, &count, 0); }},
        {"WriteMsgs: no count", ERR_NULL_PARAMETER,
         [&] { return provider().PassThruWriteMsgs(sender_, &good, nullptr, 0); }},
        {"WriteMsgs: unmapped messages", ERR_NULL_PARAMETER,
         [&] { count = 1; return provider().PassThruWriteMsgs(sender_, reinterpret_cast<PASSTHRU_MSG*>(unmapped()), &count, 0); }},
        {"WriteMsgs: stray messages", ERR_NULL_PARAMETER,
         [&] { count = 1; return provider().PassThruWriteMsgs(sender_, static_cast<PASSTHRU_MSG*>(stray()), &count, 0); }},
        {"WriteMsgs: huge count running into the unmapped page", kAnyFailure,
         [&] {
             // The first message is valid and ends where access ends, so the second would begin in
             // the hole. At 4152 bytes a message exceeds a 4 KiB page; it starts at offset 4040 of
             // the first and needs both writable pages.
             std::memcpy(lastBeforeHole, &good, sizeof good);
             count = kHuge;
             return provider().PassThruWriteMsgs(sender_, reinterpret_cast<PASSTHRU_MSG*>(lastBeforeHole), &count, 0);
         }},
        {"WriteMsgs: count 0", kAnyStatus, [&] { count = 0; return provider().PassThruWriteMsgs(sender_, &good, &count, 0); }},
        {"WriteMsgs: DataSize 0", kAnyFailure, [&] { return writeOne(message(CAN, 0, 0)); }},
        {"WriteMsgs: DataSize 3", kAnyFailure, [&] { return writeOne(message(CAN, 3, 0)); }},
        {"WriteMsgs: DataSize 13", kAnyFailure, [&] { return writeOne(message(CAN, 13, 0)); }},
        {"WriteMsgs: DataSize 4129", kAnyFailure, [&] { return writeOne(message(CAN, 4129, 0)); }},
        {"WriteMsgs: DataSize huge", kAnyFailure, [&] { return writeOne(message(CAN, kHuge, 0)); }},
        {"WriteMsgs: other protocol", kAnyFailure, [&] { return writeOne(message(0x7777, 8, 0)); }},
        {"WriteMsgs: every TxFlag", kAnyStatus, [&] { return writeOne(message(CAN, 8, kHuge)); }},

        {"StartPeriodicMsg: no message", kAnyFailure,
         [&] { return provider().PassThruStartPeriodicMsg(sender_, nullptr, &id, 100); }},
        {"StartPeriodicMsg: no ID", kAnyFailure,
         [&] { return provider().PassThruStartPeriodicMsg(sender_, &good, nullptr, 100); }},
        {"StartPeriodicMsg: unmapped message", kAnyFailure,
         [&] { return provider().PassThruStartPeriodicMsg(sender_, reinterpret_cast<PASSTHRU_MSG*>(unmapped()), &id, 100); }},
        {"StartPeriodicMsg: read-only ID", kAnyFailure,
         [&] { return provider().PassThruStartPeriodicMsg(sender_, &good, reinterpret_cast<uint32_t*>(readOnly()), 100); }},
        {"StartPeriodicMsg: interval 0", kAnyFailure,
         [&] { return provider().PassThruStartPeriodicMsg(sender_, &good, &id, 0); }},
        {"StartPeriodicMsg: huge interval", kAnyFailure,
         [&] { return provider().PassThruStartPeriodicMsg(sender_, &good, &id, kHuge); }},
        {"StopPeriodicMsg: unknown message", kAnyFailure, [&] { return provider().PassThruStopPeriodicMsg(sender_, kHuge); }},

        {"StartMsgFilter: unknown type", kAnyFailure,
         [&] { return provider().PassThruStartMsgFilter(receiver_, 0x77, &mask, &mask, nullptr, &id); }},
        {"StartMsgFilter: type 0", kAnyFailure,
         [&] { return provider().PassThruStartMsgFilter(receiver_, 0, &mask, &mask, nullptr, &id); }},
        {"StartMsgFilter: no mask", kAnyFailure,
         [&] { return provider().PassThruStartMsgFilter(receiver_, BLOCK_FILTER, nullptr, &mask, nullptr, &id); }},
        {"StartMsgFilter: unmapped pattern", kAnyFailure,
         [&] { return provider().PassThruStartMsgFilter(receiver_, BLOCK_FILTER, &mask,
                                                        reinterpret_cast<PASSTHRU_MSG*>(unmapped()), nullptr, &id); }},
        {"StartMsgFilter: flow control on raw CAN", kAnyFailure,
         [&] { return provider().PassThruStartMsgFilter(receiver_, FLOW_CONTROL_FILTER, &mask, &mask, &mask, &id); }},
        {"StartMsgFilter: read-only ID", kAnyFailure,
         [&] { return provider().PassThruStartMsgFilter(receiver_, BLOCK_FILTER, &mask, &mask, nullptr,
                                                        reinterpret_cast<uint32_t*>(readOnly())); }},
        {"StopMsgFilter: unknown filter", kAnyFailure, [&] { return provider().PassThruStopMsgFilter(receiver_, kHuge); }},
    });
}

// Refused SET_CONFIG rows must leave the channel as it was: a changed data rate would break the
// round trip that follows.
TEST_F(BadInput, IoctlRefusesBadListsAndValues) {
    SCONFIG config{kDataRate, 0};
    // Filled by the last row and checked after the table.
    SCONFIG configs[2] = {{kDataRate, 0}, {kLoopback, 0}};
    // Far from the start and the end of the writable area; the row that places an element against
    // the hole does not overwrite it.
    char* header = writable() + 512;
    auto ioctl = [&](uint32_t channel, uint32_t ioctlId, const void* input, void* output = nullptr) {
        return provider().PassThruIoctl(channel, ioctlId, input, output);
    };
    runTable({
        {"unknown IOCTL", kAnyFailure, [&] { return ioctl(sender_, 0x7777, nullptr); }},
        {"unknown channel", kAnyFailure, [&] { return ioctl(kHuge, CLEAR_TX_BUFFER, nullptr); }},
        {"GET_CONFIG: no list", kAnyFailure, [&] { return ioctl(sender_, GET_CONFIG, nullptr); }},
        {"GET_CONFIG: unmapped list", kAnyFailure, [&] { return ioctl(sender_, GET_CONFIG, unmapped()); }},
        {"GET_CONFIG: stray list", kAnyFailure, [&] { return ioctl(sender_, GET_CONFIG, stray()); }},
        {"GET_CONFIG: one element, none there", kAnyFailure,
         [&] { packList(header, 1, nullptr); return ioctl(sender_, GET_CONFIG, header); }},
        {"GET_CONFIG: huge count", kAnyFailure,
         [&] { packList(header, kHuge, &config); return ioctl(sender_, GET_CONFIG, header); }},
        {"GET_CONFIG: huge count, no elements", kAnyFailure,
         [&] { packList(header, kHuge, nullptr); return ioctl(sender_, GET_CONFIG, header); }},
        {"GET_CONFIG: unmapped elements", kAnyFailure,
         [&] { packList(header, 2, unmapped()); return ioctl(sender_, GET_CONFIG, header); }},
        {"GET_CONFIG: read-only elements", kAnyFailure,
         [&] { packList(header, 1, readOnly()); return ioctl(sender_, GET_CONFIG, header); }},
        {"GET_CONFIG: unknown parameter", kAnyFailure,
         [&] { config = {0x7777, 0}; packList(header, 1, &config); return ioctl(sender_, GET_CONFIG, header); }},
        {"GET_CONFIG: count 0", kAnyStatus, [&] { packList(header, 0, nullptr); return ioctl(sender_, GET_CONFIG, header); }},
        {"SET_CONFIG: unknown parameter", kAnyFailure,
         [&] { config = {0x7777, 1}; packList(header, 1, &config); return ioctl(sender_, SET_CONFIG, header); }},
        {"SET_CONFIG: huge data rate", kAnyFailure,
         [&] { config = {kDataRate, kHuge}; packList(header, 1, &config); return ioctl(sender_, SET_CONFIG, header); }},
        {"SET_CONFIG: loopback 7", kAnyFailure,
         [&] { config = {kLoopback, 7}; packList(header, 1, &config); return ioctl(sender_, SET_CONFIG, header); }},
        {"SET_CONFIG: second element unmapped", kAnyFailure,
         [&] {
             // One SCONFIG fits before the hole, and the count of 2 below makes the list run into
             // it.
             char* last = unmapped() - sizeof(SCONFIG);
             // Loopback is off already, so nothing changes even if the first element is applied
             // before the second is refused.
             const SCONFIG loopbackOff{kLoopback, 0};
             std::memcpy(last, &loopbackOff, sizeof loopbackOff);
             packList(header, 2, last);
             return ioctl(sender_, SET_CONFIG, header);
         }},
        {"READ_VBATT: no output", kAnyFailure, [&] { return ioctl(sender_, READ_VBATT, nullptr, nullptr); }},
        {"READ_VBATT: read-only output", kAnyFailure, [&] { return ioctl(sender_, READ_VBATT, nullptr, readOnly()); }},
        {"FAST_INIT on CAN", kAnyFailure, [&] { return ioctl(sender_, FAST_INIT, stray(), stray()); }},
        {"FIVE_BAUD_INIT on CAN", kAnyFailure, [&] { return ioctl(sender_, FIVE_BAUD_INIT, stray(), stray()); }},
        {"ADD_TO_FUNCT_MSG_LOOKUP_TABLE on CAN, huge byte array", kAnyFailure,
         [&] { packList(header, kHuge, unmapped()); return ioctl(sender_, ADD_TO_FUNCT_MSG_LOOKUP_TABLE, header); }},
        {"CLEAR_TX_BUFFER: stray input ignored", STATUS_NOERROR,
         [&] { return ioctl(sender_, CLEAR_TX_BUFFER, stray(), stray()); }},
        {"GET_CONFIG: two elements", STATUS_NOERROR,
         [&] { packList(header, 2, configs); return ioctl(sender_, GET_CONFIG, header); }},
    });
    // The value started at 0, so GET_CONFIG wrote it, and the refused huge data rate did not
    // stick.
    EXPECT_EQ(configs[0].Value, 500000u);
}

// Arrays at odd addresses are read and written byte by byte: no typed access
// to them (UBSan would stop the process), and the values are the caller's.
TEST_F(BadInput, MisalignedArraysWork) {
    std::vector<unsigned char> storage(3 * sizeof(PASSTHRU_MSG) + 64);
    // The vector's memory is aligned for ordinary types, so one byte further is an odd address.
    // The header takes at most 12 bytes, which leaves the elements at odd + 16 clear of it.
    unsigned char* odd = storage.data() + 1;

    // GET_CONFIG and SET_CONFIG with the list header and its elements at odd addresses.
    unsigned char* elements = odd + 16;
    const SCONFIG wanted[2] = {{kDataRate, 0}, {kLoopback, 0}};
    std::memcpy(elements, wanted, sizeof wanted);
    packList(reinterpret_cast<char*>(odd), 2, elements);
    ASSERT_EQ(provider().PassThruIoctl(sender_, GET_CONFIG, odd, nullptr), STATUS_NOERROR) << lastError();
    // Copied out before use, since reading through an SCONFIG pointer at an odd address is
    // undefined behaviour.
    SCONFIG got[2];
    std::memcpy(got, elements, sizeof got);
    EXPECT_EQ(got[0].Value, 500000u);
    EXPECT_EQ(got[1].Value, 0u);
    const SCONFIG loopbackOn{kLoopback, 1};
    std::memcpy(elements, &loopbackOn, sizeof loopbackOn);
    // The count drops to 1; the second element's bytes remain but are no longer part of the list.
    packList(reinterpret_cast<char*>(odd), 1, elements);
    ASSERT_EQ(provider().PassThruIoctl(sender_, SET_CONFIG, odd, nullptr), STATUS_NOERROR) << lastError();
    const SCONFIG loopbackOff{kLoopback, 0};
    std::memcpy(elements, &loopbackOff, sizeof loopbackOff);
    // The header still names one element at the same place, so replacing its bytes is enough.
    // Loopback goes off again before the messages below, or the sender would receive copies of
    // them.
    ASSERT_EQ(provider().PassThruIoctl(sender_, SET_CONFIG, odd, nullptr), STATUS_NOERROR) << lastError();

    // Writing three messages from, and reading them into, odd addresses.
    for (uint32_t i = 0; i < 3; ++i) {
        const PASSTHRU_MSG m = canMessage(CAN, 0x200 + i, {static_cast<uint8_t>(i)});
        // The size of a message is a multiple of 4, so all three stay at odd addresses.
        std::memcpy(odd + i * sizeof(PASSTHRU_MSG), &m, sizeof m);
    }
    std::vector<unsigned char> countBytes(8);
    uint32_t three = 3;
    std::memcpy(countBytes.data() + 1, &three, sizeof three);
    // Handed to the exports but not dereferenced here; the test reaches the count with memcpy.
    auto* oddCount = reinterpret_cast<uint32_t*>(countBytes.data() + 1);
    ASSERT_EQ(provider().PassThruWriteMsgs(sender_, reinterpret_cast<PASSTHRU_MSG*>(odd), oddCount, 1000),
              STATUS_NOERROR)
        << lastError();
    // Clears the written messages, so that what is compared below can come from ReadMsgs alone.
    std::memset(storage.data(), 0, storage.size());
    uint32_t received = 0;
    // A read may deliver fewer messages than asked for, so the loop collects them, say one and
    // then two.
    for (int tries = 0; tries < 20 && received < 3; ++tries) {
        // Asks for what is missing, which keeps a read from running past the third slot.
        uint32_t n = 3 - received;
        std::memcpy(countBytes.data() + 1, &n, sizeof n);
        auto* at = reinterpret_cast<PASSTHRU_MSG*>(odd + received * sizeof(PASSTHRU_MSG));
        (void)provider().PassThruReadMsgs(receiver_, at, oddCount, 500);
        // The status is ignored; the count written back says how many messages arrived, even when
        // the read timed out.
        std::memcpy(&n, countBytes.data() + 1, sizeof n);
        received += n;
    }
    // Fatal, because the slots without a message hold zeros and comparing them would tell nothing.
    ASSERT_EQ(received, 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        PASSTHRU_MSG m;
        std::memcpy(&m, odd + i * sizeof(PASSTHRU_MSG), sizeof m);
        // Also checks the order: slot i must hold the i-th message written.
        EXPECT_EQ(readBigEndian32(m.Data), 0x200 + i);
        // The first data byte, after the four of the identifier.
        EXPECT_EQ(m.Data[4], i);
    }
    expectRoundTrip("misaligned arrays");
}

}  // namespace
}  // namespace qvj::test
