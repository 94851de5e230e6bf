/*
 * Keeps old bytes as a stack of entries in the journal's area, with the header's used count as the
 * only mark of how much of it is valid. A save copies the entry in first and raises the count
 * last; a commit sets the count to zero. A rollback walks down from the count, checks each entry
 * before copying it back, then empties the journal.
 */
#include "journal.h"

#include <atomic>
#include <cstring>

namespace qvsim {
namespace {

constexpr std::size_t kEntryAlignment = 8;

std::size_t rounded(std::size_t n) { return (n + kEntryAlignment - 1) / kEntryAlignment * kEntryAlignment; }

// The complement keeps a zeroed entry from passing: offset 0 and length 0 give 0xFFFFFFFF, not 0.
uint32_t checkOf(uint64_t offset, uint32_t length) {
    return ~static_cast<uint32_t>(offset ^ (offset >> 32) ^ (uint64_t{length} * 0x9E3779B9u));
}

}  // namespace

Journal::Journal(std::byte* memory, std::size_t size, JournalHeader& header, std::byte* area,
                 std::size_t capacity)
    : memory_(memory), size_(size), header_(header), area_(area), capacity_(capacity) {}

uint64_t Journal::used() const {
    return std::atomic_ref<uint64_t>(header_.used).load(std::memory_order_acquire);
}

void Journal::publish(uint64_t used) {
    std::atomic_ref<uint64_t>(header_.used).store(used, std::memory_order_release);
    // A process may die at any instruction: the change the caller makes next
    // must not be emitted before the entry that undoes it.
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

// Both ranges are half-open, so one that merely touches the area or header does not overlap it.
bool Journal::inJournal(std::size_t offset, std::size_t length) const {
    const auto start = static_cast<std::size_t>(area_ - memory_);
    const std::size_t headerStart = static_cast<std::size_t>(reinterpret_cast<std::byte*>(&header_) - memory_);
    const auto overlaps = [&](std::size_t at, std::size_t n) { return offset < at + n && at < offset + length; };
    return overlaps(start, capacity_) || overlaps(headerStart, sizeof header_);
}

void Journal::save(const void* at, std::size_t length) {
    if (observer_) observer_(context_, Moment::BeforeSave);
    const auto* p = static_cast<const std::byte*>(at);
    if (length == 0) return;
    if (p < memory_ || p + length > memory_ + size_) throw std::out_of_range("journal: outside the bench");
    const auto offset = static_cast<std::size_t>(p - memory_);
    if (inJournal(offset, length)) throw std::out_of_range("journal: saving itself");
    const uint64_t start = used();
    // For 5 bytes this is 16 + 8 + 8 = 32, with the start offset in the last 8.
    const std::size_t need = sizeof(Entry) + rounded(length) + sizeof(uint64_t);
    // Testing start first keeps the subtraction from wrapping.
    if (start > capacity_ || capacity_ - start < need) throw JournalFull();
    const Entry entry{offset, static_cast<uint32_t>(length), checkOf(offset, static_cast<uint32_t>(length))};
    std::memcpy(area_ + start, &entry, sizeof entry);
    std::memcpy(area_ + start + sizeof entry, p, length);
    // Each entry ends with where it starts, so the walk back needs no memory.
    std::memcpy(area_ + start + need - sizeof start, &start, sizeof start);
    // Until this store the entry does not count, so a death during the copies leaves the journal
    // as it was.
    publish(start + need);
}

void Journal::commit() {
    if (used() == 0) return;
    if (observer_) observer_(context_, Moment::BeforeCommit);
    publish(0);
    if (observer_) observer_(context_, Moment::Committed);
}

bool Journal::empty() const { return used() == 0; }

void Journal::rollback() {
    // Newest first, as far as the entries make sense: a damaged one ends the walk.
    uint64_t end = used();
    while (end >= sizeof(Entry) + sizeof(uint64_t) && end <= capacity_) {
        uint64_t start = 0;
        std::memcpy(&start, area_ + end - sizeof start, sizeof start);
        // A start below end keeps the subtraction from wrapping and makes the walk finish.
        if (start >= end || end - start < sizeof(Entry) + sizeof start) break;
        Entry e{};
        std::memcpy(&e, area_ + start, sizeof e);
        if (e.check != checkOf(e.offset, e.length) || e.length == 0 || e.offset > size_ ||
            size_ - e.offset < e.length || end - start != sizeof(Entry) + rounded(e.length) + sizeof start ||
            inJournal(static_cast<std::size_t>(e.offset), e.length))
            break;
        std::memcpy(memory_ + e.offset, area_ + start + sizeof e, e.length);
        // The used count stays put until the walk is over, so a rollback cut short can be run
        // again from the top. Where a range was saved twice, its oldest value is written last and
        // stays.
        end = start;
    }
    publish(0);
}

}  // namespace qvsim
