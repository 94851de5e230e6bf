// Another process: reaches the core through the bridge, opens the port it is
// given, connects with a periodic message running, prints "host <pid>" and
// waits to be killed with the device open.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "j2534_library.h"

int main(int argc, char** argv) {
    if (argc != 2) return 100;
    qvj::client::J2534Library lib;
    std::string error;
    if (!lib.load(qvj::client::defaultProviderPath(), error, qvj::bridge::Mode::Always)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 101;
    }
    uint32_t device = 0, channel = 0, periodic = 0;
    j2534::PASSTHRU_MSG m{};
    m.ProtocolID = j2534::CAN;
    m.DataSize = 6;
    const uint8_t frame[6] = {0x00, 0x00, 0x07, 0xDF, 0x3E, 0x80};
    std::memcpy(m.Data, frame, sizeof frame);
    if (lib.PassThruOpen(argv[1], &device) != 0 || lib.PassThruConnect(device, j2534::CAN, 0, 500000, &channel) != 0 ||
        lib.PassThruStartPeriodicMsg(channel, &m, &periodic, 100) != 0) {
        std::fprintf(stderr, "%s\n", lib.lastError().c_str());
        return 102;
    }
    std::printf("host %u\n", qvj::bridge::Forwarder::instance().host()->hostProcessId());
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
