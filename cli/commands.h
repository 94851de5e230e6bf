// The client's commands; each returns the exit status.
#pragma once

#include "options.h"

namespace qvj::client {

int commandPorts(const Options& o);
int commandVersion(const Options& o);
int commandInfo(const Options& o);
int commandSend(const Options& o);
int commandDump(const Options& o);
int commandMonitor(const Options& o);
int commandPeriodic(const Options& o);
int commandReplay(const Options& o);
int commandConfig(const Options& o);
int commandUds(const Options& o);
int commandIsoTpBench(const Options& o);
int commandLog(const Options& o);
int commandDemo(const Options& o);
int commandFlash(const Options& o);

// The ISO 15765 commands' link from the options, and the checks they share
// (exit code, 0 to go on).
struct DiagnosticOptions;
DiagnosticOptions diagnosticOptions(const Options& o);
int checkIsoTpOptions(const Options& o);
// After a failure (`result` 1): the same explanations as the raw commands give.
class J2534Library;
int explained(const Options& o, const J2534Library& lib, int result);

// What --fd (CAN FD frames) means to a command.
enum class FdUse {
    CanProtocol,  // the CAN FD protocol: CAN_FD_PS unless --protocol names another FD protocol
    IsoTp,        // ISO15765_FD_PS, which the command chooses itself
    Refused,      // nothing: the command says why (Command::withoutFd) and stops
};

// The commands, in the order help lists them.
struct Command {
    const char* name;
    const char* synopsis;
    const char* summary;
    const char* details;  // more for "help COMMAND"
    int (*run)(const Options&);
    FdUse fd;
    const char* withoutFd = nullptr;  // FdUse::Refused: why
};

// --fd and --brs for the command `c`: the protocol they ask for, or wrong
// usage said (exit code, 0 to go on).
int applyFdOption(const Command& c, Options& o);
// --fd and --brs against the protocol a raw CAN command runs on.
int checkFdOptions(const Options& o);

class Session;
// The device and channel parts of info, for an open session (the demo shows them too).
void printDeviceSummary(Session& s);
void printChannelSummary(Session& s);

const Command* findCommand(const std::string& name);
void printHelp();
void printCommandHelp(const Command& c);

}  // namespace qvj::client
