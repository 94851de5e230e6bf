// replay: a candump log sent with its own spacing, optionally recorded on a
// second port meanwhile.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "commands.h"
#include "frame_writer.h"
#include "pacing.h"
#include "session.h"

namespace qvj::client {

using namespace j2534;

namespace {

using Clock = std::chrono::steady_clock;

struct LoggedFrame {
    CandumpFrame frame;
    size_t line = 0;
};

// Reads the whole log first, so a bad line stops the replay before anything is sent.
int readLog(const std::string& file, std::vector<LoggedFrame>& frames) {
    std::ifstream in(file);
    if (!in) {
        std::fprintf(stderr, "j2534: cannot read %s: %s\n", file.c_str(), std::strerror(errno));
        return 1;
    }
    size_t lineNumber = 0;
    for (std::string line; std::getline(in, line);) {
        ++lineNumber;
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        std::string why;
        auto f = parseCandump(line, why);
        if (!f) return usageError(file + ":" + std::to_string(lineNumber) + ": not a candump log line: " + why);
        frames.push_back({std::move(*f), lineNumber});
    }
    if (frames.empty())
        return usageError(file + " holds no frames (a dump of a port that received nothing is empty)");
    return 0;
}

PASSTHRU_MSG messageOf(const CandumpFrame& f, uint32_t protocol) {
    const bool gm = protocol == GM_CAN_FD;
    PASSTHRU_MSG m{};
    m.ProtocolID = protocol;
    m.TxFlags = (f.extended ? CAN_29BIT_ID : 0) | (f.fd ? (gm ? GM_FD_FRAME : FD_FRAME) : 0) |
                (f.fd && (f.flags & kCandumpBrs) ? (gm ? GM_FD_BRS : FD_BRS) : 0);
    setMessageId(m, f.id);
    std::memcpy(m.Data + 4, f.data.data(), f.data.size());
    m.DataSize = static_cast<uint32_t>(4 + f.data.size());
    return m;
}

// The second port, recording on its own thread so the sender's timing never
// waits for a read.
class Listener {
  public:
    Listener(J2534Library& lib, const Options& o, FILE* out) : session_(lib), writer_(o, out) {}
    ~Listener() { stop(); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    bool start(const Options& o) {
        if (!session_.open(o) || !session_.connect(o.protocol, flagsFor(o), o.baud) || !session_.preparePins() ||
            !session_.passAll())
            return false;
        thread_ = std::thread([this] {
            while (!stop_.load() && !session_.failed_)
                for (const PASSTHRU_MSG& m : session_.receive(16, 10)) writer_.write(m);
        });
        return true;
    }
    // Stops after what has arrived so far is written; false when a read failed.
    bool stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        return !session_.failed_;
    }

  private:
    Session session_;
    FrameWriter writer_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

int commandReplay(const Options& o) {
    if (o.args.size() != 2) return usageError("replay takes one candump log file");
    const std::string& file = o.args[1];
    std::vector<LoggedFrame> frames;
    if (const int exit = readLog(file, frames); exit != 0) return exit;

    Options options = o;
    const auto fd = std::find_if(frames.begin(), frames.end(), [](const LoggedFrame& f) { return f.frame.fd; });
    if (fd != frames.end() && !o.protocolGiven) options.protocol = CAN_FD_PS;
    if (fd != frames.end() && !isFdProtocol(options.protocol))
        return usageError(file + ":" + std::to_string(fd->line) + " holds a CAN FD frame, which " +
                          protocolName(options.protocol) + " does not carry: use --protocol CAN_FD_PS (or GM_CAN_FD)");
    if (isIsoTpProtocol(options.protocol)) return usageError("replay sends CAN frames: use --protocol CAN or CAN_FD_PS");

    J2534Library lib;
    if (!loadProvider(options, lib)) return 1;
    Session s(lib);
    if (!s.open(options) || !s.connect(options.protocol, flagsFor(options), options.baud) || !s.preparePins())
        return 1;
    OutputFile output;
    if (!openOutput(o, output)) return 1;
    Options listenOptions = options;
    listenOptions.device = o.listen;
    listenOptions.deviceGiven = true;
    Listener listener(lib, o, output ? output.get() : stdout);
    if (!o.listen.empty() && !listener.start(listenOptions)) return 1;

    // Each write waits until its frame has left (up to --timeout): measured,
    // that keeps the spacing closer than queued writes (time-out 0), which
    // wait for the provider worker's next pass.
    double latestMs = 0;
    const auto start = Clock::now();
    for (const LoggedFrame& f : frames) {
        const auto due = start + std::chrono::microseconds(f.frame.timeUs - frames.front().frame.timeUs);
        waitUntil(due);
        latestMs = std::max(latestMs, std::chrono::duration<double, std::milli>(Clock::now() - due).count());
        if (!s.send(messageOf(f.frame, options.protocol), options.timeout)) {
            std::fprintf(stderr, "j2534: %s:%zu: this frame was not sent\n", file.c_str(), f.line);
            return 1;
        }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last frames' way to the listener
    if (!listener.stop()) return 1;
    std::printf("replayed %zu frames in %.3f s (the log spans %.3f s; each sent at most %.2f ms after its moment)\n",
                frames.size(), elapsed, (frames.back().frame.timeUs - frames.front().frame.timeUs) / 1e6, latestMs);
    return 0;
}

}  // namespace qvj::client
