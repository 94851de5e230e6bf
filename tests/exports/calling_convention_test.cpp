// The fourteen exports called as a 32-bit application calls them: through
// WINAPI pointers from GetProcAddress, the stack pointer compared after every
// call, on the paths that succeed and on those that fail early.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "channel_fixture.h"
#include "configuration.h"
#include "stack_checked_call.h"

namespace qvj::test {
namespace {

using CallingConvention = ChannelTest;

#if defined(_WIN32) && !defined(_WIN64)
// Export arguments travel as 32-bit words. The cast drops nothing, because this helper is compiled
// only where a pointer is itself 32 bits wide.
uint32_t word(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
extern "C" __attribute__((noinline, cdecl)) uint32_t cdeclPair(uint32_t a, uint32_t b) { return a + b; }
extern "C" __attribute__((noinline, stdcall)) uint32_t stdcallOne(uint32_t a) { return a; }
#endif

// The checker itself: a callee that leaves its arguments (cdecl) or removes
// fewer than were pushed shows as a negative difference.
TEST(StackCheckedCall, ShowsACalleeThatRemovesTheWrongNumberOfBytes) {
#if defined(_WIN32) && !defined(_WIN64)
    // Two words are pushed, 8 bytes. A cdecl callee pops none of them, so ESP ends 8 below where
    // it started and the difference is -8.
    const CheckedCall cdeclCall = stdcallChecked(reinterpret_cast<const void*>(&cdeclPair), {2, 3});
    EXPECT_EQ(cdeclCall.result, 5u);
    EXPECT_EQ(cdeclCall.stackMoved, -8);
    // The callee pops 4 of the 8 bytes pushed, which leaves -4. The result 7 also shows that the
    // first list element arrives as the first parameter: 9 is pushed first and 7 last.
    const CheckedCall shortCall = stdcallChecked(reinterpret_cast<const void*>(&stdcallOne), {7, 9});
    EXPECT_EQ(shortCall.result, 7u);
    EXPECT_EQ(shortCall.stackMoved, -4);
    EXPECT_EQ(stdcallChecked(reinterpret_cast<const void*>(&stdcallOne), {7}).stackMoved, 0);
#else
    GTEST_SKIP() << "x86-64 has one calling convention, in which the caller removes the arguments";
#endif
}

// One device and one channel are opened, serve the succeeding calls and are released at the end.
// Most exports are also called with an id that was never handed out, so their early returns have
// to clean the stack as well.
TEST_F(CallingConvention, EveryExportRemovesExactlyItsArguments) {
    // The runtime skip alone is not enough: stdcallChecked is declared only for 32-bit Windows, so
    // the body must also be kept from the compiler elsewhere.
    if (!kStackCheckable)
        GTEST_SKIP() << "x86-64 has one calling convention, in which the caller removes the arguments";
#if defined(_WIN32) && !defined(_WIN64)
    client::J2534Library& p = provider();
    // Mismatches are collected here and compared with "" once at the end, so one run names every
    // export that failed instead of only the first.
    std::string failures;
    // Calls the export through its WINAPI pointer with the stack checked, and
    // expects the status.
    auto call = [&](const char* what, const void* fn, std::initializer_list<uint32_t> args, uint32_t expected) {
        const CheckedCall c = stdcallChecked(fn, args);
        if (c.stackMoved != 0)
            failures += std::string(what) + ": stack moved by " + std::to_string(c.stackMoved) + " bytes\n";
        // lastError() is called only on a mismatch, before the next export runs and can replace
        // the text.
        if (c.result != expected)
            failures += std::string(what) + ": status " + std::to_string(c.result) + ", expected " +
                        std::to_string(expected) + " (" + lastError() + ")\n";
        return c.result;
    };
    // Each export has its own pointer type. The generic lambda erases it, since the checked call
    // needs only an address and a list of words.
    auto fn = [](auto pointer) { return reinterpret_cast<const void*>(pointer); };
    const uint32_t bad = 0xBAD0BAD0u;

    const std::string name = uid(0);
    uint32_t device = 0;
    call("PassThruOpen", fn(p.PassThruOpen), {word(name.c_str()), word(&device)}, STATUS_NOERROR);
    // A failed open stores 0 through its output, so it gets a variable of its own.
    uint32_t refused = 0xFFFFFFFFu;
    // The variable starts as 0xFFFFFFFF so that the 0 expected afterwards can only have been
    // written by the failing call.
    call("PassThruOpen (unknown port)", fn(p.PassThruOpen), {word("51560A1C0000000000000000:9"), word(&refused)},
         ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(refused, 0u);
    char firmware[80] = {}, dll[80] = {}, api[80] = {};
    call("PassThruReadVersion", fn(p.PassThruReadVersion), {device, word(firmware), word(dll), word(api)},
         STATUS_NOERROR);
    EXPECT_STREQ(api, "04.04");
    call("PassThruReadVersion (bad device)", fn(p.PassThruReadVersion), {bad, word(firmware), word(dll), word(api)},
         ERR_INVALID_DEVICE_ID);
    // The same request gives ERR_NOT_SUPPORTED on a valid device and ERR_INVALID_DEVICE_ID on a
    // bad one, so the device id must be checked before the request is turned down.
    call("PassThruSetProgrammingVoltage", fn(p.PassThruSetProgrammingVoltage), {device, 15, 5000}, ERR_NOT_SUPPORTED);
    call("PassThruSetProgrammingVoltage (bad device)", fn(p.PassThruSetProgrammingVoltage), {bad, 15, 5000},
         ERR_INVALID_DEVICE_ID);

    uint32_t channel = 0;
    call("PassThruConnect", fn(p.PassThruConnect), {device, CAN, 0, 500000, word(&channel)}, STATUS_NOERROR);
    // Output for the refused calls, here and further down, so that none of them can overwrite a
    // channel, filter or periodic id still needed.
    uint32_t unused = 0;
    call("PassThruConnect (bad device)", fn(p.PassThruConnect), {bad, CAN, 0, 500000, word(&unused)},
         ERR_INVALID_DEVICE_ID);

    // GET_CONFIG fills Value in place. Both start at 0, so the 500000 expected below must come
    // from the rate given to PassThruConnect.
    SCONFIG params[2] = {{DATA_RATE, 0}, {LOOPBACK, 0}};
    SCONFIG_LIST list{2, params};
    call("PassThruIoctl GET_CONFIG", fn(p.PassThruIoctl), {channel, GET_CONFIG, word(&list), 0}, STATUS_NOERROR);
    EXPECT_EQ(params[0].Value, 500000u);
    // Loopback goes on before the frame is written, so that the channel receives its own
    // transmission and the later read has a message to return.
    SCONFIG loopback{LOOPBACK, 1};
    SCONFIG_LIST one{1, &loopback};
    call("PassThruIoctl SET_CONFIG", fn(p.PassThruIoctl), {channel, SET_CONFIG, word(&one), 0}, STATUS_NOERROR);
    call("PassThruIoctl (bad channel)", fn(p.PassThruIoctl), {bad, GET_CONFIG, word(&list), 0},
         ERR_INVALID_CHANNEL_ID);

    // An all-zero mask compares no bits, so this pass filter lets every id through, 0x123
    // included. It has to be in place before the write, because a raw CAN channel without a
    // matching pass filter drops what it receives.
    PASSTHRU_MSG mask = canMessage(CAN, 0, {});
    PASSTHRU_MSG pattern = mask;
    uint32_t filter = 0;
    call("PassThruStartMsgFilter", fn(p.PassThruStartMsgFilter),
         {channel, PASS_FILTER, word(&mask), word(&pattern), 0, word(&filter)}, STATUS_NOERROR);
    call("PassThruStartMsgFilter (bad channel)", fn(p.PassThruStartMsgFilter),
         {bad, PASS_FILTER, word(&mask), word(&pattern), 0, word(&unused)}, ERR_INVALID_CHANNEL_ID);

    PASSTHRU_MSG frame = canMessage(CAN, 0x123, {1, 2, 3});
    // The count is input and output: messages offered or wanted going in, messages handled coming
    // out. It is therefore set to 1 again before each call.
    uint32_t count = 1;
    call("PassThruWriteMsgs", fn(p.PassThruWriteMsgs), {channel, word(&frame), word(&count), 1000}, STATUS_NOERROR);
    count = 1;
    call("PassThruWriteMsgs (bad channel)", fn(p.PassThruWriteMsgs), {bad, word(&frame), word(&count), 0},
         ERR_INVALID_CHANNEL_ID);
    PASSTHRU_MSG received[2]{};
    count = 1;
    // The array has room for two but one is asked for, so the call can return as soon as the
    // looped-back frame arrives instead of waiting out its 2000 ms.
    call("PassThruReadMsgs", fn(p.PassThruReadMsgs), {channel, word(received), word(&count), 2000}, STATUS_NOERROR);
    EXPECT_EQ(count, 1u);
    count = 1;
    call("PassThruReadMsgs (bad channel)", fn(p.PassThruReadMsgs), {bad, word(received), word(&count), 0},
         ERR_INVALID_CHANNEL_ID);

    uint32_t periodic = 0;
    call("PassThruStartPeriodicMsg", fn(p.PassThruStartPeriodicMsg), {channel, word(&frame), word(&periodic), 100},
         STATUS_NOERROR);
    call("PassThruStartPeriodicMsg (bad channel)", fn(p.PassThruStartPeriodicMsg),
         {bad, word(&frame), word(&unused), 100}, ERR_INVALID_CHANNEL_ID);
    call("PassThruStopPeriodicMsg", fn(p.PassThruStopPeriodicMsg), {channel, periodic}, STATUS_NOERROR);
    // The channel is still valid here, so the status has to be about the message id. The filter
    // call with a bad id works the same way.
    call("PassThruStopPeriodicMsg (bad id)", fn(p.PassThruStopPeriodicMsg), {channel, bad}, ERR_INVALID_MSG_ID);
    call("PassThruStopMsgFilter", fn(p.PassThruStopMsgFilter), {channel, filter}, STATUS_NOERROR);
    call("PassThruStopMsgFilter (bad id)", fn(p.PassThruStopMsgFilter), {channel, bad}, ERR_INVALID_FILTER_ID);

    char text[80] = {};
    call("PassThruGetLastError", fn(p.PassThruGetLastError), {word(text)}, STATUS_NOERROR);
    EXPECT_STRNE(text, "");
    call("PassThruGetLastError (NULL)", fn(p.PassThruGetLastError), {0}, ERR_NULL_PARAMETER);
    // The channel is released before the device it was opened on, so each id is still valid when
    // its own release call is made.
    call("PassThruDisconnect", fn(p.PassThruDisconnect), {channel}, STATUS_NOERROR);
    call("PassThruDisconnect (bad channel)", fn(p.PassThruDisconnect), {bad}, ERR_INVALID_CHANNEL_ID);
    call("PassThruClose", fn(p.PassThruClose), {device}, STATUS_NOERROR);
    call("PassThruClose (bad device)", fn(p.PassThruClose), {bad}, ERR_INVALID_DEVICE_ID);
    EXPECT_EQ(failures, "");
#endif
}

}  // namespace
}  // namespace qvj::test
