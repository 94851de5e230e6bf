/*
 * Prints advice on stderr after a failed open, connect or rate setting, and after a run that
 * received nothing. The failure functions search the provider's last error text for fixed phrases
 * and stay silent when none fits, so those phrases must keep matching the provider's wording. On
 * the simulated adapter, in-use failures and the silence hint also query the bench: whether it is
 * shared, and which ports are free, decide the text.
 */
#include "explanations.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "channel_info.h"
#include "ports.h"
#include "sample_points.h"
#include "selection_store.h"
#include "simulated_adapter.h"

namespace qvj::client {
namespace {

// Rates adapters commonly make, for the texts of a refused one.
constexpr const char* kUsualRates = "125000, 250000, 500000 and 1000000";
// Both lists are only printed; no rate is checked against them.
constexpr const char* kUsualDataPhases = "1000000, 2000000, 4000000 and 5000000";

// The provider gives a whole adapter to one program. `unclaimed`: the adapter
// library itself refused the port as in use, so the program that holds it
// did not claim it the way this one does.
void explainAdapterInUse(const Options& o, bool unclaimed) {
    const bool simulated = isSimulatedAdapter(o);
    if (!unclaimed) {
        std::fprintf(stderr, "j2534: another program has this %s open; every program needs an adapter of its own.\n",
                     simulated ? "simulated adapter" : "adapter");
    } else {
        // The preprocessor picks the last argument of this call, because a differing lock folder
        // is named as a possible cause only outside Windows.
        std::fprintf(stderr,
                     "j2534: another program holds this adapter outside this provider's claims (the adapter library "
                     "answered 0x400, in use): %s.\n",
#if defined(_WIN32)
                     "one that drives the adapter without this provider"
#else
                     "one with another lock folder (QVJ2534_LOCK_DIR, else XDG_RUNTIME_DIR: docs/client.md, \"Who shares an "
                     "adapter claim\"), or one that drives the adapter without this provider"
#endif
        );
    }
    // For a real adapter the advice ends here; everything below describes the simulated bench.
    if (!simulated) {
        std::fprintf(stderr, "j2534: choose a port of another adapter with --device (j2534 ports lists them)\n");
        return;
    }
    const std::vector<BenchPort> ports = benchPorts(o);
    if (!onSharedBench(o)) {
        // Each program has a copy of its own: only the provider's claims meet,
        // and which adapters those hold the client cannot see.
        const std::string own = portOpenedBy(o).substr(0, kDeviceKeyLength);
        // Ports of one adapter share the first kDeviceKeyLength characters of their UID, so
        // comparing that prefix tells adapters apart, not ports. If the program's own port is
        // unknown, every port counts as another adapter's.
        const auto other = [&](const BenchPort& p) {
            return own.empty() || p.uid.compare(0, kDeviceKeyLength, own) != 0;
        };
        // An empty port list takes this branch too, since none_of is true for an empty range.
        if (std::none_of(ports.begin(), ports.end(), other))
            std::fprintf(stderr, "j2534: this bench has no other adapter.\n");
        else
            std::fprintf(stderr, "j2534: the bench's other adapters (take one no other program uses):\n");
        for (const BenchPort& p : ports)
            if (other(p)) printPort(p.index, p.info, stderr);
        std::fprintf(stderr, "j2534: this bench (QVAPI_SIM_CONFIG) is each program's own: frames of other programs "
                             "never reach it; unset QVAPI_SIM_CONFIG for the built-in bench all programs share, or "
                             "mark the bench \"shared\": true.\n");
        return;
    }
    // The first free port supplies the example number; the loop then lists every port whose
    // adapter is free, that one's neighbours included.
    if (const BenchPort* first = freePort(ports, "")) {
        std::fprintf(stderr, "j2534: free now (no program has their adapter open; e.g. --device %zu):\n", first->index);
        for (const BenchPort& p : ports)
            if (p.adapterFree) printPort(p.index, p.info, stderr);
    } else if (!ports.empty()) {
        std::fprintf(stderr, "j2534: no port of this bench is free now: programs have every adapter open.\n");
    }
    std::fprintf(stderr, "j2534: all programs share this bench: a frame one sends reaches the others' ports on its "
                         "bus.\n");
}

}  // namespace

// Causes are tested in a fixed order and the first match ends the search: failed QV_Init, adapter
// in use, device named by the user, then no usable saved selection. A text that mentions QV_Init
// stops at the first test even when the simulator gives no reason.
void explainOpenFailure(const Options& o, const J2534Library& lib) {
    const std::string text = lib.lastError();
    if (text.find("QV_Init") != std::string::npos) {
        const std::string reason = simulatorReason(o);
        if (!reason.empty()) std::fprintf(stderr, "j2534: the simulated adapter says: %s\n", reason.c_str());
        return;
    }
    // Status 0x400 is the adapter library's answer, "another J2534 process" the provider's own
    // claim. Both mean in use; the flag only selects the wording, and 0x400 wins if the text holds
    // both.
    const bool unclaimed = text.find("QVAPI status 0x400") != std::string::npos;
    if (unclaimed || text.find("another J2534 process") != std::string::npos) {
        explainAdapterInUse(o, unclaimed);
        return;
    }
    // With a device named by the user the saved selection is not the cause, so this branch returns
    // even when the text does not say "absent".
    if (o.deviceGiven) {
        if (text.find("absent") != std::string::npos)
            std::fprintf(stderr, "j2534: %s is not connected now; j2534 ports lists the ports that are\n",
                         o.device.c_str());
        return;
    }
    if (text.find("Select a device") == std::string::npos && text.find("saved selection") == std::string::npos)
        return;
    std::vector<ChannelInfo> ports;
    // Without ports there is nothing to choose from, so nothing is printed; this also guarantees
    // that ports.front() below exists.
    if (!listPorts(o, ports) || ports.empty()) return;
    std::fprintf(stderr, "j2534: no usable port is saved for applications that open \"the selected device\"; the "
                         "ports are:\n");
    printPorts(ports, stderr);
    const std::string uid = channelUidText(ports.front());
    std::fprintf(stderr,
                 "j2534: choose one for this command with --device 0 (or --device %s),\n"
                 "j2534: or save it for every application with: QVJ2534Config --select %s\n",
                 uid.c_str(), uid.c_str());
}

// The bit timing the adapter refused: when it holds sample points saved for
// this port, they are the likely cause, and the user has to change them.
bool explainConnectFailure(const std::string& portUid, uint32_t baud, const J2534Library& lib) {
    // False leaves the failure open to explainBitRateFailure, which looks for the same phrase.
    if (lib.lastError().find("Apply CAN configuration") == std::string::npos || portUid.empty()) return false;
    DeviceSelection saved;
    // The sample points are blamed only if the saved selection is valid, manual, made for this
    // very port and has them set; one saved for another port says nothing about this refusal.
    if (readSelection(saved) != SelectionRead::Valid || saved.mode != DeviceSelection::Manual ||
        saved.channelUid != portUid || !saved.samplePointsSet)
        return false;
    std::fprintf(stderr,
                 "j2534: the adapter refused the sample points saved for %s: %u %% (arbitration) / %u %% (data "
                 "phase), at %u bit/s;\n"
                 "j2534: change them with: QVJ2534Config --select %s --sample-points default   (or N/D, each "
                 "from %u to %u)\n",
                 portUid.c_str(), saved.nominalSamplePoint, saved.dataSamplePoint, baud, portUid.c_str(),
                 kSamplePointLowest, kSamplePointHighest);
    return true;
}

void explainBitRateFailure(uint32_t baud, uint32_t dataRate, const J2534Library& lib) {
    const std::string text = lib.lastError();
    // Two refusals are told apart: the provider cannot express the rate, or the adapter answered
    // the configuration step with a QVAPI status. If both match, the provider's wording is used.
    const bool unrepresentable = text.find("Invalid nominal bit rate") != std::string::npos ||
                                 text.find("cannot be represented") != std::string::npos;
    const bool refused = text.find("Apply CAN configuration") != std::string::npos &&
                         text.find("QVAPI status") != std::string::npos;
    if (!unrepresentable && !refused) return;
    std::string rates = std::to_string(baud) + " bit/s (--baud)";
    // With baud 500000 and dataRate 2000000 the text becomes "500000 bit/s (--baud) with a data
    // phase of 2000000 bit/s (--data-rate)". A dataRate of 0 drops this part, and the last two %s
    // below print empty strings.
    if (dataRate != 0) rates += " with a data phase of " + std::to_string(dataRate) + " bit/s (--data-rate)";
    std::fprintf(stderr, "j2534: %s %s; the usual rates are %s bit/s%s%s\n",
                 unrepresentable ? "the provider takes whole kbit/s from 1000 to 65535000 bit/s, not"
                                 : "the adapter cannot make a bit rate of",
                 rates.c_str(), kUsualRates, dataRate != 0 ? ", data phases " : "",
                 dataRate != 0 ? kUsualDataPhases : "");
}

void explainDataRateFailure(uint32_t rate, uint32_t baud, const J2534Library& lib) {
    // This match is broader than the one in explainBitRateFailure: any QVAPI status counts, so it
    // suits only a failure known to come from setting the data phase rate.
    if (lib.lastError().find("QVAPI status") == std::string::npos) return;
    std::fprintf(stderr,
                 "j2534: the adapter cannot make a CAN FD data phase of %u bit/s (arbitration %u bit/s): choose "
                 "another with --data-rate (the usual: %s)\n",
                 rate, baud, kUsualDataPhases);
}

void hintWhenSilent(const Options& o, const std::string& portUid, uint32_t received) {
    // One received frame is enough to suppress the hint, and a real adapter gets none.
    if (received != 0 || !isSimulatedAdapter(o)) return;
    if (!onSharedBench(o)) {
        std::fprintf(stderr,
                     "j2534: nothing arrived. On the simulated adapter, frames sent by other programs reach this\n"
                     "j2534: process only on a shared bench (\"shared\": true in the bench file named by\n"
                     "j2534: QVAPI_SIM_CONFIG; docs/benches.md, \"Two programs on one simulated bus\"). Within one run, send on\n"
                     "j2534: one port and record another: j2534 --device 0 replay FILE --listen 1, or see j2534 demo.\n");
        return;
    }
    // A port another program could take now, on this port's bus.
    const std::vector<BenchPort> ports = benchPorts(o);
    // The port may be missing from the list; the bus name then stays empty, and a branch of its
    // own below avoids printing it.
    const auto own = std::find_if(ports.begin(), ports.end(), [&](const BenchPort& p) { return p.uid == portUid; });
    const std::string bus = own == ports.end() ? std::string() : own->bus;
    std::fprintf(stderr, "j2534: nothing arrived. This simulated bench is shared: what another program sends on "
                         "this port's\nj2534: bus arrives here");
    if (const BenchPort* other = freePort(ports, bus)) {
        // The suggested command has to run on the same bench, so a non-empty QVAPI_SIM_CONFIG is
        // put in front of it: with bench.json it starts "QVAPI_SIM_CONFIG=bench.json j2534
        // --device".
        const char* bench = std::getenv("QVAPI_SIM_CONFIG");
        const std::string same = bench && *bench ? "QVAPI_SIM_CONFIG=" + std::string(bench) + " " : "";
        std::fprintf(stderr, ", e.g. from another terminal%s:\nj2534:   %sj2534 --device %s send 123#11223344\n",
                     same.empty() ? "" : " (on the same bench)", same.c_str(), other->uid.c_str());
    } else if (own == ports.end()) {
        std::fprintf(stderr, "; no port of this bench is free now.\n");
    } else if (std::any_of(ports.begin(), ports.end(), [&](const BenchPort& p) {
                   // Other ports of this port's own adapter do not count, because an adapter
                   // belongs to one program as a whole and another program could not send from
                   // them.
                   return p.bus == bus && p.uid.compare(0, kDeviceKeyLength, portUid, 0, kDeviceKeyLength) != 0;
               })) {
        std::fprintf(stderr, "; the other adapters on it are open in other programs now.\n");
    } else {
        std::fprintf(stderr, ", but no other adapter of this bench is on it (%s).\n", bus.c_str());
    }
}

}  // namespace qvj::client
