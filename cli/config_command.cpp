// config get / set: one PassThruIoctl per parameter on a fresh channel.
#include <cstdio>

#include "commands.h"
#include "data_rate.h"
#include "explanations.h"
#include "session.h"

namespace qvj::client {

using namespace j2534;

// Checks every argument before the provider is loaded, so a mistyped name or value late in the
// list leaves the device untouched. Then it opens the session, connects a channel, makes the calls
// in the order given and, after a fully successful set, saves the data phase rate for the port.
int commandConfig(const Options& o) {
    if (o.args.size() < 2 || (o.args[1] != "get" && o.args[1] != "set"))
        return usageError("config needs \"get NAME...\" or \"set NAME=VALUE...\"");
    const bool set = o.args[1] == "set";
    if (o.args.size() < 3) return usageError(std::string("config ") + o.args[1] + " needs at least one parameter");
    std::vector<SCONFIG> params;
    for (size_t i = 2; i < o.args.size(); ++i) {
        const std::string& a = o.args[i];
        const size_t eq = a.find('=');
        if (set && eq == std::string::npos)
            return usageError("config set " + a + ": expected NAME=VALUE, e.g. " + a + "=1");
        if (!set && eq != std::string::npos)
            return usageError("config get " + a + ": expected a parameter name without a value");
        const std::string name = set ? a.substr(0, eq) : a;
        const auto id = parameterId(name);
        if (!id) return usageError("unknown parameter \"" + name + "\"; expected one of: " + parameterNames() +
                                   " (or a number)");
        // For get the 0 is only a placeholder, which the provider overwrites with the current
        // value.
        std::optional<uint32_t> value = set ? number(a.substr(eq + 1)) : std::optional<uint32_t>(0);
        if (!value)
            return usageError("config set " + a + ": the value of " + name +
                              " must be a whole number (decimal or 0x hex) up to 0xFFFFFFFF");
        params.push_back({*id, *value});
    }
    J2534Library lib;
    if (!loadProvider(o, lib)) return 1;
    Session s(lib);
    // The channel as j2534's other commands set it up (the data phase among it),
    // so what "get" prints is what they run with.
    if (!s.open(o) || !s.connect(o.protocol, flagsFor(o), o.baud) || !s.preparePins()) return 1;
    constexpr uint32_t kDataPhaseRate = 0x805C;
    // One parameter per call, so a refusal names the parameter; a refused
    // one does not keep the others from being read or set.
    for (SCONFIG& p : params) {
        // The list points at the element of `params` itself, so GET_CONFIG's answer lands in
        // p.Value. The loop therefore has to go by reference; with a copy, the answer would be
        // lost to the vector.
        SCONFIG_LIST list{1, &p};
        const std::string call = std::string("PassThruIoctl(") + (set ? "SET_CONFIG " : "GET_CONFIG ") +
                                 parameterName(p.Parameter) + ")";
        if (s.check(call.c_str(), lib.PassThruIoctl(s.channel_, set ? SET_CONFIG : GET_CONFIG, &list, nullptr))) {
            // After a get this is the value the provider wrote; after a set it is the value that
            // was sent, not one read back.
            std::printf("%-26s %u (0x%X)\n", parameterName(p.Parameter), p.Value, p.Value);
        } else if (set && p.Parameter == kDataPhaseRate) {
            explainDataRateFailure(p.Value, o.baud, lib);
        }
    }
    // A get ends here. A set with any recorded failure ends here too, so an accepted data phase
    // rate is not saved when another parameter in the same command was refused.
    if (!set || s.failed_) return s.result();
    bool others = false;
    for (const SCONFIG& p : params) {
        if (p.Parameter != kDataPhaseRate) {
            // Without a port identifier there is nothing to save the rate under, and the test
            // stops before trying. Either way the command exits with 1, although the channel
            // itself accepted the rate, and the note about the other parameters is not printed.
            others = true;
        } else if (s.portUid().empty() || !saveDataPhaseRate(s.portUid(), p.Value)) {
            std::fprintf(stderr, "j2534: cannot save the data phase rate for %s; give --data-rate %u to each command\n",
                         s.portUid().empty() ? "this port (open it by --device)" : s.portUid().c_str(), p.Value);
            return 1;
        } else {
            std::printf("(saved for %s: j2534's commands on this port use %u bit/s in the data phase; --data-rate "
                        "overrides it)\n", s.portUid().c_str(), p.Value);
        }
    }
    if (others)
        std::printf("(the other parameters are set on this run's %s channel only; they end when j2534 does)\n",
                    protocolName(o.protocol));
    return s.result();
}

}  // namespace qvj::client
