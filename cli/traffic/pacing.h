// Sending at given moments, as exactly as the system's timers allow (replay's
// spacing; its benchmark).
#pragma once

#include <chrono>

namespace qvj::client {

// Returns at `due` on the steady clock (or at once when it has passed).
void waitUntil(std::chrono::steady_clock::time_point due);

}  // namespace qvj::client
