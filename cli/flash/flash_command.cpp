// flash: programs a file into the ECU, with a progress bar on a terminal and
// a summary of every step's time afterwards.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <new>

#include "child_process.h"
#include "commands.h"
#include "diagnostic_client.h"
#include "flasher.h"
#include "session.h"
#include "simulated_adapter.h"

namespace qvj::client {
namespace {

constexpr int kExitNegativeAnswer = 3;
constexpr uint8_t kServiceNotSupported = 0x11;
constexpr int kExitInterrupted = 130;  // as a shell reports a process ended by SIGINT
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);
constexpr int kBarWidth = 24;

// Rounds to the nearest second: 89.6 becomes 90 and prints as 1:30.
std::string clock(double seconds) {
    const long s = long(seconds + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

std::string mib(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", double(bytes) / (1024.0 * 1024.0));
    return text;
}

// One line redrawn in place on standard error.
class ProgressBar {
  public:
    // Draws at most every 100 ms, however fast the blocks go; `force` passes that limit, so that
    // the final state is not dropped.
    void draw(const FlashProgress& p, bool force = false) {
        const auto now = std::chrono::steady_clock::now();
        if (!force && now - last_ < kRedrawEvery) return;
        last_ = now;
        // An empty total counts as complete, which avoids a division by zero. `done` must not
        // exceed `total`: the number of dots, kBarWidth - filled, would go negative and turn into
        // a huge string size.
        const double share = p.total == 0 ? 1 : double(p.done) / double(p.total);
        const int filled = int(share * kBarWidth);
        const double seconds = p.transferMs / 1000;
        const double rate = seconds > 0 ? double(p.done) / 1024 / seconds : 0;
        // Assumes the average speed so far holds: 3 of 4 MiB in 30 s leaves 30 * 1 / 3 = 10 s,
        // shown as 0:10.
        const double left = p.done > 0 ? seconds * double(p.total - p.done) / double(p.done) : 0;
        // Carriage return and erase-to-end-of-line come first, so a shorter text leaves no remains
        // of a longer one.
        std::fprintf(stderr, "\r\033[K[%s%s] %3.0f %%  %s/%s MiB  %.1f KiB/s  %.2f of the wire  %s left",
                     std::string(size_t(filled), '#').c_str(), std::string(size_t(kBarWidth - filled), '.').c_str(),
                     100 * share, mib(p.done).c_str(), mib(p.total).c_str(), rate,
                     p.transferMs > 0 ? p.transferWireMs / p.transferMs : 0.0, clock(left).c_str());
        std::fflush(stderr);
        shown_ = true;
    }
    // What the flash waits for (a busy ECU, the key program) in the bar's place.
    void say(const std::string& text) {
        // An empty text wipes the line and counts as nothing shown, so a later clear() writes
        // nothing.
        std::fprintf(stderr, "\r\033[K%s", text.c_str());
        std::fflush(stderr);
        shown_ = !text.empty();
    }
    void clear() {
        // Writes the escape sequence only when something is on the line, which keeps it out of a
        // redirected standard error where the bar is not used.
        if (shown_) std::fprintf(stderr, "\r\033[K");
        shown_ = false;
    }

  private:
    std::chrono::steady_clock::time_point last_{};
    bool shown_ = false;
};

// Printed after failed and interrupted runs as well as good ones, so it must cope with steps that
// never ran and a partly sent image.
void printSummary(const Flasher& f, const Image& image) {
    std::printf("  %-22s %8s %10s %9s\n", "step", "requests", "time", "of wire");
    for (size_t i = 0; i < kFlashSteps; ++i) {
        const StepFigures& s = f.steps()[i];
        // Steps that were skipped or not reached have no requests and get no row.
        if (s.requests == 0) continue;
        std::printf("  %-22s %8u %8.1f ms", flashStepTitle(FlashStep(i)), s.requests, s.ms);
        if (FlashStep(i) == FlashStep::Erase)
            std::printf("  (the ECU's own time, not compared with the wire)");
        else
            std::printf(" %9.2f", s.ms > 0 ? s.wireMs / s.ms : 0.0);
        if (s.pending > 0) std::printf("  %u x response pending", s.pending);
        if (s.busy > 0) std::printf("  %u x busy (0x21), asked again", s.busy);
        if (s.retries > 0) std::printf("  %u sent again for want of an answer", s.retries);
        std::printf("\n");
    }
    // The time of every step; the wire's share of all the time but the ECU's
    // own (the erase) and the key program's.
    const double eraseMs = f.steps()[size_t(FlashStep::Erase)].ms;
    std::printf("  %-22s %8s %8.1f ms %9s  every step, the erase%s included\n", "total", "", f.totalMs(), "",
                f.keyMs() >= 1 ? " and the key program" : "");
    // The key program's time is always taken off; only the label waits until it reaches 1 ms.
    std::printf("  %-22s %8s %8.1f ms %9.2f%s\n", "all but the erase", "", f.totalMs() - eraseMs - f.keyMs(),
                f.shareOfWire(), f.keyMs() >= 1 ? "  and the key program" : "");
    // Without a TransferData request there is no download to describe.
    if (f.steps()[size_t(FlashStep::TransferData)].requests == 0) return;
    const uint64_t done = f.bytesDone();
    // The rate is given only when the ECU acknowledged the whole image. Otherwise the text below
    // separates blocks sent from blocks answered, since the last one may or may not have been
    // stored.
    if (done == image.size()) {
        const double seconds = f.downloadMs() / 1000;
        // Each block spends two bytes on the service ID and the counter, so a block length of 4095
        // carries 4093 data bytes.
        std::printf("download: %llu bytes in %u block%s of up to %u data bytes (%u with SID and counter); %.1f KiB/s "
                    "and %.2f of the wire over the download's time (34, 36, 37)\n",
                    static_cast<unsigned long long>(done), f.blocks(), f.blocks() == 1 ? "" : "s", f.blockLength() - 2,
                    f.blockLength(),
                    seconds > 0 ? double(done) / 1024 / seconds : 0.0, f.downloadShareOfWire());
        return;
    }
    std::printf("download: %u block%s went out, %u answered positively: the ECU holds %llu of the image's %llu bytes",
                f.blocksSent(), f.blocksSent() == 1 ? "" : "s", f.blocks(), static_cast<unsigned long long>(done),
                static_cast<unsigned long long>(image.size()));
    if (f.bytesUnanswered() > 0)
        std::printf(", and may hold the %llu of the last one, whose answer did not come",
                    static_cast<unsigned long long>(f.bytesUnanswered()));
    std::printf("\n");
}

// Where the flash bench lies when the client runs from a build of the tree.
std::string flashBenchPath(const Options& o) {
    namespace fs = std::filesystem;
    // With an error code canonical() does not throw. It fails when the path does not exist, as
    // when the provider lies outside a build tree, and the relative text below is given instead.
    std::error_code failed;
    const fs::path bench = fs::path(platform::directoryOf(o.provider)) / ".." / ".." / ".." / "sim" / "benches" / "flash.json";
    const fs::path found = fs::canonical(bench, failed);
    const auto text = failed ? std::nullopt : platform::toUtf8(found.native());
    return text.value_or("sim/benches/flash.json of the source tree");
}

// The simulator's ECU answers 0x11 to a flash service only when its bench
// gives it no bootloader: say what to start instead.
void hintWhenNoBootloader(const Options& o, const FlashFailure& failure) {
    // A failure without a negative code returns here too, so the hint needs an actual 0x11 from
    // the simulated ECU.
    if (failure.negativeCode != kServiceNotSupported || !isSimulatedAdapter(o)) return;
    std::fprintf(stderr,
                 "j2534: the simulated ECU of this bench is not a reprogramming target: its bench gives it no\n"
                 "j2534: \"bootloader\" (the built-in bench's ECU has none). The flash bench has one: run the flash\n"
                 "j2534: with QVAPI_SIM_CONFIG=%s in the environment\n"
                 "j2534: (docs/reprogramming.md).\n",
                 flashBenchPath(o).c_str());
}

}  // namespace

// Checks options, key and image before the adapter library is loaded, so a mistake there never
// reaches the ECU. Then it opens the link, hooks the console up to the flasher, runs it and prints
// the summary whatever the outcome. Returns 0 when done, 3 after a negative answer, 130 after an
// interruption and 1 for other failures past the usage checks.
int commandFlash(const Options& o) {
    if (o.args.size() != 2) return usageError("flash takes one file: Intel HEX, S-record, or binary with --address");
    if (const int bad = checkIsoTpOptions(o)) return bad;
    FlashPlan plan;
    plan.timeoutMs = o.timeout;
    std::string why;
    if (!o.skip.empty() && !parseSkip(o.skip, plan.skip, why)) return usageError(why);
    if (o.securityLevel) plan.securityLevel = uint8_t(*o.securityLevel);
    if (!o.keyCommand.empty() && !o.keyAlgorithm.empty())
        return usageError("--key-command and --key-algorithm both give the key: choose one");
    if (!o.keyCommand.empty()) {
        // Both key options fill the same plan.key, so the flasher need not know which was used. An
        // empty result means the text did not parse, with the reason in `why`.
        plan.key = parseKeyCommand(o.keyCommand, why);
        if (!plan.key) return usageError(why);
    }
    plan.keyTimeoutMs = o.keyTimeoutSeconds * 1000;
    if (!o.keyAlgorithm.empty()) {
        plan.key = parseKeyAlgorithm(o.keyAlgorithm, why);
        if (!plan.key) return usageError(why);
    }
    // A missing key is accepted only when the security step is skipped.
    if (!plan.key && !plan.skip[size_t(FlashStep::SecurityAccess)])
        return usageError("flash needs the key for security access: --key-command PROG or --key-algorithm "
                          "xor:MASK|add:CONST (or --skip security)");

    Image image;
    std::string error;
    // Starts as Refused because bad_alloc leaves it unassigned: running out of memory then takes
    // the error path below with exit code 1.
    ImageRead read = ImageRead::Refused;
    try {
        read = readImage(o.args[1], {o.address, o.acceptUnterminated}, image, error);
    } catch (const std::bad_alloc&) {
        error = o.args[1] + ": not enough memory to hold the image";
    }
    // Only a missing address is a usage error, as the user can cure it with --address; other read
    // failures exit with 1.
    if (read == ImageRead::NeedsAddress) return usageError("flash: " + error);
    if (read != ImageRead::Read) {
        std::fprintf(stderr, "j2534: flash: %s\n", error.c_str());
        return 1;
    }
    DiagnosticOptions link = diagnosticOptions(o);
    if (link.fd && !link.txDataLength) link.txDataLength = 64;  // a flash fills whole CAN FD frames
    // The dereference relies on the line above, which gives an FD link a length when --txdl did
    // not.
    const uint32_t txDl = link.fd ? *link.txDataLength : 8;

    J2534Library lib;
    if (!loadProvider(o, lib)) return 1;
    // lib, client and flasher are declared in order of dependence, so they are destroyed in
    // reverse and the library goes last.
    DiagnosticClient client(lib);
    if (!client.start(link, error)) {
        std::fprintf(stderr, "j2534: %s\n", error.c_str());
        return explained(o, lib, 1);
    }
    std::printf("flash %s: %s, %zu segment%s, %llu bytes, to 0x%X on %s %u kbit/s", o.args[1].c_str(),
                imageFormatName(image.format), image.segments.size(), image.segments.size() == 1 ? "" : "s",
                static_cast<unsigned long long>(image.size()), client.requestId(), link.fd ? "ISO15765_FD_PS" : "ISO15765",
                link.baud / 1000);
    if (link.fd) std::printf(" / %u kbit/s, TX_DL %u", link.dataRate / 1000, txDl);
    std::printf("\n");
    // end() is one past the last byte, so 0x100 bytes at 0x8000 show as 0x00008000..0x000080FF.
    for (const Segment& s : image.segments)
        std::printf("  0x%08X..0x%08llX  %zu bytes\n", s.address, static_cast<unsigned long long>(s.end() - 1),
                    s.bytes.size());
    // Standard output may be buffered while the bar goes to standard error; flushing keeps this
    // header ahead of it.
    std::fflush(stdout);

    Flasher flasher(client, {link.baud, link.dataRate, link.fd, link.extended}, txDl, largestIsoTpMessage(link.fd));
    ProgressBar bar;
    // Without a terminal no block callback is set and no bar appears. The last block forces a
    // draw, so the bar ends at 100 %. The callbacks hold references to locals of this function and
    // must not be called after it returns.
    if (platform::standardErrorIsTerminal()) flasher.onBlock = [&bar](const FlashProgress& p) { bar.draw(p, p.done == p.total); };
    // A line per step as it is done: what was asked and answered, in the order
    // it happened, for the record (TransferData blocks only in the summary).
    flasher.onStep = [&bar](FlashStep step, const std::vector<uint8_t>& request, const std::vector<uint8_t>& answer) {
        // Takes the bar off the line first, or the step's text would be written over it when both
        // streams share a terminal.
        bar.clear();
        // The key stays out of logs: only its length is shown.
        const bool key = step == FlashStep::SecurityAccess && request.size() > 2 && request[1] % 2 == 0;
        // An even sub-function of security access sends a key, an odd one asks for a seed. 27 02
        // with four more bytes is logged as 27 02 (key, 4 bytes), while 27 01 is shown in full.
        const std::string asked = key ? hexBytes({request[0], request[1]}) + " (key, " +
                                            std::to_string(request.size() - 2) + " bytes)"
                                      : hexBytes(request, 16);
        std::printf("  %-22s %s -> %s\n", flashStepTitle(step), asked.c_str(), hexBytes(answer, 16).c_str());
        std::fflush(stdout);
    };
    // A busy ECU or a running key program: in the bar's place on a terminal,
    // once a step as a line otherwise.
    const bool terminal = platform::standardErrorIsTerminal();
    std::string lastWait;
    flasher.onWait = [&bar, &lastWait, terminal](const std::string& text) {
        if (terminal) bar.say(text);
        // Cuts at the last colon, so texts that differ only in the running time compare equal and
        // give one line. A text without a colon is kept whole, as rfind then returns npos.
        const std::string what = text.substr(0, text.rfind(':'));  // without the time that goes on
        if (!terminal && !what.empty() && what != lastWait) std::fprintf(stderr, "j2534: %s\n", what.c_str());
        // An empty text resets this, so the same wait is reported again when it comes back later.
        lastWait = what;
    };
    // Installed before the run, so that Ctrl-C becomes a flag to poll instead of ending the
    // process in the middle of a step. Flasher and client get the same test.
    platform::catchInterrupt();
    flasher.stop = [] { return platform::interruptRequested(); };
    client.cancelled = flasher.stop;

    FlashFailure failure;
    const bool ok = flasher.run(image, plan, failure);
    bar.clear();
    printSummary(flasher, image);
    if (ok) {
        std::printf("done: %llu bytes programmed in %.1f s\n", static_cast<unsigned long long>(image.size()),
                    flasher.totalMs() / 1000);
        return 0;
    }
    // Looked at before the negative code, so an interrupted run exits with 130 whatever else the
    // failure holds.
    if (failure.interrupted) {
        std::fprintf(stderr, "j2534: flash: interrupted in %s\n", flashStepTitle(failure.step));
        std::string what;
        // With the reset step skipped by the user, no reset is sent here either. Otherwise one is
        // tried, and `what` carries the answer or the reason it failed into the message.
        if (plan.skip[size_t(FlashStep::EcuReset)]) {
            std::fprintf(stderr, "j2534: the ECU returns to its default session after its S3 time without "
                                 "TesterPresent; then run the flash again\n");
        } else if (flasher.resetAfterInterrupt(what)) {
            std::fprintf(stderr, "j2534: ECU reset (11 01) answered %s; run the flash again to start over\n",
                         what.c_str());
        } else {
            std::fprintf(stderr, "j2534: ECU reset (11 01) after the interruption: %s; the ECU returns to its "
                                 "default session after its S3 time; then run the flash again\n",
                         what.c_str());
        }
        return kExitInterrupted;
    }
    std::fprintf(stderr, "j2534: flash: %s\n", failure.text.c_str());
    hintWhenNoBootloader(o, failure);
    // A negative answer shows that the link works, so the advice on opening and bit rates is left
    // for the other failures.
    if (failure.negativeCode) return kExitNegativeAnswer;
    return explained(o, lib, 1);
}

}  // namespace qvj::client
