// The bridge host: loads the J2534 library its client names and serves the
// client's calls, a thread per slot, until the client is gone; then closes
// what the client left open, so the adapter is free for the next program.
#pragma once

#include "peer_link.h"

namespace qvj::bridge {

// Serves the client at the other end of `link`; the program's exit code.
int serveClient(platform::PeerLink& link);

// What `--help` prints.
inline constexpr const char* kHostHelp =
    "QVJ2534 bridge host: serves a J2534 library of this program's bitness to a program of\n"
    "another (a 32-bit DLL to 64-bit j2534.exe, Python or an application using the bridge\n"
    "DLL), or in a process of its own on Linux. The program it serves starts it with the\n"
    "shared memory it hands over; it is not run by hand. It ends when that program ends,\n"
    "after closing the devices the program left open.\n"
    "Exit status: 0 served until its program ended; 1 the library could not be served;\n"
    "2 not started by a program of the bridge.\n";

}  // namespace qvj::bridge
