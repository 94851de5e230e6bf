// Adapter time stamps on a continuous scale. J2534 stamps a message with the
// adapter's 32-bit microsecond clock, which wraps every 71.6 minutes; how many
// wraps lie before a message is decided from the time stamps and the host's
// clock together.
#pragma once

#include <cstdint>

namespace qvj::client {

class AdapterClock {
public:
    // Microseconds on the adapter's clock, extended past its wraps, for a
    // message stamped `stamp` and read at `hostUs` (a monotonic host clock).
    int64_t extend(uint32_t stamp, int64_t hostUs);

private:
    bool started_ = false;
    int64_t last_ = 0;
    // Host time less adapter time, the smallest seen: a message is read after
    // it left the wire, never before, so the smallest difference is the
    // closest to the clocks' true offset.
    int64_t offset_ = 0;
};

}  // namespace qvj::client
