// A process's part in a bench: building it (private memory laid out afresh, or
// a shared segment created or joined), the process slot it holds there, the
// ports of processes that went away without leaving, and leaving.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bench.h"

namespace qvsim {

// Holds the bench's lock; repairs what a holder that died left half done.
class BenchLock {
  public:
    explicit BenchLock(Bench& bench);
    ~BenchLock();
    BenchLock(const BenchLock&) = delete;
    BenchLock& operator=(const BenchLock&) = delete;
    explicit operator bool() const { return held_; }

  private:
    Bench& bench_;
    bool held_ = false;
};

// The bench for `config` read from `text`. A shared one is joined when another
// process holds it, else created; `slot` is this process's place in it (0 in
// a private bench). nullptr with `error` when a shared one cannot be used.
std::unique_ptr<Bench> makeBench(BenchConfig config, const std::string& text, uint32_t& slot, std::string& error);

// Closes a port's session: frames not yet on the wire dropped, records
// waiting discarded.
void endSession(Port& port, uint64_t nowNs);

// Releases the ports of processes whose presence mark is gone: they ended
// without leaving (killed, crashed). The bench's lock is held.
void releaseDeparted(Bench& bench, uint32_t ownSlot, uint64_t nowNs);

// Leaves a shared bench: this process's ports closed, its slot given back,
// the segment removed when it was the last (where names outlive processes).
void leaveBench(Bench& bench, uint32_t slot, bool keepMapped);

}  // namespace qvsim
