/*
 * Turns the text of a bench file into a BenchConfig, or into one error message that says where the
 * text went wrong. parseBench first has the JSON library read the text, then parse walks the tree
 * downwards: adapters with their ports, then buses with their nodes, then buses that only ports
 * mention. The helpers throw at the first bad value with a path such as
 * adapters[0].ports[1].number, and parseBench catches it. Left-out optional keys fall back to
 * defaults, and a node starts as a complete default node that its keys then change. The small
 * validators at the end serve callers outside the parser too.
 */
#include "bench_config.h"

#include "bench_bootloader.h"
#include "bench_json.h"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace qvsim {
namespace {

using nlohmann::json;
using namespace bench_json;

// Keys of the bench file.
constexpr const char* kAdapters = "adapters";
constexpr const char* kShared = "shared";
constexpr const char* kBenchName = "name";
constexpr const char* kUid = "uid";
constexpr const char* kModel = "model";
constexpr const char* kSerial = "serial";
constexpr const char* kFirmware = "firmware";
constexpr const char* kVid = "vid";
constexpr const char* kPid = "pid";
constexpr const char* kPorts = "ports";
constexpr const char* kNumber = "number";
constexpr const char* kCapabilities = "capabilities";
constexpr const char* kBus = "bus";
constexpr const char* kReserved = "reserved";
constexpr const char* kLatency = "latency_us";
constexpr const char* kUsbInterval = "usb_interval_us";
constexpr const char* kTransmitBuffer = "tx_buffer";
constexpr const char* kBuses = "buses";
constexpr const char* kName = "name";
constexpr const char* kTiming = "timing";
constexpr const char* kNodes = "nodes";
constexpr const char* kType = "type";
constexpr const char* kAddresses = "addresses";
constexpr const char* kRequest = "request";
constexpr const char* kFunctional = "functional";
constexpr const char* kResponse = "response";
constexpr const char* kExtended = "extended";
constexpr const char* kRpm = "rpm";
constexpr const char* kVin = "vin";
constexpr const char* kDids = "dids";
constexpr const char* kId = "id";
constexpr const char* kData = "data";
constexpr const char* kLength = "length";
constexpr const char* kIsoTp = "isotp";
constexpr const char* kBlockSize = "bs";
constexpr const char* kStMin = "stmin";
constexpr const char* kWait = "wait";
constexpr const char* kTxDl = "txdl";
constexpr const char* kWritable = "writable";
constexpr const char* kBootloader = "bootloader";
constexpr const char* kTimingInstant = "instant";
constexpr const char* kTimingWire = "wire";
constexpr const char* kNodeDiagnostic = "diagnostic";

// The record defaultDids fills from the node's vin text.
constexpr uint16_t kDidVin = 0xF190;
constexpr uint16_t kDidShortRecord = 0x0200;
constexpr std::size_t kShortRecordLength = 200;
// Filled to kMaxDidLength, the longest record the bench file may ask for.
constexpr uint16_t kDidLongRecord = 0x0201;

// What a newcomer meets without a bench file: one bench for every program of
// the user, so a dump in one terminal sees what another sends, on a bus that
// keeps wire time, so no reader meets frames faster than a real bus carries
// them. One port per adapter: the provider gives a whole adapter to one
// program, so ports 0, 1 and 2 of `j2534 ports` serve three programs at once.
constexpr std::string_view kDefaultBench = R"json({
  "shared": true,
  "name": "QVAPI built-in bench",
  "adapters": [
    {"uid": "51560A1C000123456789ABCD", "model": "QUARVIS CAN FD (simulated, A)", "serial": "QS2400012345",
     "firmware": [2, 1, 3, 0], "vid": "0x5156", "pid": "0x0002",
     "ports": [{"number": 1, "capabilities": "0x0006", "bus": "bus0"}]},
    {"uid": "51560A1C000123456789ABCE", "model": "QUARVIS CAN FD (simulated, B)", "serial": "QS2400012346",
     "firmware": [2, 1, 3, 0], "vid": "0x5156", "pid": "0x0002",
     "ports": [{"number": 1, "capabilities": "0x0006", "bus": "bus0"}]},
    {"uid": "51560A1C000123456789ABCF", "model": "QUARVIS CAN FD (simulated, C)", "serial": "QS2400012347",
     "firmware": [2, 1, 3, 0], "vid": "0x5156", "pid": "0x0002",
     "ports": [{"number": 1, "capabilities": "0x0006", "bus": "bus0"}]}
  ],
  "buses": [{"name": "bus0", "timing": "wire", "nodes": [{"type": "diagnostic"}]}]
})json";

// One set of 11-bit identifiers and one of 29-bit identifiers, the last value being the extended
// flag. A node without an "addresses" key answers on both.
std::vector<AddressConfig> defaultAddresses() {
    return {{0x7E0, 0x7DF, 0x7E8, false}, {0x18DA10F1, 0x18DB33F1, 0x18DAF110, true}};
}

// Byte i is i & 0xFF: a record whose every byte tells where it belongs.
std::vector<uint8_t> pattern(std::size_t length) {
    // The value wraps every 256 bytes: a 200-byte record ends in 0xC7, and one of 4092 bytes ends
    // in 0xFB, because 4091 is 15 * 256 + 251.
    std::vector<uint8_t> out(length);
    for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(i & 0xFF);
    return out;
}

// The VIN record is exactly as long as the text given, with no terminator and no padding, so a
// shorter vin makes a shorter record.
std::vector<DidConfig> defaultDids(const std::string& vin) {
    return {{0x0100, {0x12, 0x34}},
            {kDidShortRecord, pattern(kShortRecordLength)},
            {kDidLongRecord, pattern(kMaxDidLength)},
            {kDidVin, std::vector<uint8_t>(vin.begin(), vin.end())}};
}

// Used in three places: as the base parseNode changes, for a bus without a "nodes" key, and for a
// bus that only ports name. The values are given by position, so they must follow the member order
// of NodeConfig.
NodeConfig defaultNode() {
    return NodeConfig{defaultAddresses(), 850, defaultDids("QVSIM0FD2CAN00042"), IsoTpConfig{}, std::nullopt};
}

// A key that is absent keeps the value IsoTpConfig starts with, so an empty object is valid and
// changes nothing.
IsoTpConfig parseIsoTp(const json& j, const std::string& where) {
    if (!j.is_object()) fail(where + ": expected an object");
    IsoTpConfig c;
    if (j.contains(kBlockSize))
        c.blockSize = static_cast<uint8_t>(number(j[kBlockSize], where + ".bs", 0xFF));
    if (j.contains(kStMin)) {
        // Two checks are needed: number refuses anything above 0xFF, which makes the narrowing
        // below lossless, and validStMin refuses the gaps inside that range, such as 0x80.
        const uint64_t stMin = number(j[kStMin], where + ".stmin", 0xFF);
        if (!validStMin(static_cast<uint32_t>(stMin)))
            fail(where + ".stmin: 0x00 to 0x7F or 0xF1 to 0xF9");
        c.stMin = static_cast<uint8_t>(stMin);
    }
    if (j.contains(kWait))
        c.waitFrames = static_cast<uint8_t>(number(j[kWait], where + ".wait", 0xFF));
    if (j.contains(kTxDl)) {
        // The limit of 64 alone would let 10 through; validTxDl accepts only the listed lengths.
        const uint64_t txDl = number(j[kTxDl], where + ".txdl", 64);
        if (!validTxDl(static_cast<uint32_t>(txDl)))
            fail(where + ".txdl: one of 8, 12, 16, 20, 24, 32, 48, 64");
        c.txDl = static_cast<uint8_t>(txDl);
    }
    return c;
}

// Starts from the default node and replaces what the JSON names. The VIN is settled before the
// records, because the default records are built from it, and the listed records come after that
// so they can override the defaults.
NodeConfig parseNode(const json& j, const std::string& where) {
    if (!j.is_object()) fail(where + ": expected an object");
    // The type may be left out; when present it must be "diagnostic".
    if (j.contains(kType) && text(j[kType], where + ".type", 32) != kNodeDiagnostic)
        fail(where + ".type: only \"diagnostic\" nodes exist");
    NodeConfig node = defaultNode();
    if (j.contains(kAddresses)) {
        const json& list = j[kAddresses];
        if (!list.is_array() || list.empty() || list.size() > kMaxAddressesPerNode)
            fail(where + ".addresses: expected 1 to " + std::to_string(kMaxAddressesPerNode) +
                 " entries");
        // Listed addresses replace the default pairs instead of adding to them. A node that should
        // keep the defaults has to list them as well.
        node.addresses.clear();
        for (std::size_t i = 0; i < list.size(); ++i) {
            const std::string at = where + ".addresses[" + std::to_string(i) + "]";
            AddressConfig a;
            // Read first, because it sets the limit for the three identifiers that follow. A
            // request of 0x18DA10F1 without "extended": true is out of range, since the limit is
            // then 0x7FF.
            a.extended = list[i].value(kExtended, false);
            const uint64_t max = a.extended ? 0x1FFFFFFF : 0x7FF;
            a.request =
                static_cast<uint32_t>(number(member(list[i], kRequest, at), at + ".request", max));
            a.response = static_cast<uint32_t>(
                number(member(list[i], kResponse, at), at + ".response", max));
            if (list[i].contains(kFunctional))
                a.functional =
                    static_cast<uint32_t>(number(list[i][kFunctional], at + ".functional", max));
            node.addresses.push_back(a);
        }
    }
    if (j.contains(kRpm)) node.rpm = static_cast<uint16_t>(number(j[kRpm], where + ".rpm", 16383));
    std::string vin = "QVSIM0FD2CAN00042";
    if (j.contains(kVin)) vin = text(j[kVin], where + ".vin", 17);
    // Rebuilt even when no "vin" is given; the result is then the same set defaultNode made. Up to
    // 17 bytes are accepted, and a shorter text is not refused.
    node.dids = defaultDids(vin);
    if (j.contains(kDids)) {
        if (!j[kDids].is_array()) fail(where + ".dids: expected a list");
        for (std::size_t i = 0; i < j[kDids].size(); ++i) {
            const json& d = j[kDids][i];
            const std::string at = where + ".dids[" + std::to_string(i) + "]";
            if (!d.is_object()) fail(at + ": expected an object");
            const auto id = static_cast<uint16_t>(number(member(d, kId, at), at + ".id", 0xFFFF));
            // The two sides are equal when both keys are there or both are missing, and each of
            // those cases is an error.
            if (d.contains(kData) == d.contains(kLength))
                fail(at + ": either \"data\" or \"length\"");
            std::vector<uint8_t> bytes;
            if (d.contains(kData)) {
                // Two digits make a byte, so the text may have up to 8184 digits for the 4092
                // bytes a record can hold. An odd number of digits or a character that is not a
                // hex digit gives no value.
                auto hex = hexBytes(text(d[kData], at + ".data", 2 * kMaxDidLength));
                if (!hex) fail(at + ".data: expected hex bytes");
                bytes = std::move(*hex);
            } else {
                // Only the length is given, so the content is the counting pattern: a length of 4
                // gives 00 01 02 03. A length of 0 gives an empty record, which is accepted as
                // long as it is not writable.
                bytes = pattern(number(d[kLength], at + ".length", kMaxDidLength));
            }
            bool writable = false;
            if (d.contains(kWritable)) {
                if (!d[kWritable].is_boolean()) fail(at + ".writable: expected true or false");
                writable = d[kWritable].get<bool>();
                // Looks for the key in the JSON and not at node.bootloader, which is filled in
                // only after this loop.
                if (writable && !j.contains(kBootloader)) fail(at + ".writable: needs a \"bootloader\"");
                if (writable && bytes.empty()) fail(at + ".writable: needs at least one byte");
            }
            // Each identifier is kept once and the last entry wins. An entry with id 0x0100
            // removes the default 12 34 before its own bytes are added, and an entry with id
            // 0xF190 overrides the record made from "vin".
            std::erase_if(node.dids, [id](const DidConfig& c) { return c.id == id; });
            node.dids.push_back({id, std::move(bytes), writable});
        }
    }
    if (j.contains(kIsoTp)) node.isotp = parseIsoTp(j[kIsoTp], where + ".isotp");
    if (j.contains(kBootloader)) node.bootloader = parseBootloader(j[kBootloader], where + ".bootloader");
    return node;
}

// uid, model, serial, vid, pid and ports must be present; firmware, latency, USB interval and
// transmit buffer keep the defaults of AdapterConfig when absent.
AdapterConfig parseAdapter(const json& j, const std::string& where) {
    if (!j.is_object()) fail(where + ": expected an object");
    AdapterConfig a;
    // The limit of 64 only bounds the text; parseUid is what insists on exactly 24 digits.
    const auto uid = parseUid(text(member(j, kUid, where), where + ".uid", 64));
    if (!uid) fail(where + ".uid: expected 24 hex digits");
    a.uid = *uid;
    a.model = text(member(j, kModel, where), where + ".model", 64);
    a.serial = text(member(j, kSerial, where), where + ".serial", 16);
    if (j.contains(kFirmware)) a.firmware = byteArray<4>(j[kFirmware], where + ".firmware");
    a.vendorId = static_cast<uint16_t>(number(member(j, kVid, where), where + ".vid", 0xFFFF));
    a.productId = static_cast<uint16_t>(number(member(j, kPid, where), where + ".pid", 0xFFFF));
    if (j.contains(kLatency))
        a.latencyUs = static_cast<uint32_t>(number(j[kLatency], where + ".latency_us", kMaxLatencyUs));
    if (j.contains(kUsbInterval))
        a.usbIntervalUs =
            static_cast<uint32_t>(number(j[kUsbInterval], where + ".usb_interval_us", kMaxLatencyUs));
    if (j.contains(kTransmitBuffer)) {
        a.transmitBuffer =
            static_cast<uint32_t>(number(j[kTransmitBuffer], where + ".tx_buffer", kMaxTransmitBuffer));
        // Bus::transmit refuses a frame once the pending count reaches this limit, so with 0 the
        // port could never send.
        if (a.transmitBuffer == 0) fail(where + ".tx_buffer: 1 to " + std::to_string(kMaxTransmitBuffer));
    }
    const json& ports = member(j, kPorts, where);
    // An empty list passes: an adapter may have no ports.
    if (!ports.is_array() || ports.size() > kMaxPortsPerAdapter)
        fail(where + ".ports: expected at most " + std::to_string(kMaxPortsPerAdapter) + " ports");
    // Port numbers must differ within one adapter only. The built-in bench uses number 1 on each
    // of its three adapters.
    std::set<uint16_t> numbers;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const std::string at = where + ".ports[" + std::to_string(i) + "]";
        const json& p = ports[i];
        if (!p.is_object()) fail(at + ": expected an object");
        PortConfig port;
        port.number = static_cast<uint16_t>(number(member(p, kNumber, at), at + ".number", 0xFFFF));
        if (!numbers.insert(port.number).second) fail(at + ".number: used twice");
        port.capabilities = static_cast<uint16_t>(
            number(member(p, kCapabilities, at), at + ".capabilities", 0xFFFF));
        // Ports without a "bus" key all meet on bus0. An explicit empty name is refused below,
        // just as parseBus refuses one for a listed bus.
        port.bus = p.contains(kBus) ? text(p[kBus], at + ".bus", 64) : "bus0";
        if (port.bus.empty()) fail(at + ".bus: empty name");
        if (p.contains(kReserved)) port.reserved = byteArray<4>(p[kReserved], at + ".reserved");
        a.ports.push_back(std::move(port));
    }
    return a;
}

BusConfig parseBus(const json& j, const std::string& where) {
    if (!j.is_object()) fail(where + ": expected an object");
    BusConfig bus;
    bus.name = text(member(j, kName, where), where + ".name", 64);
    if (bus.name.empty()) fail(where + ".name: empty");
    if (j.contains(kTiming)) {
        const auto timing = text(j[kTiming], where + ".timing", 16);
        if (timing != kTimingInstant && timing != kTimingWire)
            fail(where + ".timing: \"instant\" or \"wire\"");
        // Without a "timing" key the bus keeps the default of BusConfig, false, so its frames take
        // no time on the wire.
        bus.wireTimed = timing == kTimingWire;
    }
    // A missing key and an empty list differ: without "nodes" the bus gets the default diagnostic
    // node, while "nodes": [] leaves it with none, so only ports send on it.
    if (j.contains(kNodes)) {
        const json& nodes = j[kNodes];
        if (!nodes.is_array() || nodes.size() > kMaxNodesPerBus)
            fail(where + ".nodes: expected at most " + std::to_string(kMaxNodesPerBus) + " nodes");
        for (std::size_t i = 0; i < nodes.size(); ++i)
            bus.nodes.push_back(parseNode(nodes[i], where + ".nodes[" + std::to_string(i) + "]"));
    } else {
        bus.nodes.push_back(defaultNode());
    }
    return bus;
}

// Checks that need more than one element live here: unique adapter uids, unique bus names, and the
// totals of ports and buses. The adapters are read before the buses because the ports decide which
// buses have to be added.
BenchConfig parse(const json& root) {
    if (!root.is_object()) fail("bench: expected an object");
    BenchConfig bench;
    if (root.contains(kShared)) {
        if (!root[kShared].is_boolean()) fail("shared: expected true or false");
        bench.shared = root[kShared].get<bool>();
    }
    // A label only; it makes otherwise equal texts two benches.
    if (root.contains(kBenchName)) (void)text(root[kBenchName], "name", 64);
    const json& adapters = member(root, kAdapters, "bench");
    if (!adapters.is_array() || adapters.size() > kMaxAdapters)
        fail("adapters: expected at most " + std::to_string(kMaxAdapters) + " adapters");
    std::size_t portCount = 0;
    for (std::size_t i = 0; i < adapters.size(); ++i) {
        bench.adapters.push_back(parseAdapter(adapters[i], "adapters[" + std::to_string(i) + "]"));
        portCount += bench.adapters.back().ports.size();
        // Compares the adapter just added with those before it; k + 1 < size leaves out the new
        // one itself. With a single adapter the loop does not run.
        for (std::size_t k = 0; k + 1 < bench.adapters.size(); ++k)
            if (bench.adapters[k].uid == bench.adapters.back().uid)
                fail("adapters[" + std::to_string(i) + "].uid: used twice");
    }
    // The limits per adapter are not enough: 16 adapters with 16 ports each would make 256 ports,
    // and the bench takes 64.
    if (portCount > kMaxPorts) fail("bench: more than " + std::to_string(kMaxPorts) + " ports");
    if (root.contains(kBuses)) {
        const json& buses = root[kBuses];
        if (!buses.is_array()) fail("buses: expected a list");
        for (std::size_t i = 0; i < buses.size(); ++i) {
            auto bus = parseBus(buses[i], "buses[" + std::to_string(i) + "]");
            // Ports refer to buses by name, so two listed buses with the same name would leave it
            // unclear which one is meant.
            for (const auto& known : bench.buses)
                if (known.name == bus.name) fail("buses[" + std::to_string(i) + "]: listed twice");
            bench.buses.push_back(std::move(bus));
        }
    }
    // A bus only named by ports is instant and has the diagnostic node.
    for (const auto& adapter : bench.adapters)
        for (const auto& port : adapter.ports)
            if (std::none_of(bench.buses.begin(), bench.buses.end(),
                             [&](const BusConfig& b) { return b.name == port.bus; }))
                bench.buses.push_back(BusConfig{port.bus, false, {defaultNode()}});
    // Counted after the buses named only by ports have been added, so listed and implied ones
    // share the limit of 16.
    if (bench.buses.size() > kMaxBuses)
        fail("bench: more than " + std::to_string(kMaxBuses) + " buses");
    return bench;
}

}  // namespace

// The view refers to a string literal, so it stays valid for the whole run of the program.
std::string_view defaultBenchJson() { return kDefaultBench; }

// Two ranges are accepted; 0x80 to 0xF0 and 0xFA upwards are refused. It takes 32 bits so that a
// caller can test a value before narrowing it.
bool validStMin(uint32_t stMin) { return stMin <= 0x7F || (stMin >= 0xF1 && stMin <= 0xF9); }

bool validTxDl(uint32_t txDl) {
    return std::find(kFdDataLengths.begin(), kFdDataLengths.end(), txDl) != kFdDataLengths.end();
}

// Needs exactly 24 hex digits in either case. A "0x" prefix or separators between the bytes make
// it fail, because hexBytes accepts nothing but digits.
std::optional<std::array<uint8_t, 12>> parseUid(std::string_view hex) {
    const auto bytes = hexBytes(hex);
    if (!bytes || bytes->size() != 12) return std::nullopt;
    std::array<uint8_t, 12> uid{};
    std::copy(bytes->begin(), bytes->end(), uid.begin());
    return uid;
}

namespace {

// "line L, column C" of the byte the parser stopped at (counted from 1).
std::string lineAndColumn(std::string_view text, std::size_t byte) {
    const std::size_t end = std::min(byte == 0 ? 0 : byte - 1, text.size());
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// The parser's own reason without its position prefix ("[json.exception.parse_error.101] parse
// error at line 3, column 5: syntax error while parsing object - ...").
std::string parseReason(std::string what) {
    // The position prefix ends at the first colon followed by a space; later ones belong to the
    // reason and stay. A text without one is returned whole.
    const auto colon = what.find(": ");
    return colon == std::string::npos ? what : what.substr(colon + 2);
}

}  // namespace

// On failure bench keeps its former content, because it is assigned only after parse has returned;
// on success error is not touched.
bool parseBench(std::string_view text, BenchConfig& bench, std::string& error) {
    json root;
    try {
        // Syntax errors are caught apart from the rest because only they carry a byte position to
        // turn into a line and column.
        root = json::parse(text.begin(), text.end());
    } catch (const json::parse_error& e) {
        error = "bench: not valid JSON at " + lineAndColumn(text, e.byte) + ": " + parseReason(e.what());
        return false;
    } catch (const json::exception& e) {  // a number no type holds
        error = "bench: not valid JSON: " + parseReason(e.what());
        return false;
    }
    try {
        // The second catch takes any std::exception, so type errors thrown by the JSON library end
        // up in error just like those from fail.
        bench = parse(root);
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

}  // namespace qvsim
