// Bytes of a fuzz input taken a piece at a time; past the end everything reads 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qvj::fuzz {

class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool more() const { return pos_ < size_; }
    size_t left() const { return size_ - pos_; }
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= uint32_t(byte()) << (8 * i);
        return v;
    }
    void bytes(void* out, size_t n) {
        auto* p = static_cast<uint8_t*>(out);
        for (size_t i = 0; i < n; ++i) p[i] = byte();
    }
    template <typename T, size_t N>
    T pick(const T (&values)[N]) { return values[byte() % N]; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// A broken invariant: say where and stop, so the fuzzer keeps the input.
[[noreturn]] inline void broken(const char* what, int line) {
    std::fprintf(stderr, "invariant broken at line %d: %s\n", line, what);
    std::abort();
}

}  // namespace qvj::fuzz

#define QVJ_FUZZ_CHECK(condition) \
    do {                          \
        if (!(condition)) ::qvj::fuzz::broken(#condition, __LINE__); \
    } while (0)
