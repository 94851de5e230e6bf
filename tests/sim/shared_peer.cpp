// Another program on a shared bench, started by the shared bench tests in one
// role. It reads the bench from QVAPI_SIM_CONFIG, as any program would, and
// reports on standard output: "ready" once set up, then its findings.
//
//   shared_peer ROLE BENCH STOPFILE [key=value...]
//
// Roles: send, receive, uds, watch, hold, busy, stall, join, memory (see each below).
// Keys: adapter, port (which port), id (frame identifier, hex), count, watch
// (adapter:port,... whose receive queues a sender keeps from filling), pace
// (microseconds a sender waits after each frame), address and length (memory).
// Exit status 0: the role's checks passed; 1: they failed; 2: wrong usage.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qvsim.h"

namespace {

using Clock = std::chrono::steady_clock;

std::map<std::string, std::string> keys;
std::string stopFile;

std::string key(const std::string& name, const std::string& fallback = "") {
    const auto it = keys.find(name);
    return it == keys.end() ? fallback : it->second;
}
uint32_t number(const std::string& name, uint32_t fallback) {
    const auto it = keys.find(name);
    return it == keys.end() ? fallback : static_cast<uint32_t>(std::stoul(it->second, nullptr, 0));
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

bool stopRequested() { return std::ifstream(stopFile).good(); }

void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void setConfig(const char* path) {
#if defined(_WIN32)
    _putenv_s("QVAPI_SIM_CONFIG", path);
#else
    setenv("QVAPI_SIM_CONFIG", path, 1);
#endif
}

std::string lastError() {
    char text[512] = {};
    QVSIM_GetLastError(text, sizeof text);
    return text;
}

QvCanRecord record(uint32_t id, const std::vector<uint8_t>& data) {
    QvCanRecord r{};
    r.header = 2;
    r.length = 72;
    r.identifier = id;
    r.control = static_cast<uint32_t>(data.size());
    std::memcpy(r.data, data.data(), data.size());
    return r;
}

uint32_t seqOf(const QvCanRecord& r) {
    uint32_t s = 0;
    std::memcpy(&s, r.data, sizeof s);
    return s;
}

// Opens adapter:port of the bench, on the bus at 500 kbit/s.
QV_HANDLE openPort() {
    const uint32_t adapter = number("adapter", 0);
    const auto port = static_cast<uint16_t>(number("port", 1));
    QvChannelInfo infos[64];
    int32_t count = 64;
    if (QV_Enumerate(infos, &count) != 0) return nullptr;
    std::vector<std::string> uids;
    for (int32_t i = 0; i < count; ++i) {
        const std::string uid(reinterpret_cast<const char*>(infos[i].deviceUid), 12);
        if (uids.empty() || uids.back() != uid) uids.push_back(uid);
        if (uids.size() != adapter + 1 || infos[i].port != port) continue;
        const QvBitrate timing{500, 2000, 80, 80, {}};
        QV_HANDLE h = nullptr;
        const uint32_t st = QV_OpenEx(&h, &infos[i], 1, 0xFFFF, &timing, nullptr, 0);
        say("open " + std::to_string(st));
        if (st != 0 || QV_SetCanMode(h, 0) != 0) return nullptr;
        return h;
    }
    say("open: no port " + std::to_string(port) + " on adapter " + std::to_string(adapter));
    return nullptr;
}

// The receive queues a sender must not fill: it waits while one is half full.
std::vector<std::pair<int32_t, uint32_t>> watched() {
    std::vector<std::pair<int32_t, uint32_t>> out;
    const std::string list = key("watch");
    for (std::size_t at = 0; at < list.size();) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        const std::string item = list.substr(at, comma - at);
        const std::size_t colon = item.find(':');
        out.emplace_back(std::stoi(item.substr(0, colon)), static_cast<uint32_t>(std::stoul(item.substr(colon + 1))));
        at = comma + 1;
    }
    return out;
}

// Frames numbered 0..count-1 in their first four bytes.
int send() {
    const QV_HANDLE h = openPort();
    if (!h) return 1;
    const uint32_t id = number("id", 0x100);
    const uint32_t count = number("count", 100);
    const auto receivers = watched();
    const uint32_t pace = number("pace", 0);
    say("ready");
    uint32_t confirmed = 0;
    const auto drain = [&] {
        QvCanRecord in{};
        while (QV_Read(h, &in) == 0)
            if (in.header == 0x000A) ++confirmed;
    };
    for (uint32_t seq = 0; seq < count;) {
        bool roomy = true;
        for (const auto& [a, p] : receivers) roomy = roomy && QVSIM_ReceiveQueueLength(a, p) < 2048;
        if (!roomy) {
            drain();
            pause(1);
            continue;
        }
        uint8_t bytes[8] = {};
        std::memcpy(bytes, &seq, 4);
        std::memcpy(bytes + 4, &count, 4);
        const QvCanRecord r = record(id, std::vector<uint8_t>(bytes, bytes + 8));
        const uint32_t st = QV_Write(h, &r, 0, 0);
        if (st == 0) {
            ++seq;
            if (pace) std::this_thread::sleep_for(std::chrono::microseconds(pace));
        } else if (st != QVSIM_ST_BUFFER_FULL) {
            say("write " + std::to_string(st));
            return 1;
        }
        drain();
    }
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (confirmed < count && Clock::now() < deadline) {
        drain();
        pause(1);
    }
    say("sent " + std::to_string(count) + " confirmed " + std::to_string(confirmed));
    return confirmed == count ? 0 : 1;
}

// Counts frames per identifier; every sender's numbers must come in order,
// each once. The digest of one identifier's frames with their time stamps
// lets the test compare what two processes saw.
int receive() {
    const QV_HANDLE h = openPort();
    if (!h) return 1;
    const uint32_t count = number("count", 100);
    say("ready");
    std::map<uint32_t, uint32_t> next;
    std::map<uint32_t, uint64_t> digest;
    uint32_t received = 0, misordered = 0, overflows = 0;
    uint32_t lastTime = 0;
    uint32_t timeBackwards = 0;
    auto lastArrival = Clock::now();
    while (received < count && Clock::now() - lastArrival < std::chrono::seconds(30) && !stopRequested()) {
        QvCanRecord in{};
        const uint32_t st = QV_Read(h, &in);
        if (st == QVSIM_ST_OVERFLOW) ++overflows;
        if (st != 0) {
            pause(0);
            continue;
        }
        lastArrival = Clock::now();
        ++received;
        const uint32_t seq = seqOf(in);
        if (seq != next[in.identifier]) ++misordered;
        next[in.identifier] = seq + 1;
        if (in.timestamp < lastTime) ++timeBackwards;
        lastTime = in.timestamp;
        uint64_t& d = digest[in.identifier];
        d = (d ^ (uint64_t{seq} << 32 | in.timestamp)) * 0x100000001B3ull;
    }
    // Anything more would be a frame delivered twice.
    pause(200);
    QvCanRecord extra{};
    uint32_t surplus = 0;
    while (QV_Read(h, &extra) == 0) ++surplus;
    for (const auto& [id, d] : digest)
        say("id " + std::to_string(id) + " frames " + std::to_string(next[id]) + " digest " + std::to_string(d));
    say("received " + std::to_string(received) + " misordered " + std::to_string(misordered) + " surplus " +
        std::to_string(surplus) + " overflows " + std::to_string(overflows) + " backwards " +
        std::to_string(timeBackwards));
    return received == count && misordered == 0 && surplus == 0 && overflows == 0 && timeBackwards == 0 ? 0 : 1;
}

// Reads the VIN `count` times through ISO-TP on 0x7E0/0x7E8; every answer
// must come exactly once: a first frame, two consecutive frames, nothing more.
int uds() {
    const QV_HANDLE h = openPort();
    if (!h) return 1;
    const uint32_t count = number("count", 10);
    say("ready");
    uint32_t good = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const QvCanRecord request = record(0x7E0, {0x03, 0x22, 0xF1, 0x90, 0, 0, 0, 0});
        if (QV_Write(h, &request, 0, 0) != 0) return 1;
        std::vector<uint8_t> answer;
        std::size_t expected = 0;
        uint32_t frames = 0;
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        // Waits past the answer's end for a duplicate.
        auto quietUntil = Clock::time_point::max();
        while (Clock::now() < std::min(deadline, quietUntil)) {
            QvCanRecord in{};
            if (QV_Read(h, &in) != 0) {
                pause(0);
                continue;
            }
            if (in.header != 0x0002 || in.identifier != 0x7E8) continue;
            ++frames;
            const uint8_t pci = in.data[0] >> 4;
            if (pci == 1) {
                expected = std::size_t{in.data[0] & 0x0Fu} << 8 | in.data[1];
                answer.assign(in.data + 2, in.data + 8);
                const QvCanRecord flowControl = record(0x7E0, {0x30, 0, 0, 0, 0, 0, 0, 0});
                if (QV_Write(h, &flowControl, 0, 0) != 0) return 1;
            } else if (pci == 2) {
                answer.insert(answer.end(), in.data + 1, in.data + 8);
            }
            if (expected > 0 && answer.size() >= expected && quietUntil == Clock::time_point::max())
                quietUntil = Clock::now() + std::chrono::milliseconds(50);
        }
        answer.resize(std::min(answer.size(), expected));
        const bool vin = expected == 20 && answer.size() == 20 && answer[0] == 0x62 &&
                         std::string(answer.begin() + 3, answer.end()) == "QVSIM0FD2CAN00042";
        if (vin && frames == 3) ++good;
        else
            say("answer " + std::to_string(i) + ": " + std::to_string(frames) + " frames, " +
                std::to_string(answer.size()) + " bytes");
    }
    say("answers " + std::to_string(good) + " of " + std::to_string(count));
    return good == count ? 0 : 1;
}

// Counts what passes on the bus until told to stop.
int watch() {
    const QV_HANDLE h = openPort();
    if (!h) return 1;
    say("ready");
    std::map<uint32_t, uint32_t> frames;
    while (!stopRequested()) {
        QvCanRecord in{};
        if (QV_Read(h, &in) == 0)
            ++frames[in.identifier];
        else
            pause(1);
    }
    QvCanRecord in{};
    while (QV_Read(h, &in) == 0) ++frames[in.identifier];
    std::string line = "frames";
    for (const auto& [id, n] : frames) line += " " + std::to_string(id) + "=" + std::to_string(n);
    say(line);
    return 0;
}

// Holds a port open until told to stop, then ends without closing it.
int hold() {
    if (!openPort()) return 1;
    say("ready");
    while (!stopRequested()) pause(5);
    return 0;
}

void QVAPI_CALL sayHolding(void*) { say("holding"); }

// Says "holding" from inside a write that stays there, the bench locked and
// the write half done, until the process is killed (a minute at most).
int stall() {
    const QV_HANDLE h = openPort();
    if (!h) return 1;
    say("ready");
    if (QVSIM_HoldNextStep(60000, &sayHolding, nullptr) != 0) return 1;
    const QvCanRecord r = record(number("id", 0x200), {1, 2, 3, 4});
    say("write " + std::to_string(QV_Write(h, &r, 0, 0)));
    return 0;
}

// Writes and reads without a pause, the bench's lock taken most of the time,
// until it is killed or stopped; says "refused" with the reason once a write
// meets a damaged bench.
int busy() {
    const QV_HANDLE h = openPort();
    if (!h) return 1;
    const uint32_t id = number("id", 0x200);
    const auto receivers = watched();
    bool ready = false;
    bool refused = false;
    for (uint32_t seq = 0; !stopRequested(); ++seq) {
        bool roomy = true;
        for (const auto& [a, p] : receivers) roomy = roomy && QVSIM_ReceiveQueueLength(a, p) < 2048;
        uint8_t bytes[8] = {};
        std::memcpy(bytes, &seq, 4);
        const QvCanRecord r = record(id, std::vector<uint8_t>(bytes, bytes + 8));
        const uint32_t st = roomy ? QV_Write(h, &r, 0, 0) : 1;
        if (st == 0 && !ready) {
            say("ready");
            ready = true;
        }
        // Once, what a damaged bench answers.
        if (st == QVSIM_ST_LIMIT && !refused) {
            say("refused " + std::to_string(st) + " " + lastError());
            refused = true;
        }
        QvCanRecord in{};
        while (QV_Read(h, &in) == 0) {
        }
        uint8_t status[8];
        (void)QV_GetStatus(h, status);
    }
    return 0;
}

// Joins and says how that went; when it worked, does a little traffic.
int join() {
    const uint32_t st = QV_Init();
    say("init " + std::to_string(st) + " " + lastError());
    if (st != 0) return 0;
    const QV_HANDLE h = openPort();
    if (!h) return 0;
    for (uint32_t i = 0; i < 20; ++i) {
        const QvCanRecord r = record(0x7E0, {0x02, 0x3E, 0x00, 0, 0, 0, 0, 0});
        (void)QV_Write(h, &r, 0, 0);
        QvCanRecord in{};
        while (QV_Read(h, &in) == 0) {
        }
    }
    say("traffic done");
    return 0;
}

// Prints what the reprogramming target on bus0 holds: "memory <hex>".
int memory() {
    std::vector<uint8_t> bytes(number("length", 16));
    if (QVSIM_ReadNodeMemory("bus0", 0, number("address", 0), bytes.data(), static_cast<uint32_t>(bytes.size())) != 0)
        return 1;
    std::string hex;
    for (const uint8_t b : bytes) {
        static const char digits[] = "0123456789ABCDEF";
        hex += digits[b >> 4];
        hex += digits[b & 0xF];
    }
    say("memory " + hex);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: shared_peer ROLE BENCH STOPFILE [key=value...]\n");
        return 2;
    }
    const std::string role = argv[1];
    setConfig(argv[2]);
    stopFile = argv[3];
    for (int i = 4; i < argc; ++i) {
        const std::string arg = argv[i];
        const std::size_t eq = arg.find('=');
        if (eq == std::string::npos) return 2;
        keys[arg.substr(0, eq)] = arg.substr(eq + 1);
    }
    if (role == "join") return join();
    const uint32_t st = QV_Init();
    if (st != 0) {
        say("init " + std::to_string(st) + " " + lastError());
        return 1;
    }
    if (role == "send") return send();
    if (role == "receive") return receive();
    if (role == "uds") return uds();
    if (role == "watch") return watch();
    if (role == "hold") return hold();
    if (role == "busy") return busy();
    if (role == "stall") return stall();
    if (role == "memory") return memory();
    return 2;
}
