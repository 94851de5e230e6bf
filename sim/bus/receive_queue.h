// A port's receive buffer: records in the order they may be read, each with
// the time it may be read from. A list through fixed entries: most records
// arrive in order and go to the back; a late one (a delayed confirmation, a
// record behind a link whose latency was cut) is linked in further up, and
// either way only a handful of entries change. An entry's record and due time
// are checked against its seal before they are used, its links against its
// neighbours' as they are followed, and the list against its own seal: a
// mismatch is damage.
#pragma once

#include <cstdint>

#include "journal.h"
#include "state.h"

namespace qvsim {

class ReceiveQueue {
  public:
    ReceiveQueue(const ReceiveList& list, const ReceiveEntry* entries, Journal& journal)
        : list_(&list), entries_(entries), journal_(&journal) {}

    uint32_t size() const;
    bool empty() const { return size() == 0; }
    // The first record; the queue must not be empty.
    const ReceiveEntry& front() const;
    void popFront();
    void clear();
    // Keeps the queue ordered by due time, equal times in arrival order; false
    // when it is full.
    [[nodiscard]] bool insertOrdered(const QvCanRecord& record, uint64_t dueNs);

    // An empty list, sealed.
    static ReceiveList emptyList();
    // The list's links all lead where they should and every seal matches;
    // what a joining process checks.
    static bool wellFormed(const ReceiveList& list, const ReceiveEntry* entries);

  private:
    const ReceiveList& list() const;
    // The entry at `index`, for its links.
    const ReceiveEntry& entry(uint32_t index) const;
    // The same, its record and due time checked against its seal.
    const ReceiveEntry& sealed(uint32_t index) const;
    uint32_t take(ReceiveList& l);

    const ReceiveList* list_;
    const ReceiveEntry* entries_;
    Journal* journal_;
};

}  // namespace qvsim
