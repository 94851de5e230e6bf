// One recorded event as it waits in the ring: fixed size, so recording copies
// and never allocates.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvj::diagnostic {

struct LogEntry {
    static constexpr size_t kScopeNameSize = 40;
    static constexpr size_t kEventNameSize = 40;
    static constexpr size_t kDetailSize = 256;

    uint64_t filetime = 0;  // 100 ns units since 1601-01-01 UTC
    int64_t qpc = 0;
    uint32_t thread = 0;
    uint32_t scopeId = 0;
    uint32_t a = 0;
    uint32_t b = 0;
    uint32_t c = 0;
    bool detailTruncated = false;
    char scopeName[kScopeNameSize] = {};
    char eventName[kEventNameSize] = {};
    char detail[kDetailSize] = {};
};

// Copies `source` (null: empty) into `target`, cut to the field, always
// terminated. True when the text did not fit whole.
template <size_t N>
bool copyText(char (&target)[N], const char* source) {
    size_t i = 0;
    if (source != nullptr) {
        for (; i + 1 < N && source[i] != '\0'; ++i) target[i] = source[i];
    }
    target[i] = '\0';
    return source != nullptr && source[i] != '\0';
}

}  // namespace qvj::diagnostic
