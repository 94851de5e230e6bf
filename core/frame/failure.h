// How every failure of the core is reported: the calling thread's detail text
// for PassThruGetLastError, an "ERROR" event and a trace line.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvj {

inline constexpr size_t kLastErrorBytes = 80;

// The calling thread's text of its most recent failure ("No error" before any).
const char* lastErrorText();

// Stores `text` (cut to 79 characters) as the thread's detail text, records and
// traces "ERROR", and returns `status`.
uint32_t failCall(uint32_t status, const char* text);
// failCall with the mapped status and "<operation>: QVAPI status 0x<status>".
uint32_t failNative(uint32_t nativeStatus, const char* operation);
// failCall inside a scope set just for it (exports that hold no scope).
uint32_t failScoped(const char* exportName, uint32_t id, uint32_t status, const char* text);

uint32_t mapNativeStatus(uint32_t nativeStatus);

}  // namespace qvj

namespace qvj {

// Sets the thread's detail text only: no event, no trace line (answers that are
// not failures, such as an empty read).
void setLastErrorText(const char* text);

}  // namespace qvj
