/*
 * Keeps received records in a doubly linked list ordered by due time, whose links are indexes into
 * a fixed array of kReceiveCapacity entries. The list header and its entries carry a check over
 * the bytes before it; the accessors verify it and throw Damaged on a mismatch. Changes pass
 * through journal_->edit first and are sealed again afterwards. Removed entries go to a free list,
 * which insertOrdered draws from before it touches unused ones.
 */
#include "receive_queue.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "damage.h"

namespace qvsim {
namespace {

// Each step is a bijection of the running value, so a change to any one
// 8-byte word always changes the seal; more words collide once in 2^64.
uint64_t mix(uint64_t h, uint64_t word) {
    // The multiplier is odd, so the product modulo 2^64 can be undone. Low product bits depend on
    // low input bits alone; the shift below carries the high half down to them.
    h = (h ^ word) * 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 32);
}

uint64_t sealOver(const void* object, std::size_t length, uint64_t seed) {
    const auto* bytes = static_cast<const unsigned char*>(object);
    uint64_t h = mix(0x5245435645515545ull, seed);
    for (std::size_t at = 0; at < length; at += sizeof(uint64_t)) {
        uint64_t word = 0;
        std::memcpy(&word, bytes + at, std::min(sizeof word, length - at));
        h = mix(h, word);
    }
    return h;
}

// The index is sealed in too: an entry copied whole over another does not pass.
uint64_t sealOf(const ReceiveEntry& e, uint32_t index) { return sealOver(&e, offsetof(ReceiveEntry, check), index); }

// Folds both halves of the 64-bit seal into 32 bits.
uint32_t sealOf(const ReceiveList& l) {
    const uint64_t h = sealOver(&l, offsetof(ReceiveList, check), kReceiveCapacity);
    return static_cast<uint32_t>(h ^ (h >> 32));
}

}  // namespace

ReceiveList ReceiveQueue::emptyList() {
    ReceiveList l{kNone, kNone, 0, kNone, 0, 0};
    l.check = sealOf(l);
    return l;
}

const ReceiveList& ReceiveQueue::list() const {
    if (list_->check != sealOf(*list_)) throw Damaged("receive list: its check does not match");
    return *list_;
}

uint32_t ReceiveQueue::size() const {
    const uint32_t size = list().size;
    if (size > kReceiveCapacity) throw Damaged(message({"receive size ", std::to_string(size)}));
    return size;
}

const ReceiveEntry& ReceiveQueue::entry(uint32_t index) const {
    const ReceiveEntry& e = entries_[checked(index, kReceiveCapacity, "receive entry")];
    if (e.check != sealOf(e, index))
        throw Damaged(message({"receive entry ", std::to_string(index), ": its check does not match"}));
    return e;
}

// Going through entry() verifies the old check first; otherwise a damaged entry would be given a
// valid one here.
void ReceiveQueue::setPrev(uint32_t index, uint32_t prev) {
    ReceiveEntry& e = journal_->edit(entry(index));
    e.prev = prev;
    e.check = sealOf(e, index);
}

void ReceiveQueue::setNext(uint32_t index, uint32_t next) {
    ReceiveEntry& e = journal_->edit(entry(index));
    e.next = next;
    e.check = sealOf(e, index);
}

// Callers test empty() first: with no record, head is kNone and names no entry.
const ReceiveEntry& ReceiveQueue::front() const { return entry(list().head); }

void ReceiveQueue::popFront() {
    if (empty()) return;
    const uint32_t first = list_->head;
    // Read before setNext reuses the link for the free list. With list 3, 5 and free list 1,
    // popping leaves list 5 and free list 3, 1.
    const uint32_t next = entry(first).next;
    ReceiveList& l = journal_->edit(*list_);
    l.head = next;
    if (next == kNone)
        l.tail = kNone;
    else
        setPrev(next, kNone);
    --l.size;
    setNext(first, l.freeHead);
    l.freeHead = first;
    l.check = sealOf(l);
}

void ReceiveQueue::clear() {
    if (empty()) return;
    ReceiveList& l = journal_->edit(*list_);
    // Splices the whole list in front of the free list with one link, whatever its length. The
    // prev links go stale, which is why wellFormed ignores them for free entries.
    setNext(l.tail, l.freeHead);
    l.freeHead = l.head;
    l.head = l.tail = kNone;
    l.size = 0;
    l.check = sealOf(l);
}

// Changes l without sealing it; the caller does that when its other changes are done.
uint32_t ReceiveQueue::take(ReceiveList& l) {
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
    // Stops at an equal due time, so ties keep arrival order: a new 20 in 10, 20, 30 lands after
    // the old 20.
    for (uint32_t steps = 0; after != kNone && entry(after).dueNs > dueNs; ++steps) {
        if (steps == kReceiveCapacity) throw Damaged("receive list loops");
        after = entry(after).prev;
    }
    ReceiveList& l = journal_->edit(*list_);
    const uint32_t index = take(l);
    const uint32_t before = after == kNone ? l.head : entry(after).next;
    // Taken from the free list or never used: written whole, so not checked first.
    ReceiveEntry& e = journal_->edit(entries_[checked(index, kReceiveCapacity, "receive entry")]);
    e.record = record;
    e.dueNs = dueNs;
    e.prev = after;
    e.next = before;
    e.check = sealOf(e, index);
    if (before == kNone)
        l.tail = index;
    else
        setPrev(before, index);
    if (after == kNone)
        l.head = index;
    else
        setNext(after, index);
    ++l.size;
    l.check = sealOf(l);
    return true;
}

bool ReceiveQueue::wellFormed(const ReceiveList& l, const ReceiveEntry* entries) {
    const auto valid = [](uint32_t i) { return i == kNone || i < kReceiveCapacity; };
    if (l.check != sealOf(l) || l.size > kReceiveCapacity || l.unused > kReceiveCapacity || !valid(l.head) ||
        !valid(l.tail) || !valid(l.freeHead))
        return false;
    const auto sealed = [&](uint32_t i) { return entries[i].check == sealOf(entries[i], i); };
    uint32_t count = 0;
    uint32_t previous = kNone;
    // Testing i against l.unused comes before entries[i] is read, and the count test ends a loop
    // in the links.
    for (uint32_t i = l.head; i != kNone; i = entries[i].next) {
        if (i >= l.unused || count == l.size || !sealed(i) || entries[i].prev != previous || !valid(entries[i].next))
            return false;
        previous = i;
        ++count;
    }
    if (count != l.size || l.tail != previous) return false;
    // Free entries and listed ones together are the used ones, each once.
    uint32_t free = 0;
    for (uint32_t i = l.freeHead; i != kNone; i = entries[i].next) {
        if (i >= l.unused || ++free > l.unused || !sealed(i) || !valid(entries[i].next)) return false;
    }
    return count + free == l.unused;
}

}  // namespace qvsim
