// A first-in first-out ring of fixed capacity over the bench's memory: its head
// and size in one place, its items in another. A full ring refuses, or drops
// its oldest item for logs that keep the newest.
#pragma once

#include <cstdint>

#include "damage.h"
#include "journal.h"
#include "state.h"

namespace qvsim {

template <class T>
class Ring {
  public:
    Ring(const RingState& state, const T* items, uint32_t capacity, Journal& journal)
        : state_(&state), items_(items), capacity_(capacity), journal_(&journal) {}

    uint32_t capacity() const { return capacity_; }
    uint32_t size() const {
        check();
        return state_->size;
    }
    bool empty() const { return size() == 0; }
    bool full() const { return size() == capacity_; }

    const T& operator[](uint32_t i) const { return items_[slot(i)]; }
    const T& front() const { return (*this)[0]; }
    T& editFront() { return journal_->edit((*this)[0]); }

    [[nodiscard]] bool pushBack(const T& item) {
        if (full()) return false;
        journal_->edit(items_[slot(state_->size)]) = item;
        ++journal_->edit(*state_).size;
        return true;
    }
    void pushBackEvicting(const T& item) {
        if (full()) popFront();
        (void)pushBack(item);
    }
    void popFront() {
        if (empty()) return;
        RingState& s = journal_->edit(*state_);
        s.head = (s.head + 1) % capacity_;
        --s.size;
    }
    // Keeps the oldest `count` items.
    void truncate(uint32_t count) {
        if (count < size()) journal_->edit(*state_).size = count;
    }

  private:
    void check() const {
        if (state_->head >= capacity_ || state_->size > capacity_)
            throw Damaged(message({"ring ", std::to_string(state_->head), "+", std::to_string(state_->size)}));
    }
    // Position `i` from the head, wrapping; `i` may be the one past the end.
    uint32_t slot(uint32_t i) const {
        check();
        return (state_->head + i) % capacity_;
    }

    const RingState* state_;
    const T* items_;
    uint32_t capacity_;
    Journal* journal_;
};

}  // namespace qvsim
