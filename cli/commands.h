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

// The commands, in the order help lists them.
struct Command {
    const char* name;
    const char* synopsis;
    const char* summary;
    const char* details;  // more for "help COMMAND"
    int (*run)(const Options&);
};

class Session;
// The device and channel parts of info, for an open session (the demo shows them too).
void printDeviceSummary(Session& s);
void printChannelSummary(Session& s);

const Command* findCommand(const std::string& name);
void printHelp();
void printCommandHelp(const Command& c);

}  // namespace qvj::client
