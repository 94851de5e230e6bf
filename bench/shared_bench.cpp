// One simulated bench, two processes: how long a frame written in one process
// takes to be readable in another on the instant bus, and how close a burst
// and an ISO 15765 transfer from one process to another come to the wire on
// the wire-timed bus. Each figure beside the same run inside one process, on
// the same shared bench, as a ratio. The other process is this program again
// (--peer ROLE ...).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "can/wire_time.h"
#include "qvsim.h"
#include "wire_ideal.h"

// Handed to posix_spawn, so a peer inherits the QVAPI_SIM_CONFIG that main sets and reads the same
// bench file.
extern char** environ;

using namespace qvj;
using namespace qvj::bench;
using namespace j2534;

namespace {

// Adapter uid and port number; they must match the uids and the port 1 that benchText writes.
constexpr const char* kDeviceA = "51560A1C00000000000000A1:1";
constexpr const char* kDeviceB = "51560A1C00000000000000B1:1";
constexpr uint32_t kIsoTpBytes = 4095;
constexpr uint32_t kSenderId = 0x600;
constexpr uint32_t kReceiverId = 0x601;

// Set by main in the measuring process only, before the benchmarks run; holds the bench file and
// the peers' output files.
std::filesystem::path folder;

// On Linux the steady clock counts from one origin for the whole system, so a time taken in one
// process can be subtracted from one taken in another.
int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void pause(std::chrono::microseconds us) { std::this_thread::sleep_for(us); }

// Two adapters of one port on one bus, no ECU: nothing else on the wire.
std::string benchText() {
    std::string adapters;
    for (const char* uid : {"51560A1C00000000000000A1", "51560A1C00000000000000B1"}) {
        if (!adapters.empty()) adapters += ",";
        adapters += std::string(R"({"uid": ")") + uid +
                    R"(", "model": "m", "serial": "s", "vid": 1, "pid": 2,
                       "ports": [{"number": 1, "capabilities": "0x0006"}]})";
    }
    // The process id in the name keeps two runs at the same time on separate benches. A peer reads
    // this text from the file and so gets its parent's name, not one with its own id.
    return R"({"shared": true, "name": "shared-bench-)" + std::to_string(getpid()) + R"(", "adapters": [)" +
           adapters + R"(], "buses": [{"name": "bus0", "timing": "instant", "nodes": []}]})";
}

// Sorts its own copy, so the caller's order stays. With an even count it takes the upper of the
// two middle values: 1, 2, 3, 4 gives v[2], which is 3. No values give 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::string readFile(const std::filesystem::path& f) {
    std::ifstream in(f);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---------------------------------------------------------------- the receiving side

// Native API: reads frames stamped with the writer's clock; the latency of each.
std::vector<double> receiveStamps(uint32_t count, const std::function<void()>& ready) {
    QvChannelInfo infos[4];
    int32_t n = 4;
    (void)QV_Enumerate(infos, &n);
    const QvBitrate timing{500, 2000, 80, 80, {}};
    QV_HANDLE h = nullptr;
    (void)QV_OpenEx(&h, &infos[1], 0, 0xFFFF, &timing, nullptr, 0);
    // Called only after the handle is open, because the writer starts as soon as it hears this and
    // a frame sent earlier could be missed.
    ready();
    std::vector<double> us;
    while (us.size() < count) {
        QvCanRecord r{};
        // Polls without sleeping, so that no wake-up time is added to the latency. An empty read
        // or a record with another header than the writer's 2 is passed over and does not count.
        if (QV_Read(h, &r) != 0 || r.header != 2) continue;
        int64_t stamp = 0;
        // The first eight data bytes are the writer's nowNs(); memcpy avoids any demand on their
        // alignment.
        std::memcpy(&stamp, r.data, sizeof stamp);
        us.push_back(double(nowNs() - stamp) / 1000);
    }
    (void)QV_Close(h);
    return us;
}

struct Channel {
    uint32_t device = 0, channel = 0;
    bool open(const char* name, uint32_t protocol) {
        auto& p = provider();
        if (p.PassThruOpen(name, &device) != STATUS_NOERROR ||
            p.PassThruConnect(device, protocol, 0, 500000, &channel) != STATUS_NOERROR) {
            // Goes to stderr, which a peer shares with its parent; only stdout is redirected to
            // the file that the parent parses.
            std::fprintf(stderr, "%s: %s\n", name, p.lastError().c_str());
            return false;
        }
        return true;
    }
    void close() { (void)provider().PassThruClose(device); }
};

// The first four data bytes carry the CAN identifier, high byte first, and only its low 16 bits
// are filled here: 0x123 gives 00 00 01 23. DataSize covers the identifier alone, so a caller with
// payload must raise it.
PASSTHRU_MSG idMessage(uint32_t protocol, uint32_t id) {
    PASSTHRU_MSG m{};
    m.ProtocolID = protocol;
    m.DataSize = 4;
    m.Data[2] = uint8_t(id >> 8);
    m.Data[3] = uint8_t(id);
    return m;
}

// An ISO15765 channel's flow control: it hears `from` and sends (its flow
// controls and messages) to `to`, frames padded.
bool startFlowControl(uint32_t channel, uint32_t from, uint32_t to) {
    PASSTHRU_MSG mask = idMessage(ISO15765, 0xFFFF);
    // idMessage fills only the low two bytes, so the upper two are set here. The mask becomes FF
    // FF FF FF and the whole identifier has to match.
    mask.Data[0] = mask.Data[1] = 0xFF;
    PASSTHRU_MSG pattern = idMessage(ISO15765, from);
    PASSTHRU_MSG flowControl = idMessage(ISO15765, to);
    for (PASSTHRU_MSG* m : {&mask, &pattern, &flowControl}) m->TxFlags = ISO15765_FRAME_PAD;
    uint32_t filter = 0;
    if (provider().PassThruStartMsgFilter(channel, FLOW_CONTROL_FILTER, &mask, &pattern, &flowControl, &filter) ==
        STATUS_NOERROR)
        return true;
    std::fprintf(stderr, "flow control filter: %s\n", provider().lastError().c_str());
    return false;
}

// Through the provider: frames until `count` or a quiet second; the time the last came.
struct BurstResult {
    // Both stay 0 when nothing arrives.
    uint32_t received = 0;
    int64_t lastNs = 0;
};
BurstResult receiveBurst(uint32_t count, const std::function<void()>& ready) {
    Channel c;
    BurstResult result;
    if (!c.open(kDeviceB, CAN)) return result;
    // An all-zero mask compares no bits, so the filter passes every identifier; the same message
    // serves as the pattern.
    PASSTHRU_MSG mask = idMessage(CAN, 0);
    uint32_t filter = 0;
    (void)provider().PassThruStartMsgFilter(c.channel, PASS_FILTER, &mask, &mask, nullptr, &filter);
    ready();
    std::vector<PASSTHRU_MSG> buffer(256);
    // Quiet reads count only once a frame has come, so a slow start of the writer does not end the
    // burst. Ten empty reads in a row, each waiting up to 100 ms, make up the quiet second.
    for (int quiet = 0; result.received < count && quiet < 10;) {
        uint32_t n = 256;
        (void)provider().PassThruReadMsgs(c.channel, buffer.data(), &n, 100);
        if (n > 0) {
            result.received += n;
            // Taken after each read that brought frames, so the final value is the last arrival
            // and leaves out the quiet time after it.
            result.lastNs = nowNs();
            quiet = 0;
        } else if (result.received > 0) {
            ++quiet;
        }
    }
    c.close();
    return result;
}

// Through the provider: `rounds` messages of kIsoTpBytes under this side's
// flow control; when each was complete.
std::vector<int64_t> receiveIsoTp(uint32_t rounds, const std::function<void()>& ready) {
    Channel c;
    std::vector<int64_t> done;
    if (!c.open(kDeviceB, ISO15765)) return done;
    if (!startFlowControl(c.channel, kSenderId, kReceiverId)) return done;
    ready();
    // One limit of 60 s for all rounds together. The reads wait at most 100 ms each, so the limit
    // is checked often even when nothing comes.
    const int64_t give = nowNs() + 60'000'000'000;
    while (done.size() < rounds && nowNs() < give) {
        PASSTHRU_MSG m{};
        uint32_t n = 1;
        (void)provider().PassThruReadMsgs(c.channel, &m, &n, 100);
        // Only a complete message counts: 4 identifier bytes and 4095 of payload make 4099.
        // Anything shorter that the channel reports is ignored.
        if (n == 1 && m.DataSize == 4 + kIsoTpBytes) done.push_back(nowNs());
    }
    c.close();
    return done;
}

// ---------------------------------------------------------------- the other process

struct Peer {
    // -1 means there is no child to wait for.
    pid_t pid = -1;
    std::filesystem::path output;

    bool start(const std::vector<std::string>& args) {
        // Numbers the output files peer-0.txt, peer-1.txt and so on, so waitFor cannot find a line
        // left by an earlier peer.
        static int serial = 0;
        output = folder / ("peer-" + std::to_string(serial++) + ".txt");
        // These become argv[0] and argv[1]; main looks for --peer there, and peerMain takes the
        // role from argv[2] and the count from argv[3].
        std::vector<std::string> texts{"/proc/self/exe", "--peer"};
        texts.insert(texts.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers lead into the strings of texts, which must therefore stay unchanged until
        // the spawn has returned.
        for (auto& t : texts) argv.push_back(t.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Carried out in the child before it runs the program, so this process keeps its own
        // stdout.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int r = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        return r == 0;
    }
    // Waits for a line starting with `text`; its rest.
    std::string waitFor(const std::string& text) {
        // 60000 looks with a sleep of at least 1 ms between them: gives up after a minute or
        // somewhat more.
        for (int i = 0; i < 60000; ++i) {
            // The newline put in front lets the first line match like the others, and a match can
            // only be at a line's start. With "ready" in the file the match is at 0 and the rest
            // starts at 0 + 1 + 5 = 6.
            const std::string out = "\n" + readFile(output);
            const std::size_t at = out.find("\n" + text);
            if (at != std::string::npos) {
                const std::size_t start = at + 1 + text.size();
                return out.substr(start, out.find('\n', start) - start);
            }
            pause(std::chrono::microseconds(1000));
        }
        return {};
    }
    // Waits until the child has ended and reaps it. Clearing pid makes a second call do nothing.
    void finish() {
        int status = 0;
        if (pid > 0) (void)waitpid(pid, &status, 0);
        pid = -1;
    }
};

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    // Stdout is a file here and so fully buffered. Without the flush the parent would not see
    // "ready" until the peer ended, while the peer waits for the parent's frames.
    std::fflush(stdout);
}

int peerMain(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::string role = argv[2];
    const auto count = uint32_t(std::stoul(argv[3]));
    const auto ready = [] { say("ready"); };
    (void)QV_Init();
    if (role == "latency") {
        const auto us = receiveStamps(count, ready);
        // Printed only after the last frame was read, so the output does not disturb the
        // measurement. The "end" line tells the parent that the list is complete.
        for (const double u : us) say("us " + std::to_string(u));
        say("end");
    } else if (role == "burst") {
        const auto r = receiveBurst(count, ready);
        say("burst " + std::to_string(r.received) + " " + std::to_string(r.lastNs));
    } else if (role == "isotp") {
        for (const int64_t ns : receiveIsoTp(count, ready)) say("done " + std::to_string(ns));
        say("end");
    }
    return 0;
}

// ---------------------------------------------------------------- figures

// Where the receiver runs: a thread of this process, or the other process.
template <class Result, class Fn>
struct Receiver {
    std::thread thread;
    Peer peer;
    // Set by the receiving thread and polled by start, hence atomic. With another process the
    // "ready" line takes its place.
    std::atomic<bool> ready{false};
    // Written by the thread without a lock; read it only after the join.
    Result result{};

    // Returns once the receiver has reported ready, so the caller may start its clock and write at
    // once. The start of a process or thread is thereby kept out of the figures.
    void start(bool otherProcess, const std::string& role, uint32_t count, Fn fn) {
        if (otherProcess) {
            (void)peer.start({role, std::to_string(count)});
            (void)peer.waitFor("ready");
        } else {
            // The thread keeps a pointer to this object, which must stay in place until the thread
            // is joined; the callers do that before the object leaves scope.
            thread = std::thread([this, count, fn] { result = fn(count, [this] { ready = true; }); });
            while (!ready) pause(std::chrono::microseconds(100));
        }
    }
};

// A frame stamped with this process's clock, written once the reader has
// taken the one before; the median time until it was read.
void latency(benchmark::State& state, bool otherProcess) {
    (void)QVSIM_SetBusTiming("bus0", 0);
    constexpr uint32_t kFrames = 3000;
    QvChannelInfo infos[4];
    int32_t n = 4;
    (void)QV_Enumerate(infos, &n);
    const QvBitrate timing{500, 2000, 80, 80, {}};
    QV_HANDLE h = nullptr;
    (void)QV_OpenEx(&h, &infos[0], 0, 0xFFFF, &timing, nullptr, 0);
    std::vector<double> us;
    for (auto _ : state) {
        Receiver<std::vector<double>, decltype(&receiveStamps)> receiver;
        receiver.start(otherProcess, "latency", kFrames, &receiveStamps);
        for (uint32_t i = 0; i < kFrames; ++i) {
            // One frame under way at a time: otherwise the figure would include the time a frame
            // waits behind others in the queue. Spins instead of sleeping, to go on at once.
            while (QVSIM_ReceiveQueueLength(1, 1) != 0) {
            }
            QvCanRecord r{};
            // The reader accepts only records with this same header value.
            r.header = 2;
            r.length = 72;
            r.identifier = 0x123;
            r.control = 8;
            // Taken last, so that filling in the record is not part of the latency.
            const int64_t stamp = nowNs();
            std::memcpy(r.data, &stamp, sizeof stamp);
            (void)QV_Write(h, &r, 0, 0);
            QvCanRecord confirmation{};
            // Empties the sender's own receive queue after each write, so that records do not pile
            // up there over 3000 frames.
            while (QV_Read(h, &confirmation) == 0) {
            }
            pause(std::chrono::microseconds(50));
        }
        if (otherProcess) {
            std::string line;
            (void)receiver.peer.waitFor("end");
            // Read only after "end" was seen, when the latencies are all in the file. Other lines,
            // such as "ready", are skipped.
            std::ifstream in(receiver.peer.output);
            while (std::getline(in, line))
                if (line.rfind("us ", 0) == 0) us.push_back(std::stod(line.substr(3)));
            receiver.peer.finish();
        } else {
            receiver.thread.join();
            us = receiver.result;
        }
        // The benchmark library expects seconds, so the median in microseconds is divided by a
        // million: 50 us becomes 0.00005.
        state.SetIterationTime(median(us) / 1e6);
    }
    (void)QV_Close(h);
    std::vector<double> sorted = us;
    std::sort(sorted.begin(), sorted.end());
    state.counters["median_us"] = median(us);
    // With 3000 values this is index 2700 of the sorted list, which 90 % of the values come
    // before.
    state.counters["p90_us"] = sorted.empty() ? 0 : sorted[sorted.size() * 9 / 10];
    state.counters["of_100us_target"] = median(us) / 100;
}

// 5000 8-byte frames written through the provider with time-out 0 and read
// through it on the other side: frames per second against the wire's rate.
void burst(benchmark::State& state, bool otherProcess) {
    (void)QVSIM_SetBusTiming("bus0", 1);
    constexpr uint32_t kFrames = 5000;
    Channel sender;
    if (!sender.open(kDeviceA, CAN)) {
        state.SkipWithError("cannot open the sender");
        return;
    }
    PASSTHRU_MSG m = idMessage(CAN, 0x123);
    // Four identifier bytes and eight of payload; the loop below fills the payload with 0x59 to
    // 0x60.
    m.DataSize = 12;
    for (int i = 4; i < 12; ++i) m.Data[i] = uint8_t(0x55 + i);
    double rate = 0;
    uint32_t received = 0;
    for (auto _ : state) {
        Receiver<BurstResult, decltype(&receiveBurst)> receiver;
        receiver.start(otherProcess, "burst", kFrames, &receiveBurst);
        const int64_t start = nowNs();
        // Time-out 0 means a write does not wait for room. A full buffer is met by yielding and
        // trying the same frame again, so none is skipped; any other error ends the sending, and
        // the received counter then shows the shortfall.
        for (uint32_t sent = 0; sent < kFrames;) {
            uint32_t one = 1;
            const uint32_t st = provider().PassThruWriteMsgs(sender.channel, &m, &one, 0);
            if (st == STATUS_NOERROR)
                ++sent;
            else if (st == ERR_BUFFER_FULL)
                std::this_thread::yield();
            else
                break;
        }
        BurstResult r;
        if (otherProcess) {
            const std::string line = receiver.peer.waitFor("burst ");
            // Reads back the count and the time in the order peerMain prints them.
            std::sscanf(line.c_str(), "%u %lld", &r.received, reinterpret_cast<long long*>(&r.lastNs));
            receiver.peer.finish();
        } else {
            receiver.thread.join();
            r = receiver.result;
        }
        received = r.received;
        // From just before the first write to the arrival of the last frame. The peer's time can
        // be used directly because both processes read the same clock.
        const double seconds = double(r.lastNs - start) / 1e9;
        rate = received / seconds;
        state.SetIterationTime(seconds);
    }
    sender.close();
    // Nanoseconds for one frame turned into frames per second: a frame of 250000 ns would give
    // 4000. A ratio of 1 in of_wire means the bus was never idle between frames.
    const double wireRate = 1e9 / double(can::frameWireNs({8, false, false, false}, 500000, 2000000));
    state.counters["received"] = received;
    state.counters["frames_per_s"] = rate;
    state.counters["of_wire"] = rate / wireRate;
    (void)QVSIM_SetBusTiming("bus0", 0);
}

// 4095 bytes from one ISO15765 channel to another, BS 0 and STmin 0 from the
// receiving side's flow control: the time to the complete message against the
// wire time of its frames and the flow control.
void isoTp(benchmark::State& state, bool otherProcess) {
    (void)QVSIM_SetBusTiming("bus0", 1);
    constexpr uint32_t kRounds = 5;
    Channel sender;
    if (!sender.open(kDeviceA, ISO15765)) {
        state.SkipWithError("cannot open the sender");
        return;
    }
    // The receiver's identifiers the other way round: this side hears 0x601 and sends to 0x600. If
    // they did not mirror each other, the flow control would not reach the sender and the transfer
    // could not go on.
    if (!startFlowControl(sender.channel, kReceiverId, kSenderId)) {
        state.SkipWithError("cannot set the sender's flow control");
        return;
    }
    PASSTHRU_MSG message = idMessage(ISO15765, kSenderId);
    message.TxFlags = ISO15765_FRAME_PAD;
    message.DataSize = 4 + kIsoTpBytes;
    // Cast to a byte, so the pattern starts at 28 and repeats every 256 bytes.
    for (uint32_t i = 4; i < message.DataSize; ++i) message.Data[i] = uint8_t(i * 7);
    std::vector<double> ms;
    for (auto _ : state) {
        Receiver<std::vector<int64_t>, decltype(&receiveIsoTp)> receiver;
        receiver.start(otherProcess, "isotp", kRounds, &receiveIsoTp);
        std::vector<int64_t> starts;
        for (uint32_t round = 0; round < kRounds; ++round) {
            // Taken before the write, so the time includes the whole transfer. The position in the
            // list is the round, which pairs it with the receiver's list.
            starts.push_back(nowNs());
            uint32_t one = 1;
            if (provider().PassThruWriteMsgs(sender.channel, &message, &one, 5000) != STATUS_NOERROR)
                std::fprintf(stderr, "transfer %u: %s\n", round, provider().lastError().c_str());
            pause(std::chrono::milliseconds(20));  // the receiver has it by then
        }
        std::vector<int64_t> done;
        if (otherProcess) {
            (void)receiver.peer.waitFor("end");
            std::ifstream in(receiver.peer.output);
            for (std::string line; std::getline(in, line);)
                if (line.rfind("done ", 0) == 0) done.push_back(std::stoll(line.substr(5)));
            receiver.peer.finish();
        } else {
            receiver.thread.join();
            done = receiver.result;
        }
        // Stops at the shorter list, so a receiver that gave up early leaves fewer transfers and
        // no read past the end.
        for (std::size_t i = 0; i < std::min(done.size(), starts.size()); ++i)
            ms.push_back(double(done[i] - starts[i]) / 1e6);
        state.SetIterationTime(median(ms) / 1000);
    }
    sender.close();
    const client::BusShape bus{500000, 2000000, false, false};
    // The data frames of one message plus a single 8-byte flow control: with block size 0 the
    // receiver sends one after the first frame and no more.
    const double wireMs =
        double(client::framesWireNs(client::isoTpFrameLengths(kIsoTpBytes, 8), bus) + client::framesWireNs({8}, bus)) /
        1e6;
    state.counters["transfers"] = double(ms.size());
    state.counters["median_ms"] = median(ms);
    state.counters["wire_ms"] = wireMs;
    // Wire time over measured time, so 1 is the ideal and a slower transfer gives less.
    state.counters["of_wire"] = wireMs / median(ms);
    (void)QVSIM_SetBusTiming("bus0", 0);
}

void BM_LatencyInstantOneProcess(benchmark::State& s) { latency(s, false); }
void BM_LatencyInstantAcrossProcesses(benchmark::State& s) { latency(s, true); }
void BM_BurstWire500kOneProcess(benchmark::State& s) { burst(s, false); }
void BM_BurstWire500kAcrossProcesses(benchmark::State& s) { burst(s, true); }
void BM_IsoTp4095Wire500kOneProcess(benchmark::State& s) { isoTp(s, false); }
void BM_IsoTp4095Wire500kAcrossProcesses(benchmark::State& s) { isoTp(s, true); }
// Manual time takes the figure from SetIterationTime, so starting and ending the receiver does not
// count. One iteration is enough, since each already holds thousands of frames or several
// transfers.
BENCHMARK(BM_LatencyInstantOneProcess)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LatencyInstantAcrossProcesses)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BurstWire500kOneProcess)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BurstWire500kAcrossProcesses)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IsoTp4095Wire500kOneProcess)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IsoTp4095Wire500kAcrossProcesses)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Checked before anything else: a peer must keep the environment it inherited and must not
    // create a bench of its own or run the benchmarks.
    if (argc > 1 && std::string(argv[1]) == "--peer") return peerMain(argc, argv);
    qvj::bench::isolateEnvironment();
    folder = std::filesystem::temp_directory_path() / ("qvj-shared-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const auto file = folder / "bench.json";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the reset and QV_Init below.
    std::ofstream(file) << benchText();
    platform::setEnvironment("QVAPI_SIM_CONFIG", file.c_str());
    (void)QVSIM_Reset();
    (void)QV_Init();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    (void)QVSIM_Reset();
    // Only after the last benchmark, because the peers' output files are in this folder too.
    std::filesystem::remove_all(folder);
    return 0;
}
