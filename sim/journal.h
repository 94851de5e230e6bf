// An undo journal for the bench's memory. Before a step changes any bytes of
// the bench it saves their old value here, and commit() forgets them once the
// step has left the bench consistent. Whoever finds the journal not empty —
// the next process to take the lock after its holder died, or the process
// whose step failed — puts the bytes back newest first: the bench is then as
// the last completed step left it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "state.h"

namespace qvsim {

// A step needed more room than the journal has: the step is undone.
struct JournalFull : std::length_error {
    JournalFull() : std::length_error("journal full") {}
};

class Journal {
  public:
    // `memory` and `size`: the whole bench, which every saved range lies in.
    Journal(std::byte* memory, std::size_t size, JournalHeader& header, std::byte* area,
            std::size_t capacity);
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Saves `object` and hands it back writable: the only way state changes.
    template <class T>
    T& edit(const T& object) {
        save(&object, sizeof(T));
        return const_cast<T&>(object);
    }
    void save(const void* at, std::size_t length);
    void commit();
    void rollback();
    bool empty() const;

    // Tests: called where a process killed at that moment would leave the
    // bench (before each save, before a commit), and once a commit is done.
    enum class Moment { BeforeSave, BeforeCommit, Committed };
    using Observer = void (*)(void* context, Moment moment);
    void observe(Observer observer, void* context) {
        observer_ = observer;
        context_ = context;
    }

  private:
    struct Entry {
        uint64_t offset;
        uint32_t length;
        uint32_t check;
    };

    uint64_t used() const;
    void publish(uint64_t used);
    bool inJournal(std::size_t offset, std::size_t length) const;

    std::byte* memory_;
    std::size_t size_;
    JournalHeader& header_;
    std::byte* area_;
    std::size_t capacity_;
    Observer observer_ = nullptr;
    void* context_ = nullptr;
};

}  // namespace qvsim
