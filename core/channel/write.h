#pragma once

#include <cstdint>

#include "j2534/j2534.h"

namespace qvj {

class Channel;

// Checks a message against the channel before it is queued; on failure the
// detail text is set. Channel lock held.
uint32_t validateTransmitMessage(Channel& channel, const j2534::PASSTHRU_MSG& message);

}  // namespace qvj
