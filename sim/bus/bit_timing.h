// What the controller actually programs for a requested bit timing.
#pragma once

#include "qvapi.h"

namespace qvsim {

// False when the controller cannot run the requested rates at all. Sample
// points come back quantised to the time quanta the rate allows. A port
// without CAN FD programs no data phase (data rate 0).
[[nodiscard]] bool programBitrate(const QvBitrate& requested, bool fdCapable,
                                  QvBitrate& programmed);

}  // namespace qvsim
