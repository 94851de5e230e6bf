/*
 * Gives a process its place in a bench and takes it away again. makeBench either lays out private
 * memory and takes slot 0, or goes through joinShared, which opens the memory named after the
 * bench text, checks it, and claims a process slot under BenchLock. Edits to the shared state go
 * through the bench's journal: a commit keeps them, a rollback undoes them, so a holder that dies
 * midway leaves something the next one can undo. releaseDeparted and leaveBench both close ports
 * with endSession before they clear the process slot that owned them.
 */
#include "membership.h"

#include <cstdio>

#include "digest.h"
#include "message.h"

namespace qvsim {
namespace {

// The digest of the bench text becomes 16 hex digits, padded with zeros, so equal texts lead to
// the same segment and a changed character normally to another. A digest of 0x2a gives
// 000000000000002a; the 17th byte of the buffer holds the terminator.
std::string nameOf(std::string_view text) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(benchDigest(text)));
    return hex;
}

std::unique_ptr<Bench> joinShared(BenchConfig config, const std::string& text, const Layout& layout,
                                  uint32_t& slot, std::string& error) {
    bool fresh = false;
    auto memory = BenchMemory::open(nameOf(text), layout.total, fresh, error);
    if (!memory) return nullptr;
    const std::string where = memory->where();
    // A segment made by another version may be of any size: nothing is read
    // before its size and header check out.
    if (!fresh && memory->size() < layout.total) {
        error = message({where, ": ", std::to_string(memory->size()), " bytes, this bench needs ",
                         std::to_string(layout.total), " (another version of the simulator?)"});
        return nullptr;
    }
    auto bench = std::make_unique<Bench>(std::move(config), layout, std::move(memory));
    // Only a segment that already existed has a header to compare; a fresh one is filled in
    // further down, once the lock is held.
    if (!fresh) {
        if (const auto problem = bench->headerProblem(text)) {
            error = message({where, ": ", *problem});
            return nullptr;
        }
    }
    {
        const BenchLock held(*bench);
        if (!held) {
            const std::string damage = bench->memory().damage();
            error = damage.empty()
                        ? message({where, ": its lock was not released within 10 s (a process stopped, or damage)"})
                        : message({"damaged bench: ", damage});
            return nullptr;
        }
        if (fresh) {
            bench->initialise(text);
        } else if (const auto problem = bench->stateProblem()) {
            error = message({where, ": damaged: ", *problem});
            return nullptr;
        }
        try {
            const uint64_t now = bench->clock().nowNs();
            // This process has no slot yet, so kNone exempts nobody. Running it before the search
            // lets slots left by departed processes be claimed at once.
            releaseDeparted(*bench, kNone, now);
            slot = kNone;
            for (uint32_t s = 0; s < kMaxProcesses && slot == kNone; ++s)
                if (!bench->header().processes[s].used && bench->memory().markPresent(s)) slot = s;
            if (slot == kNone) {
                // This also takes back the releases made just above, since nothing has been
                // committed yet.
                bench->journal().rollback();
                error = message({where, ": already held by ", std::to_string(kMaxProcesses), " processes"});
                return nullptr;
            }
            // The claim and the releases before it are committed together. An exception before the
            // commit rolls back both.
            bench->editProcess(slot) = ProcessSlot{1, bench->memory().processId(), now};
            bench->journal().commit();
        } catch (const std::exception& e) {
            bench->journal().rollback();
            error = message({where, ": ", e.what()});
            return nullptr;
        }
    }
    bench->memory().endSetup();
    return bench;
}

}  // namespace

BenchLock::BenchLock(Bench& bench) : bench_(bench) {
    const auto taken = bench.memory().lock();
    held_ = taken == BenchMemory::Lock::Taken || taken == BenchMemory::Lock::Abandoned;
    // The dead holder's half-made edits are undone first, and only then is the repair counted and
    // committed; the other way round, the commit would keep those edits.
    if (taken == BenchMemory::Lock::Abandoned) {
        bench.journal().rollback();
        bench.countRepair();
        bench.journal().commit();
    }
}

BenchLock::~BenchLock() {
    if (held_) bench_.memory().unlock();
}

std::unique_ptr<Bench> makeBench(BenchConfig config, const std::string& text, uint32_t& slot, std::string& error) {
    // The layout is computed before config is moved into either branch.
    const Layout layout = Layout::of(config, text.size());
    if (config.shared) return joinShared(std::move(config), text, layout, slot, error);
    auto bench = std::make_unique<Bench>(std::move(config), layout, BenchMemory::allocate(layout.total));
    bench->initialise(text);
    slot = 0;
    return bench;
}

// The order matters: cancelPending finds the frames by the port's current session, so it has to
// run before session is set to 0. It does not commit; that is left to the caller.
void endSession(Port& port, uint64_t nowNs) {
    (void)port.bus.cancelPending(port, nowNs);
    port.receive.clear();
    PortState& s = port.edit();
    s.overflow = 0;
    s.pendingTransmit = 0;
    s.session = 0;
    s.owner = kNone;
}

// A slot counts as departed when it is marked used but its presence mark is gone. The caller's own
// slot is skipped. The edits stay uncommitted, so the caller must commit them or roll them back.
void releaseDeparted(Bench& bench, uint32_t ownSlot, uint64_t nowNs) {
    for (uint32_t s = 0; s < kMaxProcesses; ++s) {
        if (s == ownSlot || !bench.header().processes[s].used || bench.memory().present(s)) continue;
        for (Port* port : bench.ports())
            if (port->open() && port->state().owner == s) endSession(*port, nowNs);
        bench.editProcess(s) = ProcessSlot{};
    }
}

void leaveBench(Bench& bench, uint32_t slot, bool keepMapped) {
    // A child forked from a process on the bench holds no part in it.
    if (!bench.memory().shared() || !bench.memory().openedHere()) return;
    {
        const BenchLock held(bench);
        if (held) {
            try {
                const uint64_t now = bench.clock().nowNs();
                for (Port* port : bench.ports())
                    if (port->open() && port->state().owner == slot) endSession(*port, now);
                // A slot number outside the table is left alone, so no entry beyond the array is
                // written.
                if (slot < kMaxProcesses) bench.editProcess(slot) = ProcessSlot{};
                bench.journal().commit();
            } catch (...) {
                // Left half done is undone; the others release our ports when our mark goes.
                bench.journal().rollback();
            }
        }
    }
    // Reached whether or not the lock was taken, and after it has been released.
    bench.memory().leave(slot, keepMapped);
}

}  // namespace qvsim
