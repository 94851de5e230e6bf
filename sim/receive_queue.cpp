#include "receive_queue.h"

#include "damage.h"

namespace qvsim {

uint32_t ReceiveQueue::size() const {
    if (list_->size > kReceiveCapacity) throw Damaged(message({"receive size ", std::to_string(list_->size)}));
    return list_->size;
}

const ReceiveEntry& ReceiveQueue::entry(uint32_t index) const {
    return entries_[checked(index, kReceiveCapacity, "receive entry")];
}

const ReceiveEntry& ReceiveQueue::front() const { return entry(list_->head); }

void ReceiveQueue::popFront() {
    if (empty()) return;
    const uint32_t first = list_->head;
    const uint32_t next = entry(first).next;
    ReceiveList& l = journal_->edit(*list_);
    l.head = next;
    if (next == kNone)
        l.tail = kNone;
    else
        journal_->edit(entry(next)).prev = kNone;
    --l.size;
    ReceiveEntry& freed = journal_->edit(entry(first));
    freed.next = l.freeHead;
    l.freeHead = first;
}

void ReceiveQueue::clear() {
    if (empty()) return;
    ReceiveList& l = journal_->edit(*list_);
    journal_->edit(entry(l.tail)).next = l.freeHead;
    l.freeHead = l.head;
    l.head = l.tail = kNone;
    l.size = 0;
}

uint32_t ReceiveQueue::take() {
    ReceiveList& l = journal_->edit(*list_);
    if (l.freeHead != kNone) {
        const uint32_t index = l.freeHead;
        l.freeHead = entry(index).next;
        return index;
    }
    if (l.unused >= kReceiveCapacity) throw Damaged("receive list full below its size");
    return l.unused++;
}

bool ReceiveQueue::insertOrdered(const QvCanRecord& record, uint64_t dueNs) {
    if (size() == kReceiveCapacity) return false;
    // From the back: arrivals are nearly always in order, so the walk is short.
    uint32_t after = list_->tail;
    for (uint32_t steps = 0; after != kNone && entry(after).dueNs > dueNs; ++steps) {
        if (steps == kReceiveCapacity) throw Damaged("receive list loops");
        after = entry(after).prev;
    }
    const uint32_t index = take();
    ReceiveList& l = journal_->edit(*list_);
    const uint32_t before = after == kNone ? l.head : entry(after).next;
    ReceiveEntry& e = journal_->edit(entry(index));
    e.record = record;
    e.dueNs = dueNs;
    e.prev = after;
    e.next = before;
    if (before == kNone)
        l.tail = index;
    else
        journal_->edit(entry(before)).prev = index;
    if (after == kNone)
        l.head = index;
    else
        journal_->edit(entry(after)).next = index;
    ++l.size;
    return true;
}

bool ReceiveQueue::wellFormed(const ReceiveList& l, const ReceiveEntry* entries) {
    const auto valid = [](uint32_t i) { return i == kNone || i < kReceiveCapacity; };
    if (l.size > kReceiveCapacity || l.unused > kReceiveCapacity || !valid(l.head) || !valid(l.tail) ||
        !valid(l.freeHead))
        return false;
    uint32_t count = 0;
    uint32_t previous = kNone;
    for (uint32_t i = l.head; i != kNone; i = entries[i].next) {
        if (i >= l.unused || count == l.size || entries[i].prev != previous || !valid(entries[i].next)) return false;
        previous = i;
        ++count;
    }
    if (count != l.size || l.tail != previous) return false;
    // Free entries and listed ones together are the used ones, each once.
    uint32_t free = 0;
    for (uint32_t i = l.freeHead; i != kNone; i = entries[i].next) {
        if (i >= l.unused || ++free > l.unused || !valid(entries[i].next)) return false;
    }
    return count + free == l.unused;
}

}  // namespace qvsim
