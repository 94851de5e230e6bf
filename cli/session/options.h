// The client's command line: global options and the command's arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "candump.h"
#include "j2534/j2534.h"
#include "platform.h"
#include "route.h"

namespace qvj::client {

struct Options {
    platform::NativeString provider;  // set by parseArguments (default: beside the program)
    bridge::Mode bridge = bridge::Mode::Auto;  // --bridge
    std::string device;               // empty: the saved selection
    bool deviceGiven = false;
    uint32_t protocol = j2534::CAN;
    bool protocolGiven = false;
    uint32_t baud = 500000;
    std::optional<uint32_t> dataRate;  // --data-rate: the CAN FD data phase
    bool fd = false, brs = false, extended = false;
    uint32_t timeout = 1000;
    uint32_t every = 100;
    double seconds = 2.0;
    uint32_t count = 0;
    bool follow = false;
    bool verbose = false;
    bool wire = false;
    std::optional<uint32_t> latencyUs;  // the simulated adapter's USB latency
    bool help = false;
    bool version = false;
    bool candump = false;
    std::string interface = "can0";
    std::string output;
    std::string listen;  // replay: the port that records what arrives
    std::vector<IdFilter> filters;
    std::optional<uint32_t> blockSize, stMin, txDataLength;
    // flash
    std::optional<uint32_t> address;  // where a binary file goes
    std::string skip;                 // steps left out, comma-separated
    std::optional<uint32_t> securityLevel;
    std::string keyCommand, keyAlgorithm;
    uint32_t keyTimeoutSeconds = 60;  // how long the key program may take
    bool acceptUnterminated = false;  // an S-record file with neither count nor termination record
    std::vector<std::string> args;  // the command and its arguments
};

// Wrong usage: prints the message (naming what was wrong) and returns exit status 2.
int usageError(const std::string& text);

// Parses the command line; a non-negative result is the exit code.
int parseArguments(int argc, char** argv, Options& o);

// A number in C notation (decimal, 0x hex, 0 octal) that fits 32 bits.
std::optional<uint32_t> number(const std::string& text);

// --device's value in the form PassThruOpen takes: a channel UID with its hex
// digits upper-cased, "J2534-2:" before it kept. Nullopt when the text is
// neither that nor "J2534-2:" alone; an index is resolved elsewhere.
std::optional<std::string> deviceNameForOpen(const std::string& text);
bool isPortIndex(const std::string& text);

}  // namespace qvj::client
