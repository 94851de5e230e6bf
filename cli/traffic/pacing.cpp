#include "pacing.h"

#include <thread>

namespace qvj::client {
namespace {

// A sleep ends up to a timer tick late (on Windows whole milliseconds, with
// the 1 ms resolution the provider's worker holds while a channel is open):
// sleep to just before the moment, spin the rest.
constexpr auto kSpunBeforeDue = std::chrono::microseconds(2000);

}  // namespace

void waitUntil(std::chrono::steady_clock::time_point due) {
    if (due - std::chrono::steady_clock::now() > kSpunBeforeDue) std::this_thread::sleep_until(due - kSpunBeforeDue);
    while (std::chrono::steady_clock::now() < due) std::this_thread::yield();
}

}  // namespace qvj::client
