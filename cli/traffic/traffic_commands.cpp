// send, dump, monitor and periodic: raw frames on one channel.
#include <chrono>
#include <cstdio>

#include "commands.h"
#include "explanations.h"
#include "frame_writer.h"
#include "interrupt.h"
#include "session.h"

namespace qvj::client {

using namespace j2534;

namespace {

// The frame of send and periodic: its arguments joined, so "7DF#0201 0C" may
// come as one argument or as several.
std::optional<FrameSpec> frameArgument(const Options& o, const char* command, const char* example, int& exit) {
    // args[0] is the command's own name, so the frame's text starts at index 1; a space goes
    // between arguments but not before the first.
    std::string text;
    for (size_t i = 1; i < o.args.size(); ++i) text += (i > 1 ? " " : "") + o.args[i];
    if (text.empty()) {
        exit = usageError(std::string(command) + " takes one frame, ID#DATA (e.g. " + example + ")");
        return std::nullopt;
    }
    std::string why;
    auto frame = parseFrame(text, o.extended, why);
    if (!frame) exit = usageError("cannot read the frame \"" + text + "\": " + why);
    return frame;
}

// In ascending order, which the padding loop of frameOptions relies on: it takes the first entry
// that is not below the frame's length.
constexpr size_t kFdLengths[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};

// The options a raw frame asks for: an ID##<flags>DATA frame or --fd means CAN
// FD, and CAN FD without --protocol means CAN_FD_PS (as --fd does for uds).
// A classic frame longer than 8 bytes is wrong usage; a CAN FD one between
// the lengths a DLC can give is padded with 00 to the next, as python-can does.
int frameOptions(const Options& given, FrameSpec& frame, Options& o) {
    // The caller's options are const, so the merged ones go into a copy, and the commands use only
    // that copy from here on.
    o = given;
    // The comma keeps both assignments under the if. A brs given on the command line stays set
    // even when the frame does not ask for it.
    if (frame.fd) o.fd = true, o.brs = o.brs || frame.brs;
    if (o.fd && !o.protocolGiven) o.protocol = CAN_FD_PS;
    // Checked after the merge, so that an FD request that came from the frame's own notation is
    // judged like --fd.
    if (const int bad = checkFdOptions(o)) return bad;
    // The length limits below are those of a single CAN frame; an ISO-TP payload may span several.
    if (isIsoTpProtocol(o.protocol)) return 0;
    const size_t n = frame.data.size();
    if (!o.fd && n > 8)
        return usageError("a classic CAN frame carries at most 8 data bytes, this one has " + std::to_string(n) +
                          ": send it as CAN FD with --fd (or write ID##0DATA)");
    if (o.fd && n > 64) return usageError("a CAN FD frame carries at most 64 data bytes, this one has " +
                                          std::to_string(n));
    // For example, 9 bytes skip 0 to 8, stop at 12 and gain three 00 bytes. A length in the table
    // matches exactly and stays as it is, so a classic frame, at most 8 bytes here, is never
    // padded.
    for (size_t length : kFdLengths) {
        if (length < n) continue;
        if (length > n) {
            std::fprintf(stderr, "j2534: %zu data bytes padded with 00 to %zu (CAN FD frames carry 0-8, 12, 16, 20, "
                                 "24, 32, 48 or 64)\n", n, length);
            frame.data.resize(length, '\0');
        }
        break;
    }
    return 0;
}

// The && chain fixes the order and stops at the first step that fails: open, connect, pins, then
// passAll. Only callers that read traffic need passAll; send passes false.
bool openForTraffic(Session& s, const Options& o, bool listen) {
    return s.open(o) && s.connect(o.protocol, flagsFor(o), o.baud) && s.preparePins() && (!listen || s.passAll());
}

}  // namespace

// Usage errors return the code of usageError or frameOptions, before the provider is loaded; a
// failure after that returns 1.
int commandSend(const Options& given) {
    int exit = 0;
    auto frame = frameArgument(given, "send", "7E0#02010C", exit);
    if (!frame) return exit;
    Options o;
    if (const int bad = frameOptions(given, *frame, o)) return bad;
    // Declared before the session that refers to it, so it is destroyed after the session. The
    // other commands keep the same order.
    J2534Library lib;
    if (!loadProvider(o, lib)) return 1;
    Session s(lib);
    if (!openForTraffic(s, o, false) || !s.send(s.message(*frame, o), o.timeout)) return 1;
    // Pads the ID to 8 hex digits when extended, else to 3: 7E0 prints as 7E0, or as 000007E0 when
    // extended.
    std::printf("sent %0*X#", frame->extended || o.extended ? 8 : 3, frame->id);
    // Without the cast, a byte such as F1 would be sign-extended where char is signed and print as
    // FFFFFFF1. Padding added by frameOptions is printed too, since it was sent.
    for (const char byte : frame->data) std::printf("%02X", static_cast<unsigned char>(byte));
    std::printf("\n");
    return 0;
}

int commandDump(const Options& o) {
    if (o.args.size() != 1) return usageError("dump takes no arguments (\"" + o.args[1] + "\")");
    if (o.candump && isIsoTpProtocol(o.protocol))
        return usageError(std::string("--format candump writes CAN frames; ") + protocolName(o.protocol) +
                          " delivers ISO 15765 messages: use --protocol CAN or CAN_FD_PS");
    OutputFile file;
    // Opened before the provider is loaded, so an output path that cannot be used ends the command
    // before the device is touched.
    if (!openOutput(o, file)) return 1;
    J2534Library lib;
    if (!loadProvider(o, lib)) return 1;
    Session s(lib);
    if (!openForTraffic(s, o, true)) return 1;
    const bool fd = s.protocol_ == CAN_FD_PS || s.protocol_ == ISO15765_FD_PS;  // what preparePins gives a data phase
    // Empty for a classic protocol, so one format string serves both cases.
    const std::string dataPhase = fd ? ", data phase " + std::to_string(s.dataRate_) + " bit/s," : "";
    // Before the line that tells a user (or a script) Ctrl-C now ends the dump.
    stopOnInterrupt();
    // Goes to stderr, because stdout may be carrying the frames themselves.
    std::fprintf(stderr, "j2534: dumping %s at %u bit/s%s for %.1f s%s\n", protocolName(o.protocol), o.baud,
                 dataPhase.c_str(), o.seconds, o.output.empty() ? "" : (" to " + o.output).c_str());
    FrameWriter writer(o, file ? file.get() : stdout);
    const uint32_t written = dumpFor(s, o, writer);
    if (s.failed_) return 1;
    hintWhenSilent(o, s.portUid(), written);
    return 0;
}

int commandMonitor(const Options& o) {
    if (o.args.size() != 1) return usageError("monitor takes no arguments (\"" + o.args[1] + "\")");
    J2534Library lib;
    if (!loadProvider(o, lib)) return 1;
    Session s(lib);
    if (!openForTraffic(s, o, true)) return 1;
    // Taken once the channel is open, so the time spent connecting lowers neither the duration nor
    // the rate.
    const auto start = std::chrono::steady_clock::now();
    uint64_t frames = 0, bytes = 0;
    stopOnInterrupt();
    // Time, failure and Ctrl-C are looked at only between two calls of receive, so a batch already
    // read is counted in full.
    while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(o.seconds) && !s.failed_ &&
           !interrupted()) {
        for (const PASSTHRU_MSG& m : s.receive(64, 100)) {
            ++frames;
            // DataSize includes the four ID bytes at the front of Data: a frame with 8 data bytes
            // has DataSize 12 and adds 8.
            bytes += m.DataSize - 4;
        }
    }
    // Measured again instead of using o.seconds, since Ctrl-C or a failure can end the loop early.
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%llu frames, %llu payload bytes in %.1f s: %.0f frames/s\n", static_cast<unsigned long long>(frames),
                static_cast<unsigned long long>(bytes), elapsed, elapsed > 0 ? frames / elapsed : 0.0);
    // The totals are printed first, so what was counted before a failure is still shown.
    if (s.failed_) return 1;
    hintWhenSilent(o, s.portUid(), static_cast<uint32_t>(frames));
    return 0;
}

int commandPeriodic(const Options& given) {
    int exit = 0;
    auto frame = frameArgument(given, "periodic", "321#11223344", exit);
    if (!frame) return exit;
    Options o;
    if (const int bad = frameOptions(given, *frame, o)) return bad;
    J2534Library lib;
    if (!loadProvider(o, lib)) return 1;
    Session s(lib);
    // Listens as well, because dumpFor below prints what other nodes send while the periodic
    // message runs.
    if (!openForTraffic(s, o, true)) return 1;
    const PASSTHRU_MSG m = s.message(*frame, o);
    uint32_t id = 0;
    // One call hands over the frame and its interval; the loop in dumpFor only reads, it does not
    // send the repeats.
    if (!s.check("PassThruStartPeriodicMsg", lib.PassThruStartPeriodicMsg(s.channel_, &m, &id, o.every))) return 1;
    stopOnInterrupt();
    std::printf("periodic message %u every %u ms\n", id, o.every);
    std::fprintf(stderr,
                 "j2534: sending for %.1f s (Ctrl-C stops). A port never receives its own frames: watch them from "
                 "another port of the bus, e.g. \"j2534 --device 1 dump\" in another terminal; below is what "
                 "other nodes send.\n",
                 o.seconds);
    FrameWriter writer(o, stdout);
    dumpFor(s, o, writer);
    return s.result();
}

}  // namespace qvj::client
