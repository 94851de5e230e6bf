// A child process for the exit and sandbox tests. Modes:
//   return|exit|quick_exit UID1 UID2  open both ports, connect, keep traffic
//                                     going, then leave that way with the
//                                     channels still connected
//   cycles PROVIDER UID COUNT         COUNT rounds of open, connect and close
//                                     (each binds and releases QVAPI), then
//                                     open, connect and exit() connected
//   sandboxed UID1                    process_vm_readv/writev forbidden by a
//                                     seccomp filter (Linux), then a normal
//                                     open, error text and bad pointers
// Exit code 0 means every step answered as expected; the step that did not
// is named on stderr.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "j2534_library.h"
#include "probe_frames.h"
#include "platform.h"

#if defined(__linux__)
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>
#include <cstddef>
#include <filesystem>
#endif

using namespace qvj;
using namespace j2534;
using qvj::test::frame;

// Leaving with the workers still running is what this program is for; the
// thread sanitizer would count them as leaked and change the exit code.
#ifndef _WIN32
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_options() {
    return "report_thread_leaks=0";
}
#endif

namespace {

// Shared by every mode and loaded once in main. At namespace scope its destructor runs after main
// returns or inside exit(), but not on quick_exit or _Exit, so the ways of leaving differ in what
// is torn down.
client::J2534Library lib;

// Returns 3 so that a caller can write "return fail(...)" and pass it on as the exit code. Call it
// before any further library call, since it fetches the error text itself. Steps without a J2534
// status pass 0.
int fail(const char* step, uint32_t status) {
    std::fprintf(stderr, "%s: status 0x%X %s\n", step, static_cast<unsigned>(status), lib.lastError().c_str());
    return 3;
}

int leaveConnected(const std::string& mode, const char* uid1, const char* uid2) {
    uint32_t devices[2] = {};
    uint32_t channels[2] = {};
    const char* uids[2] = {uid1, uid2};
    for (int i = 0; i < 2; ++i) {
        if (uint32_t s = lib.PassThruOpen(uids[i], &devices[i]); s != STATUS_NOERROR) return fail("open", s);
        if (uint32_t s = lib.PassThruConnect(devices[i], CAN, 0, 500000, &channels[i]); s != STATUS_NOERROR)
            return fail("connect", s);
    }
    PASSTHRU_MSG mask = frame(0, 0);
    PASSTHRU_MSG pattern = frame(0, 0);
    // Four bytes cover just the CAN ID at the start of the data. A zero mask compares no bit of
    // it, so every frame reaches the second channel.
    mask.DataSize = pattern.DataSize = 4;
    uint32_t filter = 0;
    if (uint32_t s = lib.PassThruStartMsgFilter(channels[1], PASS_FILTER, &mask, &pattern, nullptr, &filter);
        s != STATUS_NOERROR)
        return fail("filter", s);
    PASSTHRU_MSG periodic = frame(0x7DF, 0x55);
    uint32_t periodicId = 0;
    // Repeats every 5 ms and is never stopped here, so it is still active when the process leaves.
    if (uint32_t s = lib.PassThruStartPeriodicMsg(channels[0], &periodic, &periodicId, 5); s != STATUS_NOERROR)
        return fail("periodic", s);
    PASSTHRU_MSG burst[8];
    for (int i = 0; i < 8; ++i) burst[i] = frame(0x100 + static_cast<uint32_t>(i), static_cast<uint8_t>(i));
    uint32_t count = 8;
    // With a timeout of 0 the call does not wait for the bus, so ERR_TIMEOUT is accepted as well.
    if (uint32_t s = lib.PassThruWriteMsgs(channels[0], burst, &count, 0); s != STATUS_NOERROR && s != ERR_TIMEOUT)
        return fail("write", s);
    // The workers are mid-traffic when the process leaves.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The count is in/out and may have been changed by the first write, so it is set again. The
    // result is ignored: this burst only has to give the workers something to do at the moment of
    // leaving.
    count = 8;
    (void)lib.PassThruWriteMsgs(channels[0], burst, &count, 0);

    // quick_exit and _Exit need not flush stdio buffers, so it is done here for every mode.
    std::fflush(nullptr);
    if (mode == "exit") std::exit(0);
#ifdef _WIN32
    // mingw's runtime has no quick_exit; with no at_quick_exit handlers it is _Exit.
    if (mode == "quick_exit") std::_Exit(0);
#else
    // Runs only at_quick_exit handlers: no static destructors and no atexit handlers, unlike
    // exit() above.
    if (mode == "quick_exit") std::quick_exit(0);
#endif
    // Any mode other than the two above ends here, and main's return then runs the same shutdown
    // as exit().
    return 0;
}

int loadCyclesThenExit(const char* uid, int count) {
    uint32_t device = 0;
    uint32_t channel = 0;
    // Runs one round more than count. With count 3, rounds 0 to 2 open, connect and close, and
    // round 3 breaks out still connected. A count of 0 gives just that last round.
    for (int round = 0; round <= count; ++round) {
        if (uint32_t s = lib.PassThruOpen(uid, &device); s != STATUS_NOERROR) return fail("open", s);
        if (uint32_t s = lib.PassThruConnect(device, CAN, 0, 500000, &channel); s != STATUS_NOERROR)
            return fail("connect", s);
        if (round == count) break;
        // The channel is not disconnected first, so closing the device has to deal with a
        // connected channel.
        if (uint32_t s = lib.PassThruClose(device); s != STATUS_NOERROR) return fail("close", s);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the worker is polling
    std::fflush(nullptr);
    std::exit(0);
}

#if defined(__linux__)
bool forbidProcessVm() {
    // Jump offsets count from the following instruction. A match on readv at index 1 skips two and
    // one on writev at index 2 skips one, so both land on index 4, which returns EPERM. Everything
    // else falls through to ALLOW at index 3. Inserting an instruction means recounting these
    // offsets.
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_process_vm_readv, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_process_vm_writev, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    // Without this the kernel refuses a filter from an unprivileged process. Neither setting can
    // be undone, so the process stays filtered until it ends.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) return false;
    char from = 1;
    char to = 0;
    iovec local{&to, 1};
    iovec remote{&from, 1};
    // Proves the filter works by reading one byte of this very process, which would normally
    // succeed. Another error, such as ENOSYS, counts as failure too.
    return syscall(__NR_process_vm_readv, getpid(), &local, 1, &remote, 1, 0) == -1 && errno == EPERM;
}

// The iterator's own descriptor is included in each count, so only the difference between two
// calls means anything.
long openDescriptors() {
    long n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// The copy itself: more than a pipe holds, bad ends, and threads at once.
int copiesInTheSandbox(char* readOnly, char* unmapped) {
    std::vector<char> big(1 << 20);
    // The pattern repeats every 256 bytes (index 37 gives 259, stored as 3), so a piece shifted by
    // any other distance shows up in the comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    std::vector<char> copy(big.size());
    if (!platform::guardedRead(copy.data(), big.data(), big.size()) || copy != big) return fail("large read", 0);
    // Cleared so that the write check cannot pass on bytes left by the read.
    std::fill(copy.begin(), copy.end(), 0);
    if (!platform::guardedWrite(copy.data(), big.data(), big.size()) || copy != big) return fail("large write", 0);
    // The first 100 bytes are readable and the next 100 are not; a partial copy must still be
    // reported as failure.
    if (platform::guardedRead(copy.data(), unmapped - 100, 200)) return fail("read across an unmapped page", 0);
    if (platform::guardedWrite(readOnly, big.data(), 10)) return fail("write to read-only memory", 0);
    if (platform::guardedWrite(readOnly + 100, big.data(), 9000)) return fail("write across read-only and unmapped pages", 0);
    char small[3] = {};
    if (!platform::guardedRead(small, "ok", 3) || std::strcmp(small, "ok") != 0)
        return fail("copy after failed ones", 0);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Each thread has its own letter, 'a' to 'd', so bytes that stray between simultaneous
            // copies are noticed.
            std::vector<char> source(100000, static_cast<char>('a' + t));
            std::vector<char> target(source.size());
            for (int i = 0; i < 50; ++i) {
                std::fill(target.begin(), target.end(), 0);
                if (!platform::guardedRead(target.data(), source.data(), source.size()) || target != source) ++wrong;
                // A failing copy in every round checks that it does not disturb the good ones
                // around it.
                if (platform::guardedRead(target.data(), unmapped, 16)) ++wrong;
            }
        });
    for (auto& t : threads) t.join();
    return wrong == 0 ? 0 : fail("copies from several threads", 0);
}

int sandboxed(const char* uid) {
    if (!forbidProcessVm()) {
        std::fprintf(stderr, "cannot install the seccomp filter\n");
        return 4;
    }
    // A page that cannot be written, and one that cannot be read either.
    const long page = sysconf(_SC_PAGESIZE);
    void* area = mmap(nullptr, static_cast<size_t>(page) * 2, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) return 5;
    char* readOnly = static_cast<char*>(area);
    char* unmapped = readOnly + page;
    // No access rather than a hole, which another mapping could fill meanwhile.
    if (mprotect(unmapped, static_cast<size_t>(page), PROT_NONE) != 0) return 5;

    uint32_t device = 0;
    if (uint32_t s = lib.PassThruOpen(uid, &device); s != STATUS_NOERROR) return fail("open in the sandbox", s);
    // The same port is already open, yet the answer expected is the one about the pointer.
    if (uint32_t s = lib.PassThruOpen(uid, reinterpret_cast<uint32_t*>(readOnly)); s != ERR_NULL_PARAMETER)
        return fail("open into read-only memory", s);
    if (lib.lastError().empty()) return fail("error text", 0);
    uint32_t unused = 0;
    if (uint32_t s = lib.PassThruOpen(unmapped, &unused); s == STATUS_NOERROR) return fail("open of an unmapped name", s);
    char text[80] = {};
    if (uint32_t s = lib.PassThruGetLastError(text); s != STATUS_NOERROR || text[0] == '\0')
        return fail("error text after a bad name", s);
    if (uint32_t s = lib.PassThruGetLastError(readOnly); s != ERR_NULL_PARAMETER)
        return fail("error text into read-only memory", s);

    uint32_t channel = 0;
    if (uint32_t s = lib.PassThruConnect(device, CAN, 0, 500000, &channel); s != STATUS_NOERROR)
        return fail("connect", s);
    if (int s = copiesInTheSandbox(readOnly, unmapped); s != 0) return s;
    // Counted once the device is connected and the first copies are done, so descriptors opened
    // once and kept do not matter. The device is still open at the second count, which must be
    // equal.
    const long before = openDescriptors();
    PASSTHRU_MSG burst[4] = {frame(0x123, 1), frame(0x124, 2), frame(0x125, 3), frame(0x126, 4)};
    for (int round = 0; round < 20; ++round) {
        uint32_t count = 4;
        if (uint32_t s = lib.PassThruWriteMsgs(channel, burst, &count, 1000); s != STATUS_NOERROR || count != 4)
            return fail("write", s);
        count = 4;
        if (uint32_t s = lib.PassThruWriteMsgs(channel, reinterpret_cast<PASSTHRU_MSG*>(unmapped), &count, 0);
            s == STATUS_NOERROR)
            return fail("write from unmapped memory", s);
        count = 4;
        // The message starts in the readable page, but is longer than 100 bytes and so runs into
        // the inaccessible one.
        if (uint32_t s = lib.PassThruWriteMsgs(channel, reinterpret_cast<PASSTHRU_MSG*>(unmapped - 100), &count, 0);
            s == STATUS_NOERROR)
            return fail("write from memory that ends in an unmapped page", s);
    }
    char firmware[80], library[80], api[80];
    if (uint32_t s = lib.PassThruReadVersion(device, firmware, library, api); s != STATUS_NOERROR)
        return fail("version", s);
    if (uint32_t s = lib.PassThruReadVersion(device, firmware, readOnly, api); s != ERR_NULL_PARAMETER)
        return fail("version into read-only memory", s);
    if (openDescriptors() != before) return fail("descriptors kept by the copies", 0);
    if (uint32_t s = lib.PassThruClose(device); s != STATUS_NOERROR) return fail("close", s);
    return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 100;
    const std::string mode = argv[1];
    std::string error;
    if (mode == "cycles") {
        if (argc != 5) return 100;
        if (!lib.load(platform::toNative(argv[2]), error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 101;
        }
        return loadCyclesThenExit(argv[3], std::atoi(argv[4]));
    }
    if (!lib.load(client::defaultProviderPath(), error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 101;
    }
#if defined(__linux__)
    // Handled before the check for four arguments, because this mode takes one UID. Outside Linux
    // the same command line ends with 100.
    if (mode == "sandboxed") return sandboxed(argv[2]);
#endif
    if (argc != 4) return 100;
    return leaveConnected(mode, argv[2], argv[3]);
}
