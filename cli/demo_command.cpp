// demo: the guided tour against the simulated adapter.
#include <cstdio>

#include "commands.h"
#include "diagnostic_commands.h"
#include "frame_writer.h"
#include "ports.h"
#include "session.h"

namespace qvj::client {

using namespace j2534;

namespace {

// Runs the raw CAN part on two sessions that share one loaded library. first and second name the
// ports to open, while o supplies the options for building frames. The first step that fails ends
// the function with false.
bool demoRawChannels(J2534Library& lib, const Options& o, const Options& first, const Options& second) {
    std::printf("\n== PassThruOpen(\"%s\")\n", first.device.c_str());
    Session tester(lib);
    if (!tester.open(first)) return false;
    printDeviceSummary(tester);
    if (!tester.connect(CAN, 0, 500000)) return false;
    printChannelSummary(tester);

    std::printf("\n== OBD-II request: engine speed (service 01, PID 0C) to 0x7DF\n");
    // Set before the request goes out: a J2534 channel delivers no received CAN frames until a
    // pass filter exists, so a quick answer would otherwise be lost.
    if (!tester.passOnly(0x7E8)) return false;
    // The explicit length 8 keeps the zero bytes; built from the literal alone, the string would
    // end after 0C.
    FrameSpec request{0x7DF, false, std::string("\x02\x01\x0C\x00\x00\x00\x00\x00", 8)};
    const PASSTHRU_MSG m = tester.message(request, o);
    std::printf("  -> %s\n", formatMessage(m).c_str());
    if (!tester.send(m, 1000)) return false;
    const auto answer = tester.receive(1, 1000);
    if (answer.empty()) {
        std::fprintf(stderr, "j2534: no answer from the simulated node\n");
        return false;
    }
    std::printf("  <- %s\n", formatMessage(answer[0]).c_str());
    // Data[0] to Data[3] hold the identifier and Data[4] the length byte, so the service is at 5,
    // the PID at 6 and the value at 7 and 8; hence at least 9 bytes. The value counts quarter
    // revolutions: 1A F8 is 6904, or 1726 rpm. Another answer only skips this line.
    if (answer[0].DataSize >= 9 && answer[0].Data[5] == 0x41 && answer[0].Data[6] == 0x0C)
        std::printf("  engine speed: %.0f rpm\n", ((answer[0].Data[7] << 8) | answer[0].Data[8]) / 4.0);

    std::printf("\n== Periodic frame every 100 ms, seen on the second port \"%s\"\n", second.device.c_str());
    Session listener(lib);
    // The listener is connected and its filter open before the periodic message starts, so the
    // first beats are not missed.
    if (!listener.open(second) || !listener.connect(CAN, CAN_ID_BOTH, 500000) || !listener.passAll()) return false;
    FrameSpec heartbeat{0x321, false, std::string("\x11\x22\x33\x44", 4)};
    const PASSTHRU_MSG beat = tester.message(heartbeat, o);
    uint32_t periodicId = 0;
    if (!tester.check("PassThruStartPeriodicMsg", lib.PassThruStartPeriodicMsg(tester.channel_, &beat, &periodicId, 100)))
        return false;
    dumpFor(listener, 0.35, 0);
    (void)lib.PassThruStopPeriodicMsg(tester.channel_, periodicId);
    return !tester.failed_ && !listener.failed_;
}

void printNextSteps() {
    std::printf("\n== What to try next\n"
                "  j2534 ports                                  the ports, with the index --device takes\n"
                "  j2534 --device 0 info                        what was opened: port, bit rates, termination\n"
                "  j2534 --device 0 uds 22 F1 90                one UDS request (help uds tells more)\n"
                "  j2534 --device 0 replay FILE --listen 1      a candump log sent on port 0, recorded on port 1\n"
                "  j2534 --device 0 --wire isotp-bench          transfer throughput against the wire's own time\n"
                "  QVJ2534Config --select 0                     save a port for applications that open NULL\n"
                "  j2534 --help                                 every command and option\n");
}

}  // namespace

int commandDemo(const Options& o) {
    if (o.args.size() != 1) return usageError("demo takes no arguments (\"" + o.args[1] + "\")");
    std::printf("== The simulated adapter's ports (QVAPI, beside the provider)\n");
    std::vector<ChannelInfo> ports;
    if (!listPorts(o, ports)) return 1;
    if (ports.size() < 2) {
        std::fprintf(stderr, "j2534: the demo needs an adapter with two ports; %zu %s connected\n", ports.size(),
                     ports.size() == 1 ? "is" : "are");
        return 1;
    }
    printPorts(ports, stdout);
    J2534Library lib;
    if (!loadProvider(o, lib)) return 1;

    // The copies keep every option of the command line and differ only in the device, which is
    // marked as given so that it counts like one from --device.
    Options first = o, second = o;
    first.device = "J2534-2:" + channelUidText(ports[0]);
    second.device = "J2534-2:" + channelUidText(ports[1]);
    first.deviceGiven = second.deviceGiven = true;

    // Both sessions are local to demoRawChannels and end with it; demoDiagnostics then opens the
    // first port again through a client of its own.
    if (!demoRawChannels(lib, o, first, second)) return 1;
    if (!demoDiagnostics(lib, first.device)) return 1;
    std::printf("\n== done: channels disconnected, devices closed\n");
    printNextSteps();
    return 0;
}

}  // namespace qvj::client
