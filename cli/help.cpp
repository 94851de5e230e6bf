// The command table and the help texts.
#include <cstdio>

#include "commands.h"
#include "frames.h"
#include "providers.h"
#include "session.h"

namespace qvj::client {
namespace {

// Gives commandProviders, which takes no arguments, the signature that the table's handler field
// expects. The options are ignored and the exit status is passed on unchanged. It has to stand
// before the table, whose first row names it.
int runProviders(const Options&) { return commandProviders(); }

// A row holds the name, synopsis, summary, detailed text, handler and CAN FD use, in the order of
// Command's fields. Rows marked FdUse::Refused add a reason, phrased to follow the command's name;
// the others leave that field at its default. Summaries have no full stop, because
// printCommandHelp adds one, while a detailed text that is not empty must end with a line break.
// The texts repeat behaviour coded elsewhere, such as flash's 64-byte frames and its exit statuses
// 3 and 130 in cli/flash_command.cpp, so a change there needs a matching change here.
const Command kCommands[] = {
    {"providers", "providers", "the J2534 providers registered on this machine",
     "Lists name, vendor, bitness and library of every provider registered under\n"
     "PassThruSupport.04.04, in both registry views (Windows). Elsewhere there is no such\n"
     "registry: --provider then takes a library's path or a folder holding QVJ2534.so.\n",
     runProviders, FdUse::Refused, "lists what is registered; it opens no channel"},
    {"ports", "ports", "list the adapter ports QVAPI reports (index, channel UID)",
     "Reads the ports through QVAPI beside the provider (--provider), without opening one.\n"
     "The index and the channel UID both work with --device and with QVJ2534Config --select.\n"
     "\"sn\" is the serial number text the adapter reports.\n",
     commandPorts, FdUse::Refused, "lists the ports; it opens no channel"},
    {"version", "version", "open the device and print its versions",
     "Opens the device (--device, or the saved selection), names the port and prints the\n"
     "firmware, library and API versions.\n",
     commandVersion, FdUse::Refused, "opens the device only, no channel"},
    {"info", "info", "what was opened: port, versions, bit rates, termination, capabilities",
     "Opens the device, connects --protocol at --baud and prints the port (channel UID,\n"
     "model, serial number text), the versions, GET_DEVICE_INFO (its SERIAL_NUMBER is the\n"
     "last 8 digits of the adapter UID), the channel's bit rates, termination and sample\n"
     "points with where they come from, and GET_PROTOCOL_INFO.\n",
     commandInfo, FdUse::CanProtocol},
    {"send", "send ID#DATA | send ID##<flags>DATA", "write one frame",
     "ID is hex: up to 3 digits an 11-bit identifier (7E0), 8 digits a 29-bit one (18DA10F1,\n"
     "000007E0), as can-utils reads them; with --29 any 1 to 8 digits are 29-bit. DATA is hex\n"
     "bytes, '.' or ' ' between them allowed (\"7DF#0201 0C\" may also come as two arguments).\n"
     "Classic CAN carries up to 8 bytes. ID##<flags>DATA is a CAN FD frame as candump writes it\n"
     "(flags one hex digit: 1 bit rate switch); it and --fd use CAN_FD_PS unless --protocol names\n"
     "another FD protocol. A CAN FD frame of 9 to 63 bytes between the DLC lengths is padded with\n"
     "00 to the next (12, 16, 20, 24, 32, 48, 64).\n",
     commandSend, FdUse::CanProtocol},
    {"dump", "dump [--format candump] [--filter ID[/MASK]]... [--output FILE]", "print received frames",
     "Listens with a pass-all filter for --seconds (default 2) or until --count frames; --fd\n"
     "listens on CAN_FD_PS, which receives CAN FD and classic frames.\n"
     "--format candump  can-utils log lines: (epoch.usec) IFACE ID#DATA, ID##<flags>DATA for\n"
     "                  CAN FD (flags 1 bit rate switch, 2 error state); --interface NAME (default can0)\n"
     "--filter ID[/MASK]  keep frames whose identifier & MASK equals ID & MASK (hex; repeatable)\n"
     "--output FILE     write the lines to FILE instead of standard output\n"
     "On an ISO 15765 protocol it receives whole messages: it starts a flow-control filter for\n"
     "the ECU's answers from 7E8, its flow control going to 7E0 (--29: 18DAF110 / 18DA10F1).\n"
     "Ctrl-C ends it cleanly. On the simulated adapter, frames sent by other programs arrive on\n"
     "a shared bench: the built-in one, or a bench file (QVAPI_SIM_CONFIG) with \"shared\": true;\n"
     "on a bench of its own, replay FILE --listen 1 records within one run what another port sends.\n",
     commandDump, FdUse::CanProtocol},
    {"replay", "replay FILE [--listen DEVICE]", "send the frames of a candump log with their original spacing",
     "The first frame goes at once, each later one at its offset from the first. A log with\n"
     "CAN FD frames is sent on CAN_FD_PS unless --protocol names another FD protocol.\n"
     "--listen DEVICE  meanwhile record what arrives on another port (index or channel UID),\n"
     "                 with dump's --format, --filter and --output\n",
     commandReplay, FdUse::CanProtocol},
    {"monitor", "monitor", "frames per second on the bus",
     "Counts what arrives for --seconds (default 2). On the simulated adapter see dump's note.\n",
     commandMonitor, FdUse::CanProtocol},
    {"config", "config get NAME... | config set NAME=VALUE...", "read or change configuration parameters",
     "NAME is a parameter name (any letter case) or its number; VALUE is decimal or 0x hex.\n"
     "Each parameter is one PassThruIoctl on a channel of --protocol opened for this run, set up\n"
     "as j2534's other commands set it up (the CAN FD data phase among it): a value set lasts\n"
     "until j2534 ends (applications set their own), but FD_CAN_DATA_PHASE_RATE is also saved\n"
     "for the port and used by j2534's later commands on it (--data-rate overrides it). A\n"
     "parameter the protocol refuses is reported and the others are still read or set (exit\n"
     "status 1).\n"
     "Which protocols take which parameters:\n"
     "  all                    DATA_RATE LOOPBACK HS_CAN_TERMINATION\n"
     "  CAN CAN_PS             BIT_SAMPLE_POINT\n"
     "  all but CAN, ISO15765  J1962_PINS\n"
     "  CAN_FD_PS ISO15765_FD_PS  FD_CAN_DATA_PHASE_RATE\n"
     "  ISO 15765 protocols    ISO15765_BS ISO15765_STMIN ISO15765_WFT_MAX BS_TX STMIN_TX\n"
     "                         ISO15765_PAD_VALUE; ISO15765_N_CR (not GM_ISO15765_FD)\n"
     "  ISO15765_FD_PS         FD_ISO15765_TX_DATA_LENGTH\n"
     "  GM_CAN_FD GM_ISO15765_FD  GM_FD_DATA_PHASE_RATE GM_FD_TERMINATION GM_FD_FORMAT;\n"
     "                         GM_ISO15765_FD also GM_FD_N_CR GM_FD_TX_DATA_LENGTH\n",
     commandConfig, FdUse::CanProtocol},
    {"periodic", "periodic ID#DATA", "send a frame every --every ms while dumping",
     "The frame as send takes it; --every MS (default 100), for --seconds (default 2); Ctrl-C\n"
     "stops it. A port never receives its own frames: watch them from another port of the bus\n"
     "(j2534 --device 1 dump in another terminal). What it prints meanwhile is what others send.\n",
     commandPeriodic, FdUse::CanProtocol},
    {"uds", "uds HEX | uds @FILE", "one UDS request to the ECU (0x7E0, --29: 0x18DA10F1)",
     "The request is hex bytes (22 F1 90), or @FILE: a file holding them (blanks and line breaks\n"
     "allowed). Long answers are wrapped, 32 bytes a line. On a terminal a transfer shows its progress.\n"
     "A negative answer is named (7F 31 11: serviceNotSupported), exit status 3. A request whose\n"
     "sub-function has bit 0x80 (3E 80) asks for no positive answer: silence is success.\n"
     "--fd uses ISO15765_FD_PS; --txdl N (CAN FD only) the length of the frames sent.\n"
     "--verbose (-v) then lists every frame of the exchange with its time, as another port of\n"
     "the bus saw it: --listen PORT, or on the simulated adapter another port of the bench.\n",
     commandUds, FdUse::IsoTp},
    {"isotp-bench", "isotp-bench [SIZE]", "transfers to and from the ECU, with throughput",
     "--count rounds (default 5), after one that is not counted: SIZE bytes (default 4095) sent\n"
     "to the ECU, then its 4095-byte record read back (the answer's size does not follow SIZE).\n"
     "--wire times the simulated bus as the wire would (the built-in bench always does) and gives\n"
     "each figure as a share of the wire's own time; an instant bench bus (sim/benches/duo.json)\n"
     "gives times only. --latency US makes the simulated\n"
     "adapter confirm and deliver frames US microseconds after they left the wire, as a USB\n"
     "adapter does (high-speed about 125, full-speed up to 1000); the figures then also say how\n"
     "close they come to the wire plus the two latencies an exchange cannot hide. --fd, --txdl,\n"
     "--bs and --stmin as for uds.\n",
     commandIsoTpBench, FdUse::IsoTp},
    {"flash", "flash FILE [--address ADDR] [--key-command \"PROG [ARG...]\" | --key-algorithm xor:MASK|add:CONST]",
     "program a file into the ECU (UDS download)",
     "FILE is Intel HEX or Motorola S-record (told by its first character), or a binary placed at\n"
     "--address ADDR, of up to 256 MiB of data. An S-record file needs a count record (S5/S6)\n"
     "after its last data record or a termination record (S7-S9), as srec_cat writes it, else it\n"
     "may be cut short; --accept-unterminated takes it without. A file that is neither format\n"
     "without --address is wrong usage (exit status 2). Each contiguous range of the file is\n"
     "one segment: it is erased, downloaded with its own RequestDownload and checked on its\n"
     "own; gaps between segments are left as the ECU holds them, never filled.\n"
     "The steps, in order, with the name --skip NAME[,NAME...] takes to leave one out:\n"
     "  extended      10 03            extended session (asked 3 times: the ECU may still be resetting)\n"
     "  dtc           85 02            DTC setting off\n"
     "  comm          28 03 01         communication control: no normal messages\n"
     "  programming   10 02            programming session\n"
     "  security      27 LEVEL, 27 LEVEL+1 KEY   --level N (odd, default 0x01)\n"
     "  per segment:\n"
     "  erase         31 01 FF00 44 ADDRESS LENGTH\n"
     "  download      34 00 44 ADDRESS LENGTH; 36 blocks as long as the ECU's answer allows\n"
     "                (its maxNumberOfBlockLength, SID and counter included); 37\n"
     "  check         31 01 0202 CRC-32 of the segment\n"
     "  then:\n"
     "  dependencies  31 01 FF01\n"
     "  reset         11 01\n"
     "The key: --key-command \"PROG [ARG...]\" runs your program with its arguments and the seed\n"
     "in hex as the last one, and reads the key in hex from its standard output. No shell reads\n"
     "the text: it is split at blanks, '...' or \"...\" keeping blanks in a word (a path with\n"
     "blanks that names a file is taken whole): --key-command \"python3 key.py\" works. The\n"
     "program may take --key-timeout S seconds (default 60); meanwhile TesterPresent (3E 80)\n"
     "keeps the session every 2 s, and Ctrl-C ends it and the flash. --key-algorithm xor:MASK or\n"
     "add:CONST (hex) are the simulated ECU's own (a 2- or 4-byte seed, XOR or added modulo its\n"
     "width). A zero seed means the level is unlocked already. No manufacturer's algorithm is built in.\n"
     "Answers: --timeout MS (default 1000) each; response pending (0x78) extends the wait by the\n"
     "P2* the session answer gave. busyRepeatRequest (0x21: the ECU still busy, with an erase a\n"
     "stopped flash began, say) sends the request again every 0.2 s for up to 30 s, said on\n"
     "standard error. A request may take as long to write as the ECU's flow control can ask\n"
     "(127 ms before each frame). A TransferData without an answer is sent twice more with the\n"
     "same counter (the ECU takes a repeated block as a retransmission).\n"
     "--fd: ISO15765_FD_PS, CAN FD frames of --txdl N bytes (default 64 here), data phase\n"
     "--data-rate BPS (default the rate config set FD_CAN_DATA_PHASE_RATE saved for the port,\n"
     "else 2000000).\n"
     "On a terminal a progress bar shows bytes, rate, the share of the wire's own time and the\n"
     "time left; afterwards a summary gives every step's requests and time, the total with the\n"
     "erase and the wire's share without it (its time is the ECU's), and after a stop the blocks\n"
     "that went out and what the ECU holds. A negative answer names the step and the code\n"
     "(0x35 invalidKey), exit status 3. Ctrl-C stops after the request under way (a block's\n"
     "answer is awaited) and resets the ECU (11 01, asked again while it answers 0x21), exit\n"
     "status 130; a second run starts over. Ctrl-C twice ends at once.\n"
     "On the simulated bench of README (QVAPI_SIM_CONFIG=sim/benches/flash.json):\n"
     "  srec_cat app.bin -binary -offset 0x10000 -o app.hex -intel\n"
     "  j2534 --device 0 --fd flash app.hex --key-algorithm xor:5A5A5A5A\n",
     commandFlash, FdUse::IsoTp},
    {"log", "log FILE... [--follow]", "summarise the provider's diagnostic log files",
     "Each file's session: start, duration, process, provider, ports and channels with their\n"
     "protocols, events, errors and each channel's final counters. --follow then prints the\n"
     "newest file's lines as they are written until its session ends (not at all when it has\n"
     "ended already). The provider keeps the newest 8 sessions. Exit status 1 when a file\n"
     "cannot be read or has no session header (a rotated part or not a provider log).\n",
     commandLog, FdUse::Refused, "reads log files; it opens no device"},
    {"demo", "demo", "the guided tour against the simulated adapter", "", commandDemo, FdUse::Refused,
     "runs a fixed tour on classic CAN frames"},
};

}  // namespace

// The result points into the constant table, so it stays valid for the whole run and must not be
// freed. Callers have to test it for null before passing it on, since printCommandHelp takes a
// reference. The match is exact: "flash" is found, while "Flash" and the abbreviation "fla" are
// not.
const Command* findCommand(const std::string& name) {
    // The first match in table order wins, so a second row with the same name could never be
    // reached. Comparing a std::string with the row's C string compares their characters, not
    // their addresses.
    for (const Command& c : kCommands)
        if (name == c.name) return &c;
    // An unknown name, the empty one included, is reported by null alone. Nothing is printed here,
    // which leaves the wording and the exit status to the caller.
    return nullptr;
}

// Prints in three parts: the usage lines, one line per table row, and the options with the names
// and defaults filled in. It goes to standard output, so it can be piped into a pager or searched.
// No provider is loaded and no device opened on the way, so the help also works on a machine
// without an adapter.
void printHelp() {
    // This text is itself the format string, although it takes no arguments: a percent sign added
    // to it would have to be doubled.
    std::printf("usage: j2534 [OPTIONS] COMMAND [ARGUMENTS]\n"
                "       j2534 help COMMAND   (or j2534 COMMAND --help)\n"
                "       j2534 --version\n\ncommands:\n");
    // Built from the table, so a new row appears without a change here. The name is padded to 14
    // characters, which fits "isotp-bench" (11) with three blanks to spare; a name longer than 14
    // would push its summary out of the column.
    for (const Command& c : kCommands) std::printf("  %-14s %s\n", c.name, c.summary);
    // The four %s are filled in order: the library's file name, the default provider path, the
    // protocol names and the parameter names. Moving an option that contains one means moving its
    // argument too. The last two come from the tables in cli/frames.cpp, so a name added there
    // shows up here by itself; the numbers in the text, such as 500000 and 2000000, are typed in
    // and have to be kept in step by hand. The temporary strings behind c_str() live until printf
    // has returned, so no local copies are needed.
    std::printf(
        "\noptions (--NAME VALUE or --NAME=VALUE):\n"
        "  --provider PATH|NAME  the J2534 library to load: a path, a folder holding %s,\n"
        "                    or (Windows) a registered provider's name; default %s\n"
        "  --bridge auto|always|never  reach the provider through the bitness bridge, a host\n"
        "                    process of the provider's bitness: on its own when the library is\n"
        "                    of the other bitness (auto, the default), always, or never\n"
        "  --device NAME     the port to open: an index that \"j2534 ports\" prints, or a channel\n"
        "                    UID (24 hex digits, ':', the port number, e.g.\n"
        "                    51560A1C000123456789ABCD:1), \"J2534-2:\" before it allowed.\n"
        "                    Without it the saved selection is opened (QVJ2534Config --select).\n"
        "  --protocol NAME   default CAN; one of (any letter case) %s\n"
        "  --baud BPS        nominal bit rate (default 500000)\n"
        "  --fd --brs        CAN FD frames, with bit rate switch: CAN_FD_PS unless --protocol names\n"
        "                    another FD protocol (uds, isotp-bench, flash: ISO15765_FD_PS)\n"
        "  --data-rate BPS   CAN FD data phase (default the rate saved for the port by config\n"
        "                    set FD_CAN_DATA_PHASE_RATE, else 2000000)\n"
        "  --verbose, -v     uds: every frame of the exchange with its time\n"
        "  --29              29-bit identifiers\n"
        "  --timeout MS  --every MS  --seconds S  --count N\n"
        "  --bs N --stmin N --txdl N   ISO 15765 block size, STmin, CAN FD frame length (--fd)\n"
        "  --wire            simulated bus on wire time (isotp-bench)\n"
        "  --latency US      simulated adapter confirming US microseconds late (isotp-bench)\n"
        "  --format text|candump  --filter ID[/MASK]  --output FILE  --interface NAME   (dump)\n"
        "  --listen DEVICE   replay: record what another port receives; uds -v: the port to watch\n"
        "  --follow          keep reading the last log file (log)\n"
        "  --address ADDR  --skip STEP[,STEP]  --level N  --key-command PROG\n"
        "  --key-algorithm xor:MASK|add:CONST  --key-timeout S  --accept-unterminated   (flash)\n"
        "\nparameters (config): %s\n"
        "\nexit status: 0 done; 1 a J2534 call, the provider or a file failed; 2 wrong usage;\n"
        "3 the ECU answered negatively (uds, flash); 130 flash interrupted by Ctrl-C\n",
        kCoreFileName, shownPath(defaultProviderPath()).c_str(), protocolNames().c_str(), parameterNames().c_str());
}

// Shows one row in full, where printHelp gives just its name and summary. The general options are
// not repeated; the closing line points to them.
void printCommandHelp(const Command& c) {
    // The row's texts are passed as arguments rather than as the format, so a percent sign in them
    // prints as it stands. For demo, whose detailed text is empty, the output is the usage line,
    // "the guided tour against the simulated adapter." and then the closing line.
    std::printf("usage: j2534 [OPTIONS] %s\n%s.\n%s", c.synopsis, c.summary, c.details);
    // Starts wherever the detailed text ended, which is why that text has to close its own last
    // line.
    std::printf("Options and parameter names: j2534 --help\n");
}

}  // namespace qvj::client
