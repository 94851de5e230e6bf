// j2534: a small J2534 client that loads any provider by path.
#include <chrono>
#include <cstdio>

#include "background_threads.h"
#include "commands.h"
#include "log_summary.h"
#include "ports.h"
#include "session.h"
#include "version.h"

namespace qvj::client {

int commandLog(const Options& o) {
    if (o.args.size() < 2) return usageError("log needs at least one log file");
    return summariseLogs(std::vector<std::string>(o.args.begin() + 1, o.args.end()), o.follow);
}

namespace {

int run(int argc, char** argv) {
    Options o;
    if (const int exit = parseArguments(argc, argv, o); exit >= 0) return exit;
    if (o.version) {
        std::printf("j2534 %s (J2534 API %s)\n", kLibraryVersion, kApiVersion);
        return 0;
    }
    if (o.args.empty()) {
        if (o.help) {
            printHelp();
            return 0;
        }
        return usageError("no command given");
    }
    if (o.args.front() == "help") {
        if (o.args.size() > 2) return usageError("help takes one command name");
        if (o.args.size() == 1 || o.args[1] == "help") {
            printHelp();
            return 0;
        }
        const Command* c = findCommand(o.args[1]);
        if (c == nullptr) return usageError("unknown command \"" + o.args[1] + "\"");
        printCommandHelp(*c);
        return 0;
    }
    const Command* command = findCommand(o.args.front());
    if (command == nullptr) return usageError("unknown command \"" + o.args.front() + "\"");
    if (o.help) {
        printCommandHelp(*command);
        return 0;
    }
    if (const int exit = applyFdOption(*command, o); exit != 0) return exit;
    if (const int exit = resolveDevices(o); exit != 0) return exit;
    return command->run(o);
}

}  // namespace
}  // namespace qvj::client

int main(int argc, char** argv) {
    // The provider's log writer finishes a session after the last close; give
    // it a moment so a short run still leaves its whole log behind.
    const long baseline = qvj::platform::threadCount();
    const int result = qvj::client::run(argc, argv);
    qvj::platform::waitForBackgroundThreads(baseline, std::chrono::seconds(2));
    return result;
}
