// The bridge host's entry on POSIX.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host.h"

int main(int argc, char** argv) {
    std::vector<qvj::platform::NativeString> arguments(argv + 1, argv + argc);
    for (const auto& a : arguments) {
        if (a == "--help" || a == "-h") {
            std::fputs(qvj::bridge::kHostHelp, stdout);
            return 0;
        }
    }
    // Ctrl-C in the terminal reaches the whole process group: the client
    // decides what it means, and lets this host go.
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGQUIT, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    qvj::platform::PeerLink link;
    std::string error;
    if (!link.attach(arguments, error)) {
        std::fprintf(stderr, "QVJ2534BridgeHost: %s (--help tells more)\n", error.c_str());
        return 2;
    }
    return qvj::bridge::serveClient(link);
}
