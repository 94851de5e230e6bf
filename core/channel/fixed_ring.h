// A FIFO with a fixed capacity: reaching the limit is the caller's status,
// never growth.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <utility>

namespace qvj {

template <typename T, size_t Capacity>
class FixedRing {
public:
    FixedRing() : slots_(std::make_unique<std::array<T, Capacity>>()) {}

    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    bool full() const { return count_ == Capacity; }
    static constexpr size_t capacity() { return Capacity; }

    // False when full.
    bool push(const T& value) {
        if (full()) return false;
        (*slots_)[(head_ + count_) % Capacity] = value;
        ++count_;
        return true;
    }
    T& front() { return (*slots_)[head_]; }
    const T& front() const { return (*slots_)[head_]; }
    T& at(size_t index) { return (*slots_)[(head_ + index) % Capacity]; }
    const T& at(size_t index) const { return (*slots_)[(head_ + index) % Capacity]; }
    void pop() {
        (*slots_)[head_] = T{};
        head_ = (head_ + 1) % Capacity;
        --count_;
    }
    // Removes the element at `index`, keeping the order of the others.
    T take(size_t index) {
        T value = std::move(at(index));
        for (size_t i = index; i + 1 < count_; ++i) at(i) = std::move(at(i + 1));
        at(count_ - 1) = T{};
        --count_;
        return value;
    }
    void clear() {
        while (!empty()) pop();
    }

private:
    std::unique_ptr<std::array<T, Capacity>> slots_;  // large records live on the heap, once
    size_t head_ = 0;
    size_t count_ = 0;
};

}  // namespace qvj
