/*
 * Keeps a port's received records in a doubly linked list, sorted by due time, inside a fixed
 * array of entries. insertOrdered takes an entry from the free chain or the never-used part of the
 * array; popFront and clear return entries to the free chain. Every change to the list's fields
 * must end by sealing it again, because the next call to list() throws Damaged otherwise. Entry
 * seals leave out the links, so relinking a neighbour needs no new entry seal.
 */
#include "receive_queue.h"

#include <cstddef>
#include <cstring>

#include "damage.h"

namespace qvsim {
namespace {

// Each step is a bijection of the running value and of the word, so a change
// to any one 8-byte word always changes the result; more words collide once
// in 2^64. Four lanes, so the multiplications do not wait for each other.
uint64_t mix(uint64_t h, uint64_t word) {
    h = (h ^ word) * 0x9E3779B97F4A7C15ull;
    // Multiplication carries changes only towards higher bits; folding the upper half down lets
    // them reach the lower ones.
    return h ^ (h >> 32);
}

uint64_t word(const unsigned char* bytes) {
    uint64_t w = 0;
    // Copying avoids the alignment and aliasing trouble of reading through a cast pointer.
    std::memcpy(&w, bytes, sizeof w);
    return w;
}

// What a waiting entry is: its record and its due time, at its place (an entry
// copied whole over another does not pass). Its links are checked against its
// neighbours' as the list is walked.
uint64_t sealOf(const ReceiveEntry& e, uint32_t index) {
    // The loop reads 32 bytes a turn, so any other size would make it run past the record.
    static_assert(sizeof(QvCanRecord) % 32 == 0);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&e.record);
    uint64_t lane[4] = {0x5245435645515545ull ^ index, 0x6C697374ull, 0x656E747279ull, 0x636865636Bull};
    for (std::size_t at = 0; at < sizeof e.record; at += 32)
        for (std::size_t l = 0; l < 4; ++l) lane[l] = mix(lane[l], word(bytes + at + 8 * l));
    lane[0] = mix(lane[0], e.dueNs);
    return mix(mix(mix(lane[0], lane[1]), lane[2]), lane[3]);
}

uint32_t sealOf(const ReceiveList& l) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&l);
    uint32_t last = 0;
    std::memcpy(&last, bytes + 16, sizeof last);
    const uint64_t h = mix(mix(mix(kReceiveCapacity, word(bytes)), word(bytes + 8)), last);
    return static_cast<uint32_t>(h ^ (h >> 32));
}
// The seal reads bytes 0 to 19, so check must come directly after them and stay out of its own
// seal.
static_assert(offsetof(ReceiveList, check) == 20);

[[noreturn]] void damagedLinks(uint32_t index) {
    throw Damaged(message({"receive entry ", std::to_string(index), ": its links do not match its neighbour's"}));
}

}  // namespace

ReceiveList ReceiveQueue::emptyList() {
    // No entry counts as used yet, so the entry array needs no preparation.
    ReceiveList l{kNone, kNone, 0, kNone, 0, 0};
    l.check = sealOf(l);
    return l;
}

const ReceiveList& ReceiveQueue::list() const {
    // The changing methods call size() first, which comes through here, and only then read list_
    // directly.
    if (list_->check != sealOf(*list_)) throw Damaged("receive list: its check does not match");
    return *list_;
}

uint32_t ReceiveQueue::size() const {
    const uint32_t size = list().size;
    if (size > kReceiveCapacity) throw Damaged(message({"receive size ", std::to_string(size)}));
    return size;
}

const ReceiveEntry& ReceiveQueue::entry(uint32_t index) const {
    return entries_[checked(index, kReceiveCapacity, "receive entry")];
}

const ReceiveEntry& ReceiveQueue::sealed(uint32_t index) const {
    const ReceiveEntry& e = entry(index);
    if (e.check != sealOf(e, index))
        throw Damaged(message({"receive entry ", std::to_string(index), ": its check does not match"}));
    return e;
}

const ReceiveEntry& ReceiveQueue::front() const { return sealed(list().head); }

void ReceiveQueue::popFront() {
    if (empty()) return;
    const uint32_t first = list_->head;
    const ReceiveEntry& e = entry(first);
    const uint32_t next = e.next;
    // The head can have no predecessor, so a link here is damage.
    if (e.prev != kNone) damagedLinks(first);
    ReceiveList& l = journal_->edit(*list_);
    l.head = next;
    if (next == kNone) {
        if (l.tail != first) damagedLinks(first);
        l.tail = kNone;
    } else {
        if (entry(next).prev != first) damagedLinks(next);
        journal_->edit(entry(next)).prev = kNone;
    }
    --l.size;
    // The free chain reuses next. Popping 3 from 3, 5 with freeHead 7 leaves head 5, and the free
    // chain starts 3, 7.
    journal_->edit(e).next = l.freeHead;
    l.freeHead = first;
    l.check = sealOf(l);
}

void ReceiveQueue::clear() {
    if (empty()) return;
    ReceiveList& l = journal_->edit(*list_);
    // Hands the whole list to the free chain by one link, whatever its length: 3, 5, 1 with
    // freeHead 7 becomes 3, 5, 1, 7.
    journal_->edit(entry(l.tail)).next = l.freeHead;
    l.freeHead = l.head;
    l.head = l.tail = kNone;
    l.size = 0;
    l.check = sealOf(l);
}

// Freed entries are reused before unused, the count of entries ever handed out, grows. The caller
// must seal the list afterwards.
uint32_t ReceiveQueue::take(ReceiveList& l) {
    if (l.freeHead != kNone) {
        const uint32_t index = l.freeHead;
        l.freeHead = entry(index).next;
        return index;
    }
    // Listed and free entries add up to unused, so a list below capacity with no free entry must
    // have some left; otherwise it is damaged.
    if (l.unused >= kReceiveCapacity) throw Damaged("receive list full below its size");
    return l.unused++;
}

bool ReceiveQueue::insertOrdered(const QvCanRecord& record, uint64_t dueNs) {
    if (size() == kReceiveCapacity) return false;
    // From the back: arrivals are nearly always in order, so the walk is short.
    uint32_t after = list_->tail;
    // Stops at the first entry due no later than the new one, which keeps equal times in arrival
    // order. With 100, 200, 300 waiting, a new 200 passes 300 and lands behind the old 200.
    for (uint32_t steps = 0, later = kNone; after != kNone && sealed(after).dueNs > dueNs; ++steps) {
        // Bounds the walk, so links forming a circle end in an exception instead of an endless
        // loop.
        if (steps == kReceiveCapacity) throw Damaged("receive list loops");
        if (entry(after).next != later) damagedLinks(after);
        later = after;
        after = entry(after).prev;
    }
    ReceiveList& l = journal_->edit(*list_);
    const uint32_t before = after == kNone ? l.head : entry(after).next;
    if (before != kNone && entry(before).prev != after) damagedLinks(before);
    const uint32_t index = take(l);
    ReceiveEntry& e = journal_->edit(entry(index));
    e.record = record;
    e.dueNs = dueNs;
    e.prev = after;
    e.next = before;
    // The seal covers the record and due time, so it has to come after both are written.
    e.check = sealOf(e, index);
    // In an empty queue both before and after are kNone, and the new entry becomes tail as well as
    // head.
    if (before == kNone)
        l.tail = index;
    else
        journal_->edit(entry(before)).prev = index;
    if (after == kNone)
        l.head = index;
    else
        journal_->edit(entry(after)).next = index;
    ++l.size;
    l.check = sealOf(l);
    return true;
}

bool ReceiveQueue::wellFormed(const ReceiveList& l, const ReceiveEntry* entries) {
    const auto valid = [](uint32_t i) { return i == kNone || i < kReceiveCapacity; };
    // Links are range-checked before they are followed, here and in both loops, so a bad one gives
    // false rather than a read outside the array.
    if (l.check != sealOf(l) || l.size > kReceiveCapacity || l.unused > kReceiveCapacity || !valid(l.head) ||
        !valid(l.tail) || !valid(l.freeHead))
        return false;
    uint32_t count = 0;
    uint32_t previous = kNone;
    for (uint32_t i = l.head; i != kNone; i = entries[i].next) {
        // Stopping once count reaches size also ends a walk through links that form a circle.
        if (i >= l.unused || count == l.size || entries[i].check != sealOf(entries[i], i) ||
            entries[i].prev != previous || !valid(entries[i].next))
            return false;
        previous = i;
        ++count;
    }
    if (count != l.size || l.tail != previous) return false;
    // Free entries and listed ones together are the used ones, each once.
    uint32_t free = 0;
    for (uint32_t i = l.freeHead; i != kNone; i = entries[i].next) {
        if (i >= l.unused || ++free > l.unused || !valid(entries[i].next)) return false;
    }
    // With unused at 5, three listed entries need exactly two free ones; an entry missing from
    // both chains makes the sum fall short.
    return count + free == l.unused;
}

}  // namespace qvsim
