/*
 * Replaces global new and delete with malloc and free, counting news on threads that switched
 * counting on.
 */
#include "allocation_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

thread_local bool counting = false;
std::atomic<size_t> counted{0};

}  // namespace

void* operator new(std::size_t size) {
    if (counting) ++counted;
    // malloc(0) may return null, which would throw here as if memory had run out.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace qvj::test {

void countAllocations(bool on) {
    // Switching off keeps the total for reading afterwards.
    if (on) counted = 0;
    counting = on;
}

size_t allocationsCounted() { return counted.load(); }

}  // namespace qvj::test
