// fork() with devices open and traffic running, as Python's multiprocessing
// does on Linux. Usage: fork_probe CASE ROUNDS, CASE one of close, open, read,
// write, exit: what the child does. The bench (QVAPI_SIM_CONFIG) has adapter A
// with ports 1 and 2 and adapter B with port 1.
//
// The parent opens both ports of A, connects them, passes everything on port 2
// and keeps traffic going on a thread while it forks. Each round the child
// does its case; the parent waits for it (a generous deadline, then it is
// killed), checks that it ended normally, and checks that its own traffic
// still arrives whole. Exit code 0: every round answered as expected; the step
// that did not is named on stderr.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "j2534_library.h"
#include "probe_frames.h"

using namespace qvj;
using namespace j2534;
using qvj::test::frame;

// Children start threads of their own after a fork of a process with threads:
// that is what this program is for; and each child ends without the
// sanitizer's customary second of waiting at exit.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_options() {
    return "die_after_fork=0 report_thread_leaks=0 atexit_sleep_ms=0";
}
// A child holds memory that only the parent's other threads referenced (the
// log writer's, a reader's); the leak check at its exit would count that. The
// other suites check the provider for leaks.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_options() {
    return "detect_leaks=0";
}

namespace {

constexpr const char* kPortA1 = "00112233445566778899AABB:1";
constexpr const char* kPortA2 = "00112233445566778899AABB:2";
constexpr const char* kPortB1 = "A0A1A2A3A4A5A6A7A8A9AAAB:1";
constexpr const char* kDeviceText = "Device was opened before fork(); it belongs to the parent process";
constexpr const char* kChannelText = "Channel was connected before fork(); it belongs to the parent process";
constexpr const char* kOtherProcessText = "The selected physical device is open in another J2534 process";
constexpr int kChildDeadlineMs = 20000;
// A write waits for its frame on the instant bus: at once on a quiet machine,
// but this runs beside the whole parallel suite under a sanitizer.
constexpr uint32_t kWriteDeadlineMs = 10000;
// Neither sanitizer follows a thread started after a fork of a process with
// threads: ThreadSanitizer's registry still holds the parent's threads, and
// GCC 12's AddressSanitizer takes no lock around fork(), so the child may
// inherit its allocator's lock of a size class held by a parent's thread at
// that moment, and the child's first thread waits for it forever in its start
// (its channel's worker: the write never completed). Under them the child
// opens and closes, with logging off, and connects no channel.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kThreadsInChild = false;
#else
constexpr bool kThreadsInChild = true;
#endif

client::J2534Library lib;

int fail(const char* step, uint32_t status) {
    std::fprintf(stderr, "[%d] %s: status 0x%X %s\n", static_cast<int>(::getpid()), step,
                 static_cast<unsigned>(status), lib.lastError().c_str());
    return 3;
}

bool answered(uint32_t status, uint32_t expectedStatus, const char* expectedText) {
    return status == expectedStatus && lib.lastError() == expectedText;
}

struct Ports {
    uint32_t devices[2] = {};
    uint32_t channels[2] = {};  // frames written on the first arrive on the second
};

int openPorts(Ports& p) {
    const char* names[2] = {kPortA1, kPortA2};
    for (int i = 0; i < 2; ++i) {
        if (uint32_t s = lib.PassThruOpen(names[i], &p.devices[i]); s != STATUS_NOERROR) return fail("open", s);
        if (uint32_t s = lib.PassThruConnect(p.devices[i], CAN, 0, 500000, &p.channels[i]); s != STATUS_NOERROR)
            return fail("connect", s);
    }
    PASSTHRU_MSG mask = frame(0, 0);
    PASSTHRU_MSG pattern = frame(0, 0);
    mask.DataSize = pattern.DataSize = 4;
    uint32_t filter = 0;
    if (uint32_t s = lib.PassThruStartMsgFilter(p.channels[1], PASS_FILTER, &mask, &pattern, nullptr, &filter);
        s != STATUS_NOERROR)
        return fail("filter", s);
    return 0;
}

int closePorts(const Ports& p) {
    for (uint32_t device : p.devices)
        if (uint32_t s = lib.PassThruClose(device); s != STATUS_NOERROR) return fail("close", s);
    return 0;
}

// Writes and reads on a thread of the parent, so the fork finds calls inside.
class Traffic {
public:
    void start(const Ports& p) {
        stop_ = false;
        thread_ = std::thread([this, p] {
            PASSTHRU_MSG out = frame(0x100, 0x11);
            PASSTHRU_MSG in[8];
            while (!stop_) {
                uint32_t count = 1;
                const uint32_t w = lib.PassThruWriteMsgs(p.channels[0], &out, &count, 0);
                if (w != STATUS_NOERROR && w != ERR_BUFFER_FULL && w != ERR_TIMEOUT) failed_ = w;
                count = 8;
                const uint32_t r = lib.PassThruReadMsgs(p.channels[1], in, &count, 1);
                if (r != STATUS_NOERROR && r != ERR_BUFFER_EMPTY && r != ERR_TIMEOUT) failed_ = r;
            }
        });
    }
    uint32_t stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return failed_.exchange(STATUS_NOERROR);
    }

private:
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<uint32_t> failed_{STATUS_NOERROR};
};

// Sixteen numbered frames from port 1 must all arrive on port 2, in order.
int checkTraffic(const Ports& p) {
    PASSTHRU_MSG in[16];
    for (;;) {
        uint32_t count = 16;
        const uint32_t s = lib.PassThruReadMsgs(p.channels[1], in, &count, 0);
        if (s == ERR_BUFFER_EMPTY || count == 0) break;
        if (s != STATUS_NOERROR && s != ERR_TIMEOUT) return fail("drain", s);
    }
    for (int i = 0; i < 16; ++i) {
        PASSTHRU_MSG m = frame(0x555, static_cast<uint8_t>(i));
        uint32_t count = 1;
        if (uint32_t s = lib.PassThruWriteMsgs(p.channels[0], &m, &count, kWriteDeadlineMs); s != STATUS_NOERROR)
            return fail("parent write after the child", s);
    }
    int next = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (next < 16 && std::chrono::steady_clock::now() < deadline) {
        uint32_t count = 16;
        const uint32_t s = lib.PassThruReadMsgs(p.channels[1], in, &count, 100);
        if (s != STATUS_NOERROR && s != ERR_BUFFER_EMPTY && s != ERR_TIMEOUT)
            return fail("parent read after the child", s);
        for (uint32_t i = 0; i < count; ++i) {
            if (in[i].Data[2] != 0x05 || in[i].Data[3] != 0x55 || (in[i].RxStatus & TX_MSG_TYPE) != 0) continue;
            if (in[i].Data[4] != next) return fail("parent frames out of order or lost", in[i].Data[4]);
            ++next;
        }
    }
    return next == 16 ? 0 : fail("parent frames missing", static_cast<uint32_t>(next));
}

bool waitByte(int fd, char expected) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, kChildDeadlineMs) != 1) return false;
    char c = 0;
    return ::read(fd, &c, 1) == 1 && c == expected;
}

void sendByte(int fd, char c) { (void)!::write(fd, &c, 1); }

// ---- what the child does

int childClose(const Ports& p) {
    for (uint32_t device : p.devices)
        if (!answered(lib.PassThruClose(device), ERR_INVALID_DEVICE_ID, kDeviceText)) return fail("close in the child", 0);
    if (!answered(lib.PassThruDisconnect(p.channels[0]), ERR_INVALID_CHANNEL_ID, kChannelText))
        return fail("disconnect in the child", 0);
    return 0;
}

int childRead(const Ports& p) {
    PASSTHRU_MSG in[4];
    uint32_t count = 4;
    // A read that waited would wait a minute: the parent's deadline ends it.
    if (!answered(lib.PassThruReadMsgs(p.channels[1], in, &count, 60000), ERR_INVALID_CHANNEL_ID, kChannelText))
        return fail("read in the child", 0);
    char firmware[80], library[80], api[80];
    if (!answered(lib.PassThruReadVersion(p.devices[0], firmware, library, api), ERR_INVALID_DEVICE_ID, kDeviceText))
        return fail("version in the child", 0);
    return 0;
}

int childWrite(const Ports& p) {
    PASSTHRU_MSG m = frame(0x7E0, 0x22);
    uint32_t count = 1;
    if (!answered(lib.PassThruWriteMsgs(p.channels[0], &m, &count, 60000), ERR_INVALID_CHANNEL_ID, kChannelText))
        return fail("write in the child", 0);
    if (!answered(lib.PassThruIoctl(p.channels[0], CLEAR_TX_BUFFER, nullptr, nullptr), ERR_INVALID_CHANNEL_ID,
                  kChannelText))
        return fail("IOCTL in the child", 0);
    return 0;
}

// The parent's adapter is the parent's; a free one is the child's to use. Once
// the parent has closed its ports (while the child lives), they are free too.
int childOpen(int toParent, int fromParent) {
    uint32_t device = 0;
    if (!answered(lib.PassThruOpen(kPortA1, &device), ERR_DEVICE_IN_USE, kOtherProcessText))
        return fail("open of the parent's adapter in the child", 0);
    if (uint32_t s = lib.PassThruOpen(kPortB1, &device); s != STATUS_NOERROR) return fail("open in the child", s);
    if (kThreadsInChild) {
        uint32_t channel = 0;
        if (uint32_t s = lib.PassThruConnect(device, CAN, 0, 500000, &channel); s != STATUS_NOERROR)
            return fail("connect in the child", s);
        PASSTHRU_MSG m = frame(0x321, 0x33);
        uint32_t count = 1;
        if (uint32_t s = lib.PassThruWriteMsgs(channel, &m, &count, kWriteDeadlineMs); s != STATUS_NOERROR)
            return fail("write in the child", s);
    }
    if (uint32_t s = lib.PassThruClose(device); s != STATUS_NOERROR) return fail("close in the child", s);

    sendByte(toParent, 'r');
    if (!waitByte(fromParent, 'c')) return fail("no word from the parent", 0);
    if (uint32_t s = lib.PassThruOpen(kPortA1, &device); s != STATUS_NOERROR)
        return fail("open of the adapter the parent closed", s);
    if (uint32_t s = lib.PassThruClose(device); s != STATUS_NOERROR) return fail("close in the child", s);
    return 0;
}

int runChild(const std::string& which, const Ports& p, int toParent, int fromParent) {
    if (which == "exit") std::exit(0);  // with the parent's channels still in the tables
    if (which == "close") return childClose(p);
    if (which == "read") return childRead(p);
    if (which == "write") return childWrite(p);
    if (which == "open") return childOpen(toParent, fromParent);
    return 100;
}

// ---- the parent

// 0 when the child ended normally with 0 within the deadline.
int awaitChild(pid_t child) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kChildDeadlineMs);
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(child, &status, WNOHANG);
        if (r == child) break;
        if (r < 0) return fail("waitpid", 0);
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(child, SIGKILL);
            (void)::waitpid(child, &status, 0);
            return fail("the child did not end in time", 0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (WIFSIGNALED(status)) return fail("the child ended by signal", static_cast<uint32_t>(WTERMSIG(status)));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return fail("the child's checks", static_cast<uint32_t>(WEXITSTATUS(status)));
    return 0;
}

int forkRound(const std::string& which, Ports& p, Traffic& traffic) {
    int toParent[2], toChild[2];
    if (::pipe(toParent) != 0 || ::pipe(toChild) != 0) return fail("pipe", 0);
    traffic.start(p);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const pid_t child = ::fork();
    if (child < 0) return fail("fork", 0);
    if (child == 0) {
        std::fflush(nullptr);
        std::exit(runChild(which, p, toParent[1], toChild[0]));
    }
    int result = 0;
    if (which == "open") {
        if (!waitByte(toParent[0], 'r')) result = fail("no word from the child", 0);
        if (uint32_t s = traffic.stop(); s != STATUS_NOERROR) result = fail("parent traffic", s);
        if (int r = closePorts(p); r != 0) result = r;
        sendByte(toChild[1], 'c');
    }
    if (int r = awaitChild(child); r != 0) result = r;
    for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) ::close(fd);
    if (uint32_t s = traffic.stop(); s != STATUS_NOERROR) result = fail("parent traffic", s);
    if (which == "open" && result == 0) result = openPorts(p);
    if (result != 0) return result;
    return checkTraffic(p);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 100;
    const std::string which = argv[1];
    const int rounds = std::atoi(argv[2]);
    std::string error;
    if (!lib.load(client::defaultProviderPath(), error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 101;
    }
    Ports ports;
    if (int r = openPorts(ports); r != 0) return r;
    Traffic traffic;
    for (int i = 0; i < rounds; ++i) {
        if (int r = forkRound(which, ports, traffic); r != 0) {
            std::fprintf(stderr, "case %s, round %d\n", which.c_str(), i);
            return r;
        }
    }
    return closePorts(ports);
}
