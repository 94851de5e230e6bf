// The text PassThruGetLastError gives for a library reached through the
// bridge: per calling thread, as a provider keeps it. The host's own texts
// come back with each failure; the bridge's carry its name.
#pragma once

#include <cstdint>
#include <string>

namespace qvj::bridge {

inline constexpr const char* kTextPrefix = "QVJ2534 bridge: ";

void setLastError(const char* text);
// The bridge's own failure: `text` after the prefix, cut to 79 characters.
uint32_t failBridge(uint32_t status, const std::string& text);
// A caller's argument the bridge refuses itself, in a provider's words.
uint32_t failArgument(uint32_t status, const char* text);
// PassThruGetLastError.
uint32_t copyLastError(char* pErrorDescription);

}  // namespace qvj::bridge
