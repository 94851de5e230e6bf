#include "diagnostic_commands.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>

#include "native_api.h"
#include "uds_names.h"
#include "frame_trace.h"
#include "wire_ideal.h"

namespace qvj::client {
namespace {

constexpr uint8_t kTransferData = 0x36;
constexpr uint8_t kReadDataByIdentifier = 0x22;
constexpr uint8_t kPositiveOffset = 0x40;
constexpr uint8_t kNegativeResponse = 0x7F;
constexpr uint32_t kSuppressedWaitMs = 250;
constexpr uint32_t kClassicMaximum = 4095;
// The simulated ECU's longest record: its answer is the classic maximum.
const std::vector<uint8_t> kReadLongRecord = {kReadDataByIdentifier, 0x02, 0x01};
const std::vector<uint8_t> kReadVin = {kReadDataByIdentifier, 0xF1, 0x90};

// The simulated adapter library beside the program, or nullptr when the
// adapter library there is another.
const platform::Module* simulator() {
    static platform::Module module;
    static const bool loaded = [] {
        const auto path = platform::directoryOf(platform::modulePath(nullptr)) + platform::toNative(kQvapiFileName);
        return platform::Module::load(path, module) && module.symbol("QVSIM_SetBusTiming") != nullptr;
    }();
    return loaded ? &module : nullptr;
}

// Switches the simulated adapter's bus between instant and wire timing; false
// when the adapter library beside the program is not the simulator.
bool setSimulatedWireTiming(bool wire) {
    const platform::Module* module = simulator();
    if (module == nullptr) return false;
    using SetBusTiming = int32_t(QVAPI_CALL*)(const char*, int32_t);
    const auto set = reinterpret_cast<SetBusTiming>(module->symbol("QVSIM_SetBusTiming"));
    return set("bus0", wire ? 1 : 0) == 0;
}

// Whether the simulated adapter's bus delivers at once (a bench's own
// choice; the built-in bench keeps wire time); false on any other library.
bool simulatedBusInstant() {
    const platform::Module* module = simulator();
    if (module == nullptr) return false;
    using GetBusTiming = int32_t(QVAPI_CALL*)(const char*);
    const auto get = reinterpret_cast<GetBusTiming>(module->symbol("QVSIM_GetBusTiming"));
    return get != nullptr && get("bus0") == 0;
}

// Makes every adapter of the simulated bench confirm and deliver `us` after
// the wire, as a USB adapter does; false when the adapter library beside the
// program is not the simulator.
bool setSimulatedLatency(uint32_t us) {
    const platform::Module* module = simulator();
    if (module == nullptr) return false;
    using SetLatency = int32_t(QVAPI_CALL*)(int32_t, uint32_t, uint32_t);
    const auto set = reinterpret_cast<SetLatency>(module->symbol("QVSIM_SetAdapterLatency"));
    if (set == nullptr) return false;
    for (int32_t adapter = 0; set(adapter, us, 0) == 0; ++adapter) {
    }
    return true;
}

std::string describe(const DiagnosticOptions& o) {
    std::string text = o.fd ? "ISO15765_FD_PS " : "ISO15765 ";
    text += std::to_string(o.baud / 1000) + " kbit/s";
    if (o.fd) text += " / " + std::to_string(o.dataRate / 1000) + " kbit/s";
    text += o.extended ? ", 29-bit" : ", 11-bit";
    if (o.txDataLength) text += ", TX_DL " + std::to_string(*o.txDataLength);
    text += ", BS " + std::to_string(o.blockSize.value_or(0)) + " STmin " + std::to_string(o.stMin.value_or(0));
    return text;
}

bool isPositiveAnswer(const std::vector<uint8_t>& request, const DiagnosticAnswer& answer) {
    return !answer.payload.empty() && answer.payload[0] == request[0] + kPositiveOffset;
}

std::vector<uint8_t> transferRequest(uint32_t size) {
    std::vector<uint8_t> request(std::max<uint32_t>(size, 2));
    request[0] = kTransferData;
    request[1] = 0x01;
    for (size_t i = 2; i < request.size(); ++i) request[i] = uint8_t(i * 13);
    return request;
}

struct Rounds {
    double best = 0, total = 0;
    uint32_t done = 0;
    void add(double ms) {
        best = done == 0 ? ms : std::min(best, ms);
        total += ms;
        ++done;
    }
};

BusShape busOf(const DiagnosticOptions& o) { return {o.baud, o.dataRate, o.fd, o.extended}; }

uint32_t txDlOf(const DiagnosticOptions& o) { return o.fd ? o.txDataLength.value_or(64) : 8; }

// One direction of the benchmark; false after the first failed round. The
// share of the wire is that of the frames alone at the channel's bit rates.
bool measure(DiagnosticClient& client, const DiagnosticOptions& options, const char* label,
             const std::vector<uint8_t>& request, uint32_t rounds, bool instantBus, uint32_t latencyUs) {
    Rounds r;
    size_t bytes = 0;
    double wireMs = 0;
    // Round 0 is not counted: the first exchange after connecting also pays for
    // what starts once per process (under Wine the worker's timer library loads
    // then, tens of milliseconds).
    for (uint32_t i = 0; i <= rounds; ++i) {
        DiagnosticAnswer answer;
        std::string error;
        if (!client.exchange(request, 5000, answer, error)) {
            std::fprintf(stderr, "j2534: %s: %s\n", label, error.c_str());
            return false;
        }
        if (!isPositiveAnswer(request, answer)) {
            std::fprintf(stderr, "j2534: %s: answered %s\n", label, hexBytes(answer.payload).c_str());
            return false;
        }
        bytes = std::max(request.size(), answer.payload.size());
        wireMs = isoTpExchangeWireMs(uint32_t(request.size()), uint32_t(answer.payload.size()), txDlOf(options),
                                     busOf(options));
        if (i > 0) r.add(answer.completeMs);
    }
    const double mean = r.total / r.done;
    std::printf("  %-44s %4zu bytes: mean %7.1f ms, best %7.1f ms, %6.1f kB/s; ", label, bytes, mean, r.best,
                bytes / mean);
    // Without wire timing the simulated bus delivers at once: a share of the
    // wire would only say how much faster than the wire that is.
    if (instantBus)
        std::printf("instant bus (the wire would take %.1f ms; --wire times it)\n", wireMs);
    else if (latencyUs == 0)
        std::printf("wire %6.1f ms, %3.0f %% of it\n", wireMs, 100.0 * wireMs / mean);
    else  // the flow control after the first frame and the end each reach the tester a latency late
        std::printf("wire %6.1f ms, %3.0f %% of it, %3.0f %% of it with 2 x %u us\n", wireMs, 100.0 * wireMs / mean,
                    100.0 * (wireMs + 2 * latencyUs / 1000.0) / mean, latencyUs);
    return true;
}

// All bytes, 32 a line, the later lines under the first.
void printWrapped(uint32_t id, const char* arrow, const std::vector<uint8_t>& bytes) {
    constexpr size_t kPerLine = 32;
    char head[32];
    const int width = std::snprintf(head, sizeof head, "%X %s ", id, arrow);
    for (size_t at = 0; at < bytes.size() || at == 0; at += kPerLine) {
        const std::vector<uint8_t> part(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                        bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + kPerLine)));
        std::printf("%*s%s\n", width, at == 0 ? head : "", hexBytes(part, kPerLine).c_str());
        if (bytes.empty()) break;
    }
}

}  // namespace

int runUds(J2534Library& lib, const DiagnosticOptions& options, const std::vector<uint8_t>& request,
           uint32_t timeoutMs, FrameTrace* trace) {
    DiagnosticClient client(lib);
    std::string error;
    DiagnosticAnswer answer;
    // Progress only where a person watches; a pipe or a file gets the result alone.
    if (platform::standardErrorIsTerminal())
        client.progress = [](const std::string& text) {
            std::fprintf(stderr, "\r\033[K%s", text.c_str());
            std::fflush(stderr);
        };
    if (!client.start(options, error)) {
        std::fprintf(stderr, "j2534: %s\n", error.c_str());
        return 1;
    }
    // A suppressed positive answer never comes: wait only as long as a
    // negative one would take (well past the server's P2 of 50 ms).
    const bool suppressed = suppressesPositiveAnswer(request);
    if (!client.exchange(request, suppressed ? std::min<uint32_t>(timeoutMs, kSuppressedWaitMs) : timeoutMs, answer,
                         error)) {
        if (suppressed && answer.timedOut) {
            printWrapped(client.requestId(), "->", request);
            std::printf("no answer, as asked: the sub-function's bit 0x80 suppresses the positive one\n");
            return 0;
        }
        std::fprintf(stderr, "j2534: %s\n", error.c_str());
        if (trace) trace->print(client.requestId(), client.responseId());
        return 1;
    }
    printWrapped(client.requestId(), "->", request);
    printWrapped(client.responseId(), "<-", answer.payload);
    if (trace) trace->print(client.requestId(), client.responseId());
    std::printf("%zu bytes in %.1f ms%s\n", answer.payload.size(), answer.completeMs,
                answer.firstFrameMs > 0 ? " (segmented)" : "");
    if (isPositiveAnswer(request, answer)) return 0;
    if (answer.payload.size() >= 3 && answer.payload[0] == kNegativeResponse) {
        const char* name = negativeResponseName(answer.payload[2]);
        std::printf("negative answer to service 0x%02X: 0x%02X %s\n", answer.payload[1], answer.payload[2],
                    name != nullptr ? name : "(a code without a standard name)");
    }
    return 3;
}

int runIsoTpBench(J2534Library& lib, const DiagnosticOptions& options, const BenchOptions& bench) {
    const uint32_t largest = largestIsoTpMessage(options.fd);
    if (bench.size < 2 || bench.size > largest) {
        std::fprintf(stderr, "j2534: isotp-bench: SIZE %u is not 2 to %u bytes\n", bench.size, largest);
        return 2;
    }
    if (bench.wire && !setSimulatedWireTiming(true)) {
        std::fprintf(stderr, "j2534: --wire needs the simulated adapter library\n");
        return 2;
    }
    if (bench.latencyUs && !setSimulatedLatency(*bench.latencyUs)) {
        std::fprintf(stderr, "j2534: --latency needs the simulated adapter library\n");
        return 2;
    }
    const uint32_t latencyUs = bench.latencyUs.value_or(0);
    DiagnosticClient client(lib);
    std::string error;
    if (!client.start(options, error)) {
        std::fprintf(stderr, "j2534: %s\n", error.c_str());
        return 1;
    }
    const bool instant = !bench.wire && simulatedBusInstant();
    std::printf("%s, %u round%s%s", describe(options).c_str(), bench.rounds, bench.rounds == 1 ? "" : "s",
                instant ? ", instant simulated bus" : simulator() != nullptr ? ", wire-timed simulated bus" : "");
    if (bench.latencyUs) std::printf(", adapter latency %u us", latencyUs);
    std::printf("\n");
    const bool ok =
        measure(client, options, "to the ECU (TransferData)", transferRequest(bench.size), bench.rounds, instant,
                latencyUs) &&
        measure(client, options, "from the ECU (ReadDataByIdentifier 0201)", kReadLongRecord, bench.rounds, instant,
                latencyUs);
    return ok ? 0 : 1;
}

bool demoDiagnostics(J2534Library& lib, const std::string& device) {
    DiagnosticOptions options;
    options.device = device;
    DiagnosticClient client(lib);
    std::string error;
    if (!client.start(options, error)) {
        std::fprintf(stderr, "j2534: %s\n", error.c_str());
        return false;
    }
    std::printf("\n== UDS over ISO 15765 at 500 kbit/s: ReadDataByIdentifier F190 (VIN) from 0x%X\n",
                client.requestId());
    DiagnosticAnswer vin;
    if (!client.exchange(kReadVin, 2000, vin, error)) {
        std::fprintf(stderr, "j2534: %s\n", error.c_str());
        return false;
    }
    std::printf("  -> %s\n  <- %s\n", hexBytes(kReadVin).c_str(), hexBytes(vin.payload).c_str());
    if (!isPositiveAnswer(kReadVin, vin) || vin.payload.size() < 3) {
        std::fprintf(stderr, "j2534: the ECU refused the VIN\n");
        return false;
    }
    std::printf("  VIN %s, %zu bytes in a %s answer\n",
                std::string(vin.payload.begin() + 3, vin.payload.end()).c_str(), vin.payload.size(),
                vin.firstFrameMs > 0 ? "multi-frame" : "single-frame");

    const bool wire = setSimulatedWireTiming(true);
    std::printf("\n== One %u-byte transfer to the ECU (TransferData 36)%s\n", kClassicMaximum,
                wire ? " on the wire-timed simulated bus" : "");
    const auto request = transferRequest(kClassicMaximum);
    DiagnosticAnswer done;
    const bool sent = client.exchange(request, 5000, done, error);
    if (wire) (void)setSimulatedWireTiming(false);
    if (!sent) {
        std::fprintf(stderr, "j2534: %s\n", error.c_str());
        return false;
    }
    std::printf("  -> %s\n  <- %s\n", hexBytes(request, 8).c_str(), hexBytes(done.payload).c_str());
    if (!isPositiveAnswer(request, done)) {
        std::fprintf(stderr, "j2534: the ECU refused the transfer\n");
        return false;
    }
    const double wireMs = isoTpExchangeWireMs(kClassicMaximum, uint32_t(done.payload.size()), 8, busOf(options));
    std::printf("  %u bytes in %.1f ms: %.1f kB/s", kClassicMaximum, done.completeMs, kClassicMaximum / done.completeMs);
    if (wire) std::printf("; wire %.1f ms, %.0f %% of it", wireMs, 100.0 * wireMs / done.completeMs);
    std::printf("\n");
    return true;
}

}  // namespace qvj::client
