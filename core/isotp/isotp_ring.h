// A first-in first-out ring of fixed capacity: a full ring refuses, it never grows.
#pragma once

#include <array>
#include <cstddef>
#include <utility>

namespace qvj::isotp {

template <class T, size_t N>
class FixedRing {
public:
    static constexpr size_t capacity = N;

    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    bool full() const { return count_ == N; }

    T& operator[](size_t i) { return items_[(head_ + i) % N]; }
    const T& operator[](size_t i) const { return items_[(head_ + i) % N]; }
    T& front() { return items_[head_]; }
    const T& front() const { return items_[head_]; }

    // The slot at the back, or nullptr when full. The slot holds whatever was
    // there before; the caller fills it completely.
    T* appendSlot() {
        if (full()) return nullptr;
        T* slot = &items_[(head_ + count_) % N];
        ++count_;
        return slot;
    }

    T takeFront() {
        T value = std::move(items_[head_]);
        items_[head_] = T{};
        head_ = (head_ + 1) % N;
        --count_;
        return value;
    }

    // Removes the items the predicate picks, keeping the order of the rest.
    // The predicate sees each item once, with its position.
    template <class Pred>
    size_t removeIf(Pred pred) {
        size_t kept = 0;
        const size_t n = count_;
        for (size_t i = 0; i < n; ++i) {
            T& item = (*this)[i];
            if (pred(item, i)) continue;
            if (kept != i) (*this)[kept] = std::move(item);
            ++kept;
        }
        for (size_t i = kept; i < n; ++i) (*this)[i] = T{};
        count_ = kept;
        return n - kept;
    }

    void clear() {
        for (size_t i = 0; i < count_; ++i) (*this)[i] = T{};
        head_ = 0;
        count_ = 0;
    }

private:
    std::array<T, N> items_{};
    size_t head_ = 0;
    size_t count_ = 0;
};

}  // namespace qvj::isotp

#include <cstring>
#include <memory>
#include <new>

#include "j2534/j2534.h"

namespace qvj::isotp {

// Received messages, oldest first, at most N. The storage (N full messages) is
// taken on first use only: an engine that never receives never pays for it.
template <size_t N>
class MessageRing {
public:
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }

    // A slot at the back with a zeroed header, or nullptr when full (or
    // without memory). The caller writes the data it reports in DataSize.
    j2534::PASSTHRU_MSG* appendSlot() {
        if (count_ == N) return nullptr;
        if (!slots_) {
            slots_.reset(new (std::nothrow) j2534::PASSTHRU_MSG[N]);
            if (!slots_) return nullptr;
        }
        j2534::PASSTHRU_MSG* slot = &slots_[(head_ + count_) % N];
        std::memset(slot, 0, offsetof(j2534::PASSTHRU_MSG, Data));
        ++count_;
        return slot;
    }

    // Copies the oldest message out, bytes past its DataSize zeroed.
    void takeFront(j2534::PASSTHRU_MSG& out) {
        const j2534::PASSTHRU_MSG& m = slots_[head_];
        const size_t used = m.DataSize < sizeof m.Data ? m.DataSize : sizeof m.Data;
        std::memcpy(&out, &m, offsetof(j2534::PASSTHRU_MSG, Data) + used);
        std::memset(out.Data + used, 0, sizeof out.Data - used);
        head_ = (head_ + 1) % N;
        --count_;
    }

    void clear() {
        head_ = 0;
        count_ = 0;
    }

private:
    std::unique_ptr<j2534::PASSTHRU_MSG[]> slots_;
    size_t head_ = 0;
    size_t count_ = 0;
};

}  // namespace qvj::isotp
