// The endpoint's own detail text for PassThruGetLastError, one per thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvj::endpoint {

inline constexpr size_t kErrorTextBytes = 80;

// The calling thread's text ("No error" until a call of this thread fails).
const char* endpointErrorText();
// Stores at most 79 characters of `text`, reading no further than `available`
// bytes (a buffer the core filled need not be terminated).
void setEndpointErrorText(const char* text, size_t available = SIZE_MAX);
// Stores the text and returns `status`.
[[nodiscard]] uint32_t failEndpoint(uint32_t status, const char* text);
// PassThruGetLastError: the thread's text into the caller's 80-byte buffer.
[[nodiscard]] uint32_t copyEndpointErrorText(char* pErrorDescription) noexcept;

}  // namespace qvj::endpoint
