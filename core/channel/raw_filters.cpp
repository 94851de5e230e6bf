/*
 * Decides whether a received frame reaches the application by comparing its leading bytes with
 * each filter under that filter's mask; an empty table passes nothing.
 */
#include "raw_filters.h"

namespace qvj {

namespace {

bool matches(const RawFilter& f, const j2534::PASSTHRU_MSG& r) {
    if ((f.pattern.TxFlags & j2534::CAN_29BIT_ID) != (r.RxStatus & j2534::CAN_29BIT_ID)) return false;
    const uint32_t n = f.pattern.DataSize;
    // A pattern of size 0 matches any frame of the same ID width.
    if (r.DataSize < n || n > sizeof r.Data) return false;
    // With mask 0xF0, pattern 0x12 accepts 0x1F but not 0x21.
    for (uint32_t i = 0; i < n; ++i)
        if ((r.Data[i] & f.mask.Data[i]) != (f.pattern.Data[i] & f.mask.Data[i])) return false;
    return true;
}

}  // namespace

bool rawFilterAccepts(const RawFilterTable& filters, const j2534::PASSTHRU_MSG& received) {
    bool passed = false;
    for (const auto& [id, filter] : filters) {
        if (!matches(filter, received)) continue;
        // One matching block filter settles it, whatever passed before.
        if (filter.type == j2534::BLOCK_FILTER) return false;
        passed = true;
    }
    return passed;
}

size_t countFilters(const RawFilterTable& filters, uint32_t type) {
    size_t n = 0;
    for (const auto& [id, filter] : filters) n += filter.type == type ? 1 : 0;
    return n;
}

}  // namespace qvj
