// A queue of fixed capacity: a full queue refuses, it never grows. Storage is
// taken on first use so a bench with many idle ports stays small.
#pragma once

#include <cstddef>
#include <memory>

namespace qvsim {

template <class T>
class FixedQueue {
  public:
    explicit FixedQueue(std::size_t capacity) : capacity_(capacity) {}

    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    bool full() const { return size_ == capacity_; }

    T& operator[](std::size_t i) { return items_[(head_ + i) % capacity_]; }
    const T& operator[](std::size_t i) const { return items_[(head_ + i) % capacity_]; }
    T& front() { return (*this)[0]; }

    [[nodiscard]] bool pushBack(const T& item) {
        if (full()) return false;
        if (!items_) items_ = std::make_unique<T[]>(capacity_);
        items_[(head_ + size_) % capacity_] = item;
        ++size_;
        return true;
    }

    // Keeps the queue ordered by `key`; equal keys stay in arrival order.
    // Arrivals are nearly always in order, so the walk from the back is short.
    template <class Key>
    [[nodiscard]] bool insertOrdered(const T& item, Key key) {
        if (!pushBack(item)) return false;
        for (std::size_t i = size_ - 1; i > 0 && key((*this)[i - 1]) > key((*this)[i]); --i)
            std::swap((*this)[i - 1], (*this)[i]);
        return true;
    }

    void popFront() {
        head_ = (head_ + 1) % capacity_;
        --size_;
    }

    // Drops the oldest item when full, for logs that keep the newest.
    void pushBackEvicting(const T& item) {
        if (full()) popFront();
        (void)pushBack(item);
    }

    template <class Pred>
    std::size_t removeIf(Pred pred) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < size_; ++i)
            if (!pred((*this)[i])) {
                if (kept != i) (*this)[kept] = std::move((*this)[i]);
                ++kept;
            }
        const std::size_t removed = size_ - kept;
        size_ = kept;
        return removed;
    }

    void clear() {
        head_ = 0;
        size_ = 0;
    }

  private:
    std::size_t capacity_;
    std::unique_ptr<T[]> items_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

}  // namespace qvsim
