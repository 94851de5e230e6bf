// flash: programs a file into the ECU, with a progress bar on a terminal and
// a summary of every step's time afterwards.
#include <chrono>
#include <cstdio>

#include "child_process.h"
#include "commands.h"
#include "diagnostic_client.h"
#include "flasher.h"
#include "session.h"

namespace qvj::client {
namespace {

// Tells scripts that the ECU refused a request, as opposed to the 1 returned when a file, the
// provider or the link failed.
constexpr int kExitNegativeAnswer = 3;
constexpr int kExitInterrupted = 130;  // as a shell reports a process ended by SIGINT
// Lower bound between two unforced redraws, so that a fast transfer does not spend its time
// writing to the terminal.
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);
constexpr int kBarWidth = 24;

// Rounds to the nearest second and has no hours field: 89.6 becomes 90 and prints as 1:30, 3700
// prints as 61:40.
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
    // Time, rate and share all come from the one snapshot passed in. The time left assumes the
    // average speed so far continues: 1 of 4 MiB done in 4 s gives 4 * 3 / 1 = 12 s. While nothing
    // is done yet it shows 0:00 instead of dividing by zero.
    void draw(const FlashProgress& p, bool force = false) {
        const auto now = std::chrono::steady_clock::now();
        // A skipped call leaves last_ alone, so the interval runs from the last line really drawn.
        // The force flag lets the final state through even when it follows closely on another
        // draw.
        if (!force && now - last_ < kRedrawEvery) return;
        last_ = now;
        const double share = p.total == 0 ? 1 : double(p.done) / double(p.total);
        // Truncation keeps the last cell empty until the transfer is complete: 99 % gives 23 of
        // 24. done must not exceed total, since the empty part is converted to an unsigned length.
        const int filled = int(share * kBarWidth);
        const double seconds = p.transferMs / 1000;
        const double rate = seconds > 0 ? double(p.done) / 1024 / seconds : 0;
        const double left = p.done > 0 ? seconds * double(p.total - p.done) / double(p.done) : 0;
        // The carriage return goes back to the line's start and the escape sequence erases it, so
        // a shorter text leaves no remains of a longer one. There is no line feed, which is why
        // clear() must run before other output.
        std::fprintf(stderr, "\r\033[K[%s%s] %3.0f %%  %s/%s MiB  %.1f KiB/s  %.2f of the wire  %s left",
                     std::string(size_t(filled), '#').c_str(), std::string(size_t(kBarWidth - filled), '.').c_str(),
                     100 * share, mib(p.done).c_str(), mib(p.total).c_str(), rate,
                     p.transferMs > 0 ? p.transferWireMs / p.transferMs : 0.0, clock(left).c_str());
        std::fflush(stderr);
        shown_ = true;
    }
    // Writes nothing unless a bar is showing, so output redirected to a file gets no escape
    // sequences.
    void clear() {
        if (shown_) std::fprintf(stderr, "\r\033[K");
        shown_ = false;
    }

  private:
    std::chrono::steady_clock::time_point last_{};
    bool shown_ = false;
};

// Called after a failed run as well as a good one, so it has to cope with steps that never ran and
// with a download that stopped partway.
void printSummary(const Flasher& f, const Image& image) {
    std::printf("  %-22s %8s %10s %9s\n", "step", "requests", "time", "of wire");
    for (size_t i = 0; i < kFlashSteps; ++i) {
        const StepFigures& s = f.steps()[i];
        // Steps skipped by the plan or not reached have no requests and get no row.
        if (s.requests == 0) continue;
        std::printf("  %-22s %8u %8.1f ms", flashStepTitle(FlashStep(i)), s.requests, s.ms);
        if (FlashStep(i) == FlashStep::Erase)
            std::printf("  (counted apart: the ECU's own time)");
        else
            std::printf(" %9.2f", s.ms > 0 ? s.wireMs / s.ms : 0.0);
        if (s.pending > 0) std::printf("  %u x response pending", s.pending);
        if (s.retries > 0) std::printf("  %u sent again for want of an answer", s.retries);
        std::printf("\n");
    }
    std::printf("  %-22s %8s %8.1f ms %9.2f  (all but the erase%s)\n", "total", "", f.totalMs(), f.shareOfWire(),
                f.keyMs() >= 1 ? " and the key program" : "");
    const StepFigures& data = f.steps()[size_t(FlashStep::TransferData)];
    if (data.requests > 0) {
        const double seconds = data.ms / 1000;
        const uint64_t done = f.bytesDone();
        // A complete download prints just its byte count; a stopped one reads like "4096 of 65536
        // bytes".
        const std::string of = done == image.size() ? "" : " of " + std::to_string(image.size());
        std::printf("download: %llu%s bytes in %u block%s of up to %u bytes, %.1f KiB/s, %.2f of the wire\n",
                    static_cast<unsigned long long>(done), of.c_str(), f.blocks(), f.blocks() == 1 ? "" : "s",
                    f.blockLength(), seconds > 0 ? double(done) / 1024 / seconds : 0.0, f.downloadShareOfWire());
    }
}

}  // namespace

// Checks run from cheap to costly: options, key, image file, and only then the provider and the
// device. Wrong arguments or a damaged file are thus reported before anything is opened.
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
    if (!o.keyCommand.empty()) plan.key = KeySource{KeySource::Kind::Command, o.keyCommand, 0};
    if (!o.keyAlgorithm.empty()) {
        plan.key = parseKeyAlgorithm(o.keyAlgorithm, why);
        if (!plan.key) return usageError(why);
    }
    // Relies on plan.skip being filled in above: without a key the run is accepted only if the
    // security step is left out.
    if (!plan.key && !plan.skip[size_t(FlashStep::SecurityAccess)])
        return usageError("flash needs the key for security access: --key-command PROG or --key-algorithm "
                          "xor:MASK|add:CONST (or --skip security)");

    Image image;
    std::string error;
    if (!readImageFile(o.args[1], o.address, image, error)) {
        std::fprintf(stderr, "j2534: flash: %s\n", error.c_str());
        return 1;
    }
    DiagnosticOptions link = diagnosticOptions(o);
    // An explicit --txdl wins. This also guarantees that the optional holds a value when the next
    // line dereferences it.
    if (link.fd && !link.txDataLength) link.txDataLength = 64;  // a flash fills whole CAN FD frames
    const uint32_t txDl = link.fd ? *link.txDataLength : 8;

    J2534Library lib;
    if (!loadProvider(o, lib)) return 1;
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
    // The printed end is the last byte's address, not the one after it: 256 bytes at 0x10000 show
    // as 0x00010000..0x000100FF.
    for (const Segment& s : image.segments)
        std::printf("  0x%08X..0x%08llX  %zu bytes\n", s.address, static_cast<unsigned long long>(s.end() - 1),
                    s.bytes.size());
    // The bar goes to standard error, so buffered standard output must be written out first to
    // keep the order on screen.
    std::fflush(stdout);

    Flasher flasher(client, {link.baud, link.dataRate, link.fd, link.extended}, txDl, largestIsoTpMessage(link.fd));
    // The callbacks below hold this object by reference, so it must live as long as flasher can
    // call them.
    ProgressBar bar;
    // The block that completes the transfer forces a draw; otherwise the bar could stop short of
    // 100 %.
    if (platform::standardErrorIsTerminal()) flasher.onBlock = [&bar](const FlashProgress& p) { bar.draw(p, p.done == p.total); };
    // A line per step as it is done: what was asked and answered, in the order
    // it happened, for the record (TransferData blocks only in the summary).
    flasher.onStep = [&bar](FlashStep step, const std::vector<uint8_t>& request, const std::vector<uint8_t>& answer) {
        bar.clear();
        // The key stays out of logs: only its length is shown.
        const bool key = step == FlashStep::SecurityAccess && request.size() > 2 && request[1] % 2 == 0;
        const std::string asked = key ? hexBytes({request[0], request[1]}) + " (key, " +
                                            std::to_string(request.size() - 2) + " bytes)"
                                      : hexBytes(request, 16);
        std::printf("  %-22s %s -> %s\n", flashStepTitle(step), asked.c_str(), hexBytes(answer, 16).c_str());
        std::fflush(stdout);
    };
    platform::catchInterrupt();
    flasher.stop = [] { return platform::interruptRequested(); };
    // The flasher and the client poll the same flag, so Ctrl-C is noticed between requests as well
    // as inside the client.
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
    if (failure.interrupted) {
        std::fprintf(stderr, "j2534: flash: interrupted in %s\n", flashStepTitle(failure.step));
        std::string what;
        // A plan that leaves out the reset step is respected here too: no 11 01 is sent, and the
        // user is told to wait for the session to lapse.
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
        // Returned whether or not the reset was answered; the interruption decides the status.
        return kExitInterrupted;
    }
    std::fprintf(stderr, "j2534: flash: %s\n", failure.text.c_str());
    if (failure.negativeCode) return kExitNegativeAnswer;
    return explained(o, lib, 1);
}

}  // namespace qvj::client
