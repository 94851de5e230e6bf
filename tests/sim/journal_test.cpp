// The undo journal seen from inside: a process may die before any change of a
// step; what it leaves, once the next holder has undone its journal, must be
// byte for byte the bench as the last completed step left it. These tests
// drive a bench's ports, bus and ECU directly and, at the moments a death
// could come, undo a copy of the bench and compare it with the last commit.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "bench.h"
#include "membership.h"

namespace qvsim {
namespace {

constexpr const char* kBench = R"({"adapters": [{"uid": "000000000000000000000001", "model": "m", "serial": "s",
  "vid": 1, "pid": 2, "latency_us": 150, "ports": [{"number": 1, "capabilities": 6}, {"number": 2, "capabilities": 6}]}],
  "buses": [{"name": "bus0", "timing": "wire", "nodes": [{"isotp": {"bs": 3}}]}]})";

class DeathEverywhere {
  public:
    explicit DeathEverywhere(Bench& bench) : bench_(bench) {
        snapshot();
        bench.journal().observe(&DeathEverywhere::at, this);
    }
    ~DeathEverywhere() { bench_.journal().observe(nullptr, nullptr); }
    std::size_t checked() const { return checked_; }
    std::size_t mismatches() const { return mismatches_; }

  private:
    static void at(void* self, Journal::Moment moment) {
        auto& d = *static_cast<DeathEverywhere*>(self);
        if (moment == Journal::Moment::Committed)
            d.snapshot();
        // Every commit, and one save in three (each check copies the whole bench).
        else if (moment == Journal::Moment::BeforeCommit || d.sample_++ % 3 == 0)
            d.check();
    }
    // The bench without its journal: the part a survivor must find as committed.
    void snapshot() { committed_.assign(begin(), begin() + bench_.layout().journal); }
    const std::byte* begin() const { return bench_.memory().data(); }

    void check() {
        const Layout& l = bench_.layout();
        std::vector<std::byte> copy(begin(), begin() + l.total);
        auto* header = reinterpret_cast<BenchHeader*>(copy.data());
        Journal journal(copy.data(), l.total, header->journal, copy.data() + l.journal, l.journalCapacity);
        journal.rollback();
        ++checked_;
        // The journal's own counter is the one part allowed to differ: it is 0 after the rollback.
        header->journal = reinterpret_cast<const BenchHeader*>(committed_.data())->journal;
        if (std::memcmp(copy.data(), committed_.data(), committed_.size()) != 0) {
            ++mismatches_;
            if (mismatches_ == 1) {
                std::size_t at = 0;
                while (copy[at] == committed_[at]) ++at;
                ADD_FAILURE() << "byte " << at << " not restored (ports at " << l.ports << ", receive entries at "
                              << l.receiveEntries << ", log at " << l.transmittedLog << ", rings at " << l.portRings
                              << ", buses at " << l.buses << ", nodes at " << l.nodes << ", links at " << l.links
                              << ")";
            }
        }
    }

    Bench& bench_;
    std::vector<std::byte> committed_;
    std::size_t checked_ = 0;
    std::size_t mismatches_ = 0;
    std::size_t sample_ = 0;
};

QvCanRecord record(uint32_t id, std::vector<uint8_t> data) {
    QvCanRecord r{};
    r.header = 2;
    r.length = 72;
    r.identifier = id;
    r.control = static_cast<uint32_t>(data.size());
    std::memcpy(r.data, data.data(), data.size());
    return r;
}

class JournalTest : public testing::Test {
  protected:
    void SetUp() override {
        BenchConfig config;
        std::string error;
        ASSERT_TRUE(parseBench(kBench, config, error)) << error;
        uint32_t slot = 0;
        bench_ = makeBench(std::move(config), kBench, slot, error);
        ASSERT_TRUE(bench_) << error;
    }
    void openPort(Port& p) {
        PortState& s = p.edit();
        s.session = bench_->nextSession();
        s.owner = 0;
        s.canMode = kModeRun;
        s.programmed = QvBitrate{500, 2000, 80, 80, {}};
        bench_->journal().commit();
    }
    void send(Port& p, const QvCanRecord& r) {
        CanFrame f;
        ASSERT_TRUE(frameFromRecord(r, f));
        (void)p.bus.transmit(p, f, r, now_);
        bench_->journal().commit();
    }
    void advance(uint64_t ns) {
        now_ += ns;
        for (const auto& b : bench_->buses()) b->advance(now_);
    }
    void readSome(Port& p, int n) {
        for (int i = 0; i < n && !p.receive.empty() && p.receive.front().dueNs <= now_; ++i) p.receive.popFront();
        bench_->journal().commit();
    }

    std::unique_ptr<Bench> bench_;
    uint64_t now_ = 1'000'000;
};

// Raw traffic both ways, a tester reading the ECU's long record under flow
// control, clears, closes and faults, in a random mix: every moment undoes.
TEST_F(JournalTest, EveryChangeOfEveryStepIsUndoneWhereverTheProcessDies) {
    Port& a = *bench_->ports()[0];
    Port& b = *bench_->ports()[1];
    openPort(a);
    openPort(b);
    DeathEverywhere death(*bench_);
    const unsigned seed = 20240611;
    std::mt19937 random(seed);
    for (int step = 0; step < 300; ++step) {
        Port& p = random() % 2 ? a : b;
        switch (random() % 10) {
            case 0:
            case 1:
                send(p, record(0x100 + random() % 16, {1, 2, 3, 4, 5, 6, 7, 8}));
                break;
            case 2:  // the long record: a first frame, then CFs in blocks of 3
                send(p, record(0x7E0, {0x03, 0x22, 0x02, 0x01, 0, 0, 0, 0}));
                break;
            case 3:
                send(p, record(0x7E0, {0x30, 0, 0, 0, 0, 0, 0, 0}));
                break;
            case 4:
                advance(random() % 2'000'000);
                break;
            case 5:
                readSome(p, static_cast<int>(random() % 50));
                break;
            case 6:
                (void)p.bus.cancelPending(p, now_);
                bench_->journal().commit();
                break;
            case 7:
                if (random() % 4 == 0) {
                    endSession(p, now_);
                    bench_->journal().commit();
                    openPort(p);
                } else {
                    p.receive.clear();
                    bench_->journal().commit();
                }
                break;
            case 8: {
                DiagnosticNode* node = bench_->buses()[0]->node(0);
                node->editFaults().dropFlowControls = random() % 2;
                node->setIsoTp({static_cast<uint8_t>(random() % 4), 0, static_cast<uint8_t>(random() % 2), 8});
                bench_->journal().commit();
                break;
            }
            default:
                advance(random() % 300'000);
                break;
        }
    }
    advance(10'000'000);
    EXPECT_GT(death.checked(), 500u);
    EXPECT_EQ(death.mismatches(), 0u);
    EXPECT_GT(a.state().transmittedTotal + b.state().transmittedTotal, 50u);
}

TEST_F(JournalTest, StepThatOverflowsTheJournalIsUndoneByItsOwnProcess) {
    const Layout& l = bench_->layout();
    const std::vector<std::byte> before(bench_->memory().data(), bench_->memory().data() + l.journal);
    Port& p = *bench_->ports()[0];
    EXPECT_THROW(
        {
            for (;;) p.edit().transmittedTotal += 1;  // each edit saves the port again
        },
        JournalFull);
    bench_->journal().rollback();
    EXPECT_TRUE(bench_->journal().empty());
    EXPECT_EQ(std::memcmp(before.data(), bench_->memory().data(), before.size()), 0);
}

// A journal damaged by another process's stray writes is read as far as it
// makes sense and never writes outside the bench.
TEST_F(JournalTest, DamagedEntriesEndTheUndoWithoutWritingAnywhereElse) {
    Port& p = *bench_->ports()[0];
    p.edit().transmittedTotal = 7;
    p.edit().transmittedTotal = 8;
    const Layout& l = bench_->layout();
    std::byte* area = bench_->memory().data() + l.journal;
    // The newest entry points its undo past the end of the bench.
    const uint64_t used = bench_->header().journal.used;
    uint64_t newest = 0;
    std::memcpy(&newest, area + used - 8, 8);
    const uint64_t beyond = l.total + 4096;
    std::memcpy(area + newest, &beyond, 8);
    bench_->journal().rollback();
    EXPECT_TRUE(bench_->journal().empty());
    EXPECT_EQ(p.state().transmittedTotal, 8u) << "nothing older than the damaged entry was undone";
}

}  // namespace
}  // namespace qvsim
