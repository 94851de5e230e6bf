/*
 * Provides a bench's memory either as a zeroed array of this process or as a named shared segment.
 * Which of the two it is shows in segment_ alone: when set, calls are passed on to the segment;
 * when null, locking succeeds at once and unlocking, ending the setup and leaving do nothing.
 * Callers can therefore follow the same sequence for both.
 */
#include "bench_memory.h"

#include "shared_memory.h"

namespace qvsim {
namespace {

// Far above any step; a lock held longer belongs to a process that stopped
// (a debugger) or is damaged, and the call fails instead of hanging.
constexpr uint32_t kLockTimeoutMs = 10000;

}  // namespace

// Defined here, where SharedSegment is a complete type; the header only declares it, and
// unique_ptr needs the full type to delete it.
BenchMemory::~BenchMemory() = default;

std::unique_ptr<BenchMemory> BenchMemory::allocate(std::size_t size) {
    std::unique_ptr<BenchMemory> m(new BenchMemory);
    m->own_ = std::make_unique<std::byte[]>(size);  // value-initialised: zero
    m->data_ = m->own_.get();
    m->size_ = size;
    return m;
}

std::unique_ptr<BenchMemory> BenchMemory::open(const std::string& name, std::size_t size, bool& fresh,
                                               std::string& error) {
    std::unique_ptr<BenchMemory> m(new BenchMemory);
    m->segment_ = std::make_unique<qvj::platform::SharedSegment>();
    // On failure the segment object is destroyed along with m, and the caller gets null.
    if (!m->segment_->open(name, size, fresh, error)) return nullptr;
    m->data_ = m->segment_->data();
    m->size_ = m->segment_->size();
    return m;
}

std::string BenchMemory::where() const { return segment_ ? segment_->systemName() : std::string(); }

uint32_t BenchMemory::processId() const { return segment_ ? segment_->processId() : 0; }

bool BenchMemory::openedHere() const { return !segment_ || segment_->openedHere(); }

// An abandoned or damaged lock is reported apart from a plain failure so the caller can tell them
// apart; every other result counts as Failed.
BenchMemory::Lock BenchMemory::lock() {
    if (!segment_) return Lock::Taken;
    switch (segment_->lock(kLockTimeoutMs)) {
        case qvj::platform::SharedSegment::Lock::Taken:
            return Lock::Taken;
        case qvj::platform::SharedSegment::Lock::Abandoned:
            return Lock::Abandoned;
        case qvj::platform::SharedSegment::Lock::Damaged:
            return Lock::Damaged;
        default:
            return Lock::Failed;
    }
}

void BenchMemory::unlock() {
    if (segment_) segment_->unlock();
}

std::string BenchMemory::damage() const { return segment_ ? segment_->damage() : std::string(); }

void BenchMemory::endSetup() {
    if (segment_) segment_->endSetup();
}

bool BenchMemory::markPresent(uint32_t slot) { return !segment_ || segment_->markPresent(slot); }

// Private memory keeps no marks: markPresent succeeds, yet this stays false for every slot.
bool BenchMemory::present(uint32_t slot) const { return segment_ && segment_->present(slot); }

void BenchMemory::leave(uint32_t slot, bool keepMapped) {
    if (segment_) segment_->leave(slot, keepMapped);
}

bool BenchMemory::leaveAtExit() { return qvj::platform::SharedSegment::namesOutliveProcesses(); }

}  // namespace qvsim
