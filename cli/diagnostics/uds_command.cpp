// uds and isotp-bench: the command line's side of the diagnostic commands.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "commands.h"
#include "data_rate.h"
#include "diagnostic_commands.h"
#include "explanations.h"
#include "frame_trace.h"
#include "simulated_adapter.h"
#include "ports.h"
#include "session.h"

namespace qvj::client {

using namespace j2534;

// Turns the command line into the link settings the diagnostic client takes. --fd and --protocol
// ISO15765_FD_PS both end in `fd`, so later code should ask this result rather than o.fd. Without
// a given device, the default of DiagnosticOptions stands.
DiagnosticOptions diagnosticOptions(const Options& o) {
    DiagnosticOptions d;
    if (o.deviceGiven) d.device = o.device;
    d.baud = o.baud;
    d.extended = o.extended;
    d.fd = o.fd || (o.protocolGiven && o.protocol == ISO15765_FD_PS);
    d.dataRate = dataPhaseRateFor(o, portOpenedBy(o));
    d.blockSize = o.blockSize;
    d.stMin = o.stMin;
    d.txDataLength = o.txDataLength;
    return d;
}

// The options these commands share; exit code, 0 to go on.
int checkIsoTpOptions(const Options& o) {
    // args.front() is the command's own name; its operands start at args[1].
    if (o.protocolGiven && o.protocol != ISO15765 && o.protocol != ISO15765_FD_PS)
        return usageError(std::string(o.args.front()) + " runs on ISO15765, or ISO15765_FD_PS with --fd; not " +
                          protocolName(o.protocol));
    // The check above let only the two ISO 15765 protocols through, so what fails here is --fd
    // together with an explicit ISO15765.
    if (o.fd && o.protocolGiven && o.protocol != ISO15765_FD_PS)
        return usageError("--fd asks for ISO15765_FD_PS; drop --protocol " + std::string(protocolName(o.protocol)));
    // Asks the derived setting, so --txdl is also accepted with --protocol ISO15765_FD_PS alone.
    if (o.txDataLength && !diagnosticOptions(o).fd)
        return usageError("--txdl sets the length of CAN FD frames; classic ISO15765 frames are 8 bytes: add --fd");
    return 0;
}

// Adds advice on standard error for exit code 1 and hands every code back unchanged. The bit rate
// is discussed only when the connect failure had no explanation of its own; a data rate of 0
// stands for a classic link.
int explained(const Options& o, const J2534Library& lib, int result) {
    if (result != 1) return result;
    explainOpenFailure(o, lib);
    const DiagnosticOptions link = diagnosticOptions(o);
    if (!explainConnectFailure(portOpenedBy(o), o.baud, lib))
        explainBitRateFailure(o.baud, link.fd ? link.dataRate : 0, lib);
    return result;
}

int commandUds(const Options& o) {
    // Hex bytes may be spread over several arguments, which are joined with blanks below, but
    // @FILE has to stand alone.
    if (o.args.size() < 2 || (o.args.size() > 2 && o.args[1].substr(0, 1) == "@"))
        return usageError("uds takes one request: hex bytes (22 F1 90) or @FILE holding them");
    if (const int bad = checkIsoTpOptions(o)) return bad;
    std::string text = o.args[1];
    for (size_t i = 2; i < o.args.size(); ++i) text += " " + o.args[i];
    std::string source = "the request";
    if (!text.empty() && text[0] == '@') {
        source = text.substr(1);
        std::ifstream in(source, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "j2534: cannot read %s: %s\n", source.c_str(), std::strerror(errno));
            return 1;
        }
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // Line ends and tabs become blanks, so a file laid out in lines parses like the same bytes
        // typed as arguments.
        for (char& c : text)
            if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    }
    // An empty file or argument is refused here too, so runUds gets at least one byte.
    const auto request = parseHexBytes(text);
    if (!request || request->empty())
        return usageError("cannot read " + (source == "the request" ? "the request \"" + text + "\"" : source) +
                          ": expected whole hex bytes, e.g. 22 F1 90");
    J2534Library lib;
    if (!loadProvider(o, lib)) return 1;
    if (!o.verbose) return explained(o, lib, runUds(lib, diagnosticOptions(o), *request, o.timeout));
    // Before any device is open: listing the ports binds the adapter library.
    std::vector<std::string> candidates;
    // --listen is the only candidate when given. Otherwise the other ports are tried for the
    // simulated adapter only; with real hardware the list stays empty and the default `why` below
    // is what the user reads.
    if (!o.listen.empty()) {
        candidates.push_back(o.listen);
    } else if (isSimulatedAdapter(o)) {
        std::vector<ChannelInfo> ports;
        const std::string own = portOpenedBy(o);
        if (listPorts(o, ports))
            for (const ChannelInfo& p : ports)
                if (channelUidText(p) != own) candidates.push_back(channelUidText(p));
    }
    // Declared after lib, so it is destroyed first: its destructor still calls the library.
    FrameTrace trace(lib);
    std::string why = "no other port of the bus: give one with --listen PORT";
    // Listening has to start before runUds sends the request, or the first frames would be missed.
    // A trace that cannot start is no failure of the command: the request goes out with a null
    // trace.
    const bool tracing = !candidates.empty() && trace.start(o, candidates, diagnosticOptions(o).fd, why);
    if (!tracing)
        std::fprintf(stderr, "j2534: --verbose shows the frames from another port of the same bus; none could be "
                             "opened (%s)\n", why.c_str());
    return explained(o, lib, runUds(lib, diagnosticOptions(o), *request, o.timeout, tracing ? &trace : nullptr));
}

int commandIsoTpBench(const Options& o) {
    if (o.args.size() > 2) return usageError("isotp-bench takes at most one size");
    if (const int bad = checkIsoTpOptions(o)) return bad;
    BenchOptions bench;
    // A count of 0 gives the default five rounds.
    bench.rounds = o.count == 0 ? 5 : o.count;
    bench.wire = o.wire;
    bench.latencyUs = o.latencyUs;
    if (o.args.size() == 2) {
        const auto size = number(o.args[1]);
        if (!size) return usageError("isotp-bench: the size \"" + o.args[1] + "\" is not a number");
        bench.size = *size;
    }
    J2534Library lib;
    if (!loadProvider(o, lib)) return 1;
    return explained(o, lib, runIsoTpBench(lib, diagnosticOptions(o), bench));
}

}  // namespace qvj::client
