// One bench for several programs: this test process and peers (shared_peer)
// on a bench marked shared, each with ports of its own. Frames cross between
// processes, the ECU answers once, a port is held by one process at a time,
// a killed process leaves the others going, and a segment that is damaged or
// of another version is refused with a reason.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "peer_process.h"
#include "platform.h"
#include "shared_segment_view.h"
#include "sim_fixture.h"
#include "state.h"
#include "test_env.h"

namespace qvsim_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kNoSuchDevice = 0x1C00;

// Three adapters of two ports each on one bus with the ECU; `timing` is
// "instant" or "wire". The name makes the text, and so the bench, this test's own.
std::string sharedBench(const std::string& name, const std::string& timing = "instant") {
    std::string adapters;
    for (int a = 1; a <= 3; ++a) {
        if (a > 1) adapters += ",";
        adapters += R"({"uid": "51560A1C00000000000000)" + std::to_string(10 + a) +
                    R"(", "model": "m", "serial": "s", "vid": 1, "pid": 2,
                      "ports": [{"number": 1, "capabilities": "0x0006"}, {"number": 2, "capabilities": "0x0006"}]})";
    }
    return R"({"shared": true, "name": ")" + name + R"(", "adapters": [)" + adapters +
           R"(], "buses": [{"name": "bus0", "timing": ")" + timing + R"(", "nodes": [{"type": "diagnostic"}]}]})";
}

std::string field(const std::string& text, const std::string& after) {
    const std::size_t at = text.find(after);
    if (at == std::string::npos) return {};
    const std::size_t start = at + after.size();
    return text.substr(start, text.find_first_of(" \r\n", start) - start);
}

uint32_t seqOf(const QvCanRecord& r) {
    uint32_t s = 0;
    std::memcpy(&s, r.data, sizeof s);
    return s;
}

QvCanRecord numbered(uint32_t id, uint32_t seq) {
    std::vector<uint8_t> bytes(8);
    std::memcpy(bytes.data(), &seq, 4);
    return txRecord(id, 8, bytes);
}

// The same digest the peer computes over one identifier's frames.
uint64_t digestStep(uint64_t d, uint32_t seq, uint32_t timestamp) {
    return (d ^ (uint64_t{seq} << 32 | timestamp)) * 0x100000001B3ull;
}

class SharedBenchTest : public SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        folder_ = qvj::test::freshFolder("shared");
        stop_ = (folder_ / "stop").string();
        static std::atomic<int> serial{0};
        name_ = "test-" + std::to_string(qvj::platform::processId()) + "-" + std::to_string(serial++) + "-" +
                std::to_string(Clock::now().time_since_epoch().count());
    }
    void TearDown() override {
        stopPeers();
        peers_.clear();
        SimTest::TearDown();
    }

    // Writes the bench file and puts this process on it, as a program with
    // QVAPI_SIM_CONFIG pointing there would be.
    void useBench(const std::string& text) {
        benchFile_ = (folder_ / "bench.json").string();
        benchText_ = text;
        std::ofstream(benchFile_, std::ios::binary) << text;
        setConfigVariable(benchFile_);
        ASSERT_EQ(QVSIM_Reset(), 0) << lastError();
        ASSERT_EQ(QV_Init(), 0u) << lastError();
    }
    void leaveBench() {
        setConfigVariable("");
        ASSERT_EQ(QVSIM_Reset(), 0);
    }

    PeerProcess& peer(const std::string& role, const std::vector<std::string>& keys = {}) {
        std::vector<std::string> args{role, benchFile_, stop_};
        args.insert(args.end(), keys.begin(), keys.end());
        peers_.push_back(std::make_unique<PeerProcess>());
        EXPECT_TRUE(peers_.back()->start("shared_peer", args)) << role;
        return *peers_.back();
    }
    // Tells every peer to finish and waits for them.
    void stopPeers() {
        std::ofstream(stop_) << "stop";
        for (auto& p : peers_) (void)p->wait(60s);
        std::filesystem::remove(stop_);
    }

    static std::string lastError() {
        char text[512] = {};
        QVSIM_GetLastError(text, sizeof text);
        return text;
    }
    static std::string benchName() {
        char text[512] = {};
        QVSIM_GetBenchName(text, sizeof text);
        return text;
    }

    // Opens adapter:port, waiting up to `limit` for a process that held it to
    // be noticed gone; the status of the last try.
    static uint32_t openWithin(std::size_t adapter, uint16_t port, std::chrono::milliseconds limit, QV_HANDLE& h) {
        const QvBitrate t = bitrate();
        QvChannelInfo infos[16];
        int32_t count = 16;
        if (QV_Enumerate(infos, &count) != 0) return 0xFFFFFFFF;
        const QvChannelInfo& info = infos[adapter * 2 + (port - 1u)];
        const auto deadline = Clock::now() + limit;
        for (;;) {
            const uint32_t st = QV_OpenEx(&h, &info, 1, 0xFFFF, &t, nullptr, 0);
            if (st != QVSIM_ST_IN_USE || Clock::now() > deadline) return st;
            std::this_thread::sleep_for(5ms);
        }
    }

    // A VIN read through the ECU from this process. The ECU waits a second for
    // the flow control after its first frame (N_Bs); a process starved on a
    // loaded machine, reading a port another process keeps full, can see the
    // first frame later than that, and asks again, as a tester would. What
    // came back is told when no attempt got the VIN.
    ::testing::AssertionResult vinReadable(QV_HANDLE h) {
        std::ostringstream attempts;
        const auto deadline = Clock::now() + 30s;
        for (int attempt = 1; Clock::now() < deadline; ++attempt) {
            const Answer answer = vinAnswered(h, attempts);
            if (answer == Answer::Right) return ::testing::AssertionSuccess();
            if (answer == Answer::Wrong) return ::testing::AssertionFailure() << "a wrong VIN:" << attempts.str();
            attempts << " (attempt " << attempt << ")";
        }
        return ::testing::AssertionFailure() << "no VIN in 30 s:" << attempts.str();
    }

    enum class Answer { Right, Wrong, Incomplete };

    Answer vinAnswered(QV_HANDLE h, std::ostringstream& seen) {
        (void)readAll(h);
        const uint32_t sent = write(h, txRecord(0x7E0, 8, {0x03, 0x22, 0xF1, 0x90, 0, 0, 0, 0}));
        if (sent != 0) {
            seen << " the request's write answered " << sent;
            return Answer::Incomplete;
        }
        std::vector<uint8_t> answer;
        size_t others = 0;
        const auto start = Clock::now();
        const auto deadline = start + 5s;
        seen << " ECU frames (ISO-TP frame type at ms):";
        while (answer.size() < 20 && Clock::now() < deadline) {
            for (const auto& r : readAll(h)) {
                if (r.header != kReceived || r.identifier != 0x7E8) {
                    ++others;
                    continue;
                }
                seen << " " << (r.data[0] >> 4) << "@"
                     << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
                if (r.data[0] >> 4 == 1) {
                    answer.assign(r.data + 2, r.data + 8);
                    const uint32_t fc = write(h, txRecord(0x7E0, 8, {0x30, 0, 0, 0, 0, 0, 0, 0}));
                    if (fc != 0) seen << " (flow control answered " << fc << ")";
                } else if (r.data[0] >> 4 == 2) {
                    answer.insert(answer.end(), r.data + 1, r.data + 8);
                }
            }
            std::this_thread::sleep_for(1ms);
        }
        seen << ", " << answer.size() << " bytes, " << others << " other frames";
        if (answer.size() < 20) return Answer::Incomplete;
        return std::string(answer.begin() + 3, answer.begin() + 20) == "QVSIM0FD2CAN00042" ? Answer::Right
                                                                                            : Answer::Wrong;
    }

    std::filesystem::path folder_;
    std::string stop_;
    std::string name_;
    std::string benchFile_;
    std::string benchText_;
    std::vector<std::unique_ptr<PeerProcess>> peers_;
};

TEST_F(SharedBenchTest, FramesCrossBetweenProcessesBothWaysWithTheSameTimeStamps) {
    useBench(sharedBench(name_));
    EXPECT_NE(benchName(), "");
    const QV_HANDLE mine = open(1, true, bitrate(), 0);
    PeerProcess& receiver = peer("receive", {"adapter=1", "port=1", "count=50"});
    ASSERT_TRUE(receiver.waitFor("ready")) << receiver.output();
    uint64_t digest = 0;
    for (uint32_t i = 0; i < 50; ++i) {
        ASSERT_EQ(write(mine, numbered(0x123, i)), 0u);
        const auto records = readAll(mine);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].header, kConfirmation);
        digest = digestStep(digest, i, records[0].timestamp);
    }
    ASSERT_EQ(receiver.wait(), 0) << receiver.output();
    // The receiver saw each frame once, in order, stamped as this process's confirmations.
    EXPECT_EQ(field(receiver.output(), "id 291 frames 50 digest "), std::to_string(digest)) << receiver.output();

    PeerProcess& sender = peer("send", {"adapter=1", "port=2", "id=0x321", "count=50"});
    std::vector<QvCanRecord> got;
    const auto deadline = Clock::now() + 60s;
    while (got.size() < 50 && Clock::now() < deadline) {
        for (const auto& r : readAll(mine)) got.push_back(r);
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(sender.wait(), 0) << sender.output();
    ASSERT_EQ(got.size(), 50u);
    for (uint32_t i = 0; i < 50; ++i) {
        EXPECT_EQ(got[i].identifier, 0x321u);
        EXPECT_EQ(seqOf(got[i]), i);
        // What the other process's port put on the wire, as the bench logged it.
        QvCanRecord sent{};
        ASSERT_EQ(QVSIM_GetTransmitted(1, 2, i, &sent), 0);
        EXPECT_EQ(got[i].timestamp, sent.timestamp) << i;
    }
}

// Two senders, two receivers in four processes: 10,000 frames, each received
// once by each receiver, in order, with one time stamp wherever it is seen.
TEST_F(SharedBenchTest, TenThousandFramesOfThreeProcessesArriveOnceAndInOrder) {
    useBench(sharedBench(name_));
    const QV_HANDLE mine = open(2, true, bitrate(), 2);
    PeerProcess& receiver = peer("receive", {"adapter=2", "port=1", "count=10000"});
    ASSERT_TRUE(receiver.waitFor("ready")) << receiver.output();
    PeerProcess& a = peer("send", {"adapter=0", "port=1", "id=0x101", "count=5000", "watch=2:1,2:2"});
    PeerProcess& b = peer("send", {"adapter=1", "port=1", "id=0x102", "count=5000", "watch=2:1,2:2"});
    std::map<uint32_t, uint32_t> next;
    std::map<uint32_t, uint64_t> digest;
    uint32_t received = 0, misordered = 0;
    const auto deadline = Clock::now() + 100s;
    while (received < 10000 && Clock::now() < deadline) {
        const auto records = readAll(mine);
        for (const auto& r : records) {
            const uint32_t seq = seqOf(r);
            misordered += seq != next[r.identifier] ? 1 : 0;
            next[r.identifier] = seq + 1;
            digest[r.identifier] = digestStep(digest[r.identifier], seq, r.timestamp);
            ++received;
        }
        if (records.empty()) std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(a.wait(), 0) << a.output();
    EXPECT_EQ(b.wait(), 0) << b.output();
    ASSERT_EQ(receiver.wait(), 0) << receiver.output();
    EXPECT_EQ(received, 10000u);
    EXPECT_EQ(misordered, 0u);
    EXPECT_TRUE(readAll(mine).empty()) << "nothing twice";
    for (const uint32_t id : {0x101u, 0x102u})
        EXPECT_EQ(field(receiver.output(), "id " + std::to_string(id) + " frames 5000 digest "),
                  std::to_string(digest[id]))
            << receiver.output();
}

// The ECU's timers run in whichever process calls in; it answers each request
// once all the same.
TEST_F(SharedBenchTest, EcuAnswersEachRequestOnceWhileSeveralProcessesDriveTheBus) {
    useBench(sharedBench(name_));
    const QV_HANDLE mine = open(1, true, bitrate(), 2);
    PeerProcess& watcher = peer("watch", {"adapter=1", "port=1"});
    ASSERT_TRUE(watcher.waitFor("ready")) << watcher.output();
    PeerProcess& client = peer("uds", {"adapter=0", "port=1", "count=20"});
    std::size_t answers = 0, requests = 0;
    while (client.running()) {
        for (const auto& r : readAll(mine)) {
            answers += r.identifier == 0x7E8 ? 1 : 0;
            requests += r.identifier == 0x7E0 ? 1 : 0;
        }
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(client.wait(), 0) << client.output();
    for (const auto& r : readAll(mine)) {
        answers += r.identifier == 0x7E8 ? 1 : 0;
        requests += r.identifier == 0x7E0 ? 1 : 0;
    }
    stopPeers();
    // Twenty answers of a first and two consecutive frames; each request with its flow control.
    EXPECT_EQ(answers, 60u);
    EXPECT_EQ(requests, 40u);
    EXPECT_NE(watcher.output().find("frames 2016=40 2024=60"), std::string::npos) << watcher.output();
}

TEST_F(SharedBenchTest, PortHeldByAnotherProcessIsRefusedUntilThatProcessEnds) {
    useBench(sharedBench(name_));
    PeerProcess& holder = peer("hold", {"adapter=0", "port=1"});
    ASSERT_TRUE(holder.waitFor("ready")) << holder.output();
    QV_HANDLE h = nullptr;
    EXPECT_EQ(openWithin(0, 1, 0ms, h), QVSIM_ST_IN_USE);
    int32_t isOpen = 0;
    ASSERT_EQ(QVSIM_GetPortState(0, 1, nullptr, nullptr, nullptr, &isOpen), 0);
    EXPECT_EQ(isOpen, 1) << "the other process's port, as the bench shows it";
    // The holder ends without closing; its port is free once it has gone.
    stopPeers();
    ASSERT_EQ(openWithin(0, 1, 1s, h), 0u);
    EXPECT_TRUE(vinReadable((QV_SetCanMode(h, 0), h)));
}

// Each role killed at a random moment, twenty times, and every sixth victim
// while it holds the bench's lock in the middle of a write: the process that
// runs traffic all along loses nothing and gets nothing twice, the ECU keeps
// answering, the step left half done is undone, and the killed process's port
// opens again within a second.
TEST_F(SharedBenchTest, ProcessesKilledAtRandomMomentsLeaveTheOthersGoing) {
    useBench(sharedBench(name_));
    const QV_HANDLE mine = open(2, true, bitrate(), 0);
    // Paced, and kept from filling the two ports that read it.
    PeerProcess& survivor =
        peer("send", {"adapter=2", "port=2", "id=0x555", "count=1000000", "watch=0:2,1:1", "pace=100"});
    ASSERT_TRUE(survivor.waitFor("ready")) << survivor.output();
    std::atomic<bool> done{false};
    std::atomic<uint32_t> received{0}, misordered{0}, lost{0};
    // This process's reader: every frame of the survivor once, in order.
    std::thread reader([&] {
        uint32_t next = 0;
        while (!done) {
            QvCanRecord r{};
            const uint32_t st = QV_Read(mine, &r);
            if (st == 0 && r.identifier == 0x555) {
                misordered += seqOf(r) != next ? 1 : 0;
                next = seqOf(r) + 1;
                ++received;
            } else if (st == QVSIM_ST_OVERFLOW) {
                ++lost;
            } else if (st != 0) {
                std::this_thread::sleep_for(200us);
            }
        }
    });
    const unsigned seed = static_cast<unsigned>(Clock::now().time_since_epoch().count());
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const char* roles[] = {"busy", "receive", "uds", "busy", "hold", "stall"};
    for (int round = 0; round < 20; ++round) {
        const std::string role = roles[round % std::size(roles)];
        SCOPED_TRACE("round " + std::to_string(round) + " " + role);
        const uint64_t repairs = QVSIM_RepairCount();
        PeerProcess& victim = peer(role, {"adapter=1", "port=1", "count=1000000", "id=0x666", "watch=0:2"});
        ASSERT_TRUE(victim.waitFor("ready")) << victim.output();
        if (role == "stall") {
            ASSERT_TRUE(victim.waitFor("holding")) << victim.output();
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 200'000));
        }
        victim.kill();
        (void)victim.wait(10s);
        const uint32_t before = received;
        QV_HANDLE h = nullptr;
        const auto killed = Clock::now();
        ASSERT_EQ(openWithin(1, 1, 1s, h), 0u) << "the killed process's port";
        EXPECT_LT(Clock::now() - killed, 1500ms);
        if (role == "stall") {
            EXPECT_GT(QVSIM_RepairCount(), repairs) << "its half-done write undone";
        }
        ASSERT_EQ(QV_SetCanMode(h, 0), 0u);
        EXPECT_TRUE(vinReadable(h));
        EXPECT_EQ(QV_Close(h), 0u);
        const auto deadline = Clock::now() + 10s;
        while (received == before && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
        EXPECT_GT(received.load(), before) << "the survivor's frames keep coming";
    }
    done = true;
    reader.join();
    EXPECT_EQ(misordered.load(), 0u);
    EXPECT_EQ(lost.load(), 0u);
    survivor.kill();
}

// What a process meets when it joins a segment that is not the bench it
// reads: refused by QV_Init with 0x1C00, and QVSIM_GetLastError says why.
TEST_F(SharedBenchTest, DamagedOrForeignSegmentIsRefusedWithTheReason) {
    useBench(sharedBench(name_));
    SharedSegmentView view(benchName(), benchText_);
    ASSERT_TRUE(view.mapped()) << benchName();
    struct Case {
        const char* name;
        std::size_t offset;  // in the bench header
        uint32_t value;
        std::string reason;
    };
    const Case cases[] = {
        {"Signature", 0, 0x21212121, "not a bench of this simulator"},
        {"LayoutVersion", 8, 99,
         "layout version 99, this library lays out version " + std::to_string(qvsim::kLayoutVersion)},
        {"Size", 16, 4096, "header of"},
        {"BenchText", 24, 0x12345678, "made from another bench text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t saved = view.read32(c.offset);
        view.write32(c.offset, c.value);
        PeerProcess& joiner = peer("join", {"adapter=1", "port=1"});
        EXPECT_EQ(joiner.wait(), 0) << joiner.output();
        EXPECT_EQ(field(joiner.output(), "init "), std::to_string(kNoSuchDevice)) << joiner.output();
        EXPECT_NE(joiner.output().find(c.reason), std::string::npos) << joiner.output();
        EXPECT_NE(joiner.output().find(benchName()), std::string::npos) << joiner.output();
        view.write32(c.offset, saved);
    }
    // A list whose links lead nowhere.
    const std::size_t head = view.receiveListOfFirstPort();
    const uint32_t saved = view.read32(head);
    view.write32(head, 5000);
    PeerProcess& joiner = peer("join", {"adapter=1", "port=1"});
    EXPECT_EQ(joiner.wait(), 0) << joiner.output();
    EXPECT_NE(joiner.output().find("damaged: port 0: receive list"), std::string::npos) << joiner.output();
    view.write32(head, saved);
    PeerProcess& again = peer("join", {"adapter=1", "port=1"});
    EXPECT_EQ(again.wait(), 0);
    EXPECT_NE(again.output().find("traffic done"), std::string::npos) << again.output();
}

// Eight stray bytes over frames waiting to be read: every read hands out a
// frame exactly as it arrived or answers 0x2000 naming the damage; none is
// changed, none is hidden behind "nothing to read".
TEST_F(SharedBenchTest, StrayBytesOverWaitingFramesReadAsDamage) {
    useBench(sharedBench(name_));
    SharedSegmentView view(benchName(), benchText_);
    ASSERT_TRUE(view.mapped());
    const QV_HANDLE rx = open(1, true, bitrate(), 0);  // the first port: its entries are the view's
    const QV_HANDLE tx = open(2, true, bitrate(), 0);
    constexpr uint32_t kWaiting = 40;
    for (uint32_t i = 0; i < kWaiting; ++i) ASSERT_EQ(write(tx, numbered(0x123, i)), 0u);
    while (QVSIM_ReceiveQueueLength(0, 1) < kWaiting) std::this_thread::sleep_for(1ms);
    const std::vector<uint8_t> pristine = view.copy();
    constexpr std::size_t kEntry = sizeof(qvsim::ReceiveEntry);
    const std::size_t entries = view.receiveEntriesOfFirstPort();
    // What each read must hand out: the records as they wait, the first in entry 0 and on.
    std::vector<QvCanRecord> waiting(kWaiting);
    for (uint32_t i = 0; i < kWaiting; ++i)
        std::memcpy(&waiting[i], pristine.data() + entries + i * kEntry, sizeof(QvCanRecord));

    int damaged = 0;
    // Writes eight bytes at `offset`, reads everything, puts the segment back.
    const auto strike = [&](std::size_t offset, uint64_t value) {
        view.write32(offset, static_cast<uint32_t>(value));
        view.write32(offset + 4, static_cast<uint32_t>(value >> 32));
        uint32_t read = 0, st = 0;
        for (QvCanRecord r{}; (st = QV_Read(rx, &r)) == 0; r = QvCanRecord{}) {
            ASSERT_LT(read, kWaiting) << "a frame twice";
            EXPECT_EQ(std::memcmp(&r, &waiting[read], sizeof r), 0) << "frame " << read << " changed silently";
            ++read;
        }
        if (st == QVSIM_ST_LIMIT) {
            EXPECT_NE(lastError().find(benchName() + ": damaged bench: receive "), std::string::npos) << lastError();
            ++damaged;
        } else {
            EXPECT_EQ(st, QVSIM_ST_NOTHING_TO_READ);
            EXPECT_EQ(read, kWaiting) << "frames hidden: " << QVSIM_ReceiveQueueLength(0, 1) << " still queued";
        }
        view.restore(pristine);
    };
    struct Case {
        const char* name;
        std::size_t offset;
        uint64_t value;
    };
    const std::size_t list = view.receiveListOfFirstPort();
    const std::size_t due = offsetof(qvsim::ReceiveEntry, dueNs), links = offsetof(qvsim::ReceiveEntry, prev);
    const Case cases[] = {
        {"HeaderAndLengthOfTheFirst", entries, 0x0102030405060708ull},
        {"IdentifierOfTheFirst", entries + 8, 0x456},
        {"DataOfAMiddleOne", entries + 20 * kEntry + 16, 0xFFFFFFFFFFFFFFFFull},
        {"DueTimeOfTheFirstFarAhead", entries + due, 0x7FFFFFFFFFFFFFFFull},
        {"DueTimeOfAMiddleOneZero", entries + 20 * kEntry + due, 0},
        {"LinksOfAMiddleOneToEntryZero", entries + 20 * kEntry + links, 0},
        {"LastEightBytesOfTheLast", entries + kWaiting * kEntry - 8, 0},
        {"AcrossTwoEntries", entries + 10 * kEntry - 4, 0x1111111122222222ull},
        {"ListHeadAndTailMovedOn", list, uint64_t{kWaiting - 1} << 32 | 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        strike(c.offset, c.value);
    }
    // And at random over the waiting entries and their list, as a stray pointer would.
    const unsigned seed = static_cast<unsigned>(Clock::now().time_since_epoch().count());
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 random(seed);
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::size_t offset = round % 10 == 0 ? list + random() % (sizeof(qvsim::ReceiveList) - 4)
                                                   : entries + random() % (kWaiting * kEntry - 8);
        strike(offset, random());
    }
    RecordProperty("damage_reported", damaged);
}

#if !defined(_WIN32)
// A segment under the bench's name that others could read, or that another
// user owns, is never joined.
TEST_F(SharedBenchTest, SegmentOthersCouldReadOrAnotherUserOwnsIsRefused) {
    useBench(sharedBench(name_));
    const std::string name = benchName();
    const std::string object = name.substr(std::string("/dev/shm").size());
    leaveBench();
    ASSERT_FALSE(SharedSegmentView::exists(name));
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;  // 0: this user's
        std::string reason;
    };
    std::vector<Case> cases{{"ReadableByOthers", 0644, 0, name + " has mode 0644, not 0600"}};
    if (geteuid() == 0) cases.push_back({"AnotherUsers", 0600, 4321, name + " belongs to uid 4321"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fchmod(fd, c.mode), 0);
        if (c.owner != 0) {
            ASSERT_EQ(fchown(fd, c.owner, static_cast<gid_t>(-1)), 0);
        }
        close(fd);
        setConfigVariable(benchFile_);
        EXPECT_NE(QVSIM_Reset(), 0);
        EXPECT_EQ(QV_Init(), kNoSuchDevice);
        EXPECT_NE(lastError().find(c.reason), std::string::npos) << lastError();
        EXPECT_EQ(shm_unlink(object.c_str()), 0);
    }
}
#endif

#if !defined(_WIN32)
// Damage under processes busy on the bench: its lock overwritten, the segment
// cut short. None is killed (SIGSEGV, SIGBUS): each goes on with its calls
// refused and QVSIM_GetLastError saying why, and one that joins then is
// refused with the reason.
TEST_F(SharedBenchTest, OverwrittenLockOrCutSegmentIsRefusedWithoutKillingAnyone) {
    struct Case {
        const char* name;
        std::size_t lockOffset;  // 24 bytes written there, in the lock's area
        uint8_t pattern;
        off_t cutTo;  // -1: not cut
        const char* busyReason;
        const char* joinReason;
    };
    const Case cases[] = {
        {"LockAtItsStart", 0, 0xA5, -1, "its lock was overwritten", "its lock was overwritten"},
        {"LockAtItsOwner", 8, 0xFF, -1, "its lock was overwritten", "its lock was overwritten"},
        {"CutToNothing", 0, 0, 0, "cut short", "is 0 bytes, too short for a bench"},
        {"CutToOnePage", 0, 0, 4096, "cut short", "bytes, this bench needs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        useBench(sharedBench(name_ + "-" + c.name));
        const std::string name = benchName();
        const std::string object = name.substr(std::string("/dev/shm").size());
        PeerProcess& first = peer("busy", {"adapter=0", "port=1", "id=0x301"});
        PeerProcess& second = peer("busy", {"adapter=1", "port=1", "id=0x302"});
        ASSERT_TRUE(first.waitFor("ready")) << first.output();
        ASSERT_TRUE(second.waitFor("ready")) << second.output();
        leaveBench();  // this process stays off the damaged bench

        const int fd = shm_open(object.c_str(), O_RDWR, 0);
        ASSERT_GE(fd, 0) << name;
        if (c.cutTo >= 0) {
            ASSERT_EQ(ftruncate(fd, c.cutTo), 0);
        } else {
            void* at = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            ASSERT_NE(at, MAP_FAILED);
            std::memset(static_cast<char*>(at) + c.lockOffset, c.pattern, 24);
            munmap(at, 4096);
        }
        close(fd);

        for (PeerProcess* p : {&first, &second}) {
            EXPECT_TRUE(p->waitFor("refused", 20s)) << p->output();
            EXPECT_NE(p->output().find(c.busyReason), std::string::npos) << p->output();
            EXPECT_NE(p->output().find(name), std::string::npos) << p->output();
        }
        PeerProcess& joiner = peer("join", {"adapter=2", "port=1"});
        EXPECT_EQ(joiner.wait(), 0) << joiner.output();
        EXPECT_EQ(field(joiner.output(), "init "), std::to_string(kNoSuchDevice)) << joiner.output();
        EXPECT_NE(joiner.output().find(c.joinReason), std::string::npos) << joiner.output();
        stopPeers();
        EXPECT_EQ(first.wait(), 0) << "killed? " << first.output();
        EXPECT_EQ(second.wait(), 0) << "killed? " << second.output();
        peers_.clear();
        EXPECT_FALSE(SharedSegmentView::exists(name)) << "the last to leave removes even a damaged bench";
        (void)shm_unlink(object.c_str());
    }
}
#endif

// Bytes scribbled anywhere past the header: a joining process refuses the
// bench or works on it, and never crashes.
TEST_F(SharedBenchTest, ScribbledSegmentNeverCrashesAProcessThatJoins) {
    useBench(sharedBench(name_));
    SharedSegmentView view(benchName(), benchText_);
    ASSERT_TRUE(view.mapped());
    const std::vector<uint8_t> pristine = view.copy();
    const unsigned seed = static_cast<unsigned>(Clock::now().time_since_epoch().count());
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    int refused = 0, worked = 0;
    for (int round = 0; round < 24; ++round) {
        // Mostly the small structures where indexes and sizes live, sometimes anywhere.
        const std::size_t span = round % 3 == 0 ? pristine.size() : std::min<std::size_t>(pristine.size(), 1 << 16);
        for (int i = 0; i < 16; ++i) {
            const std::size_t at = view.headerSize() + random() % (span - view.headerSize() - 4);
            view.write32(at, static_cast<uint32_t>(random()));
        }
        PeerProcess& joiner = peer("join", {"adapter=1", "port=1"});
        const int code = joiner.wait();
        ASSERT_EQ(code, 0) << "round " << round << ": " << joiner.output();
        (joiner.output().find("init 0 ") != std::string::npos ? worked : refused) += 1;
        view.restore(pristine);
    }
    RecordProperty("refused", refused);
    RecordProperty("worked", worked);
}

TEST_F(SharedBenchTest, LastProcessToLeaveTakesTheBenchAlongAndAKilledOnesIsRebuilt) {
    useBench(sharedBench(name_));
    const std::string name = benchName();
    PeerProcess& holder = peer("hold", {"adapter=0", "port=1"});
    ASSERT_TRUE(holder.waitFor("ready"));
    leaveBench();
    EXPECT_TRUE(SharedSegmentView::exists(name)) << "the holder is still on it";
    stopPeers();
    EXPECT_FALSE(SharedSegmentView::exists(name)) << "gone with the last process";

    // The only process on it killed: the next one starts the bench afresh.
    PeerProcess& lone = peer("hold", {"adapter=0", "port=1"});
    ASSERT_TRUE(lone.waitFor("ready"));
    std::this_thread::sleep_for(600ms);
    lone.kill();
    (void)lone.wait();
    useBench(sharedBench(name_));
    EXPECT_LT(QVSIM_Now(), 500'000u) << "a clock started afresh";
    int32_t isOpen = 1;
    ASSERT_EQ(QVSIM_GetPortState(0, 1, nullptr, nullptr, nullptr, &isOpen), 0);
    EXPECT_EQ(isOpen, 0);
}

// Joins and leaves of other processes while this one's threads call in and
// one of them leaves and joins again and again.
TEST_F(SharedBenchTest, ConcurrentJoinsAndLeavesKeepTheBenchWhole) {
    useBench(sharedBench(name_));
    std::atomic<bool> done{false};
    std::thread inspector([&] {
        while (!done) {
            (void)QVSIM_ReceiveQueueLength(0, 1);
            (void)QVSIM_Now();
            char text[256];
            (void)QVSIM_GetBenchName(text, sizeof text);
            int32_t count = 8;
            QvChannelInfo infos[8];
            (void)QV_Enumerate(infos, &count);
        }
    });
    std::thread rejoiner([&] {
        for (int i = 0; i < 15; ++i) {
            (void)QVSIM_Reset();
            (void)QV_Init();
            QV_HANDLE h = nullptr;
            if (openWithin(0, 2, 1s, h) == 0) {
                (void)QV_SetCanMode(h, 0);
                const QvCanRecord r = txRecord(0x10, 0, {});
                (void)QV_Write(h, &r, 0, 0);
                (void)QV_Close(h);
            }
        }
    });
    for (int i = 0; i < 6; ++i) {
        PeerProcess& a = peer("join", {"adapter=1", "port=1"});
        PeerProcess& b = peer("join", {"adapter=1", "port=2"});
        EXPECT_EQ(a.wait(), 0) << a.output();
        EXPECT_EQ(b.wait(), 0) << b.output();
        EXPECT_NE(a.output().find("traffic done"), std::string::npos) << a.output();
        EXPECT_NE(b.output().find("traffic done"), std::string::npos) << b.output();
    }
    rejoiner.join();
    done = true;
    inspector.join();
    ASSERT_EQ(QV_Init(), 0u);
    QV_HANDLE h = nullptr;
    ASSERT_EQ(openWithin(2, 1, 1s, h), 0u);
    ASSERT_EQ(QV_SetCanMode(h, 0), 0u);
    EXPECT_TRUE(vinReadable(h));
}

}  // namespace
}  // namespace qvsim_test
