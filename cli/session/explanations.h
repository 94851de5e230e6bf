// What the user can do after a failure, or when nothing arrived: the
// provider's text read for causes the client knows, and on the simulated
// adapter the bench as it is at that moment.
#pragma once

#include <cstdint>
#include <string>

#include "j2534_library.h"
#include "options.h"

namespace qvj::client {

// After a failed PassThruOpen of `o`'s device, or a failed PassThruConnect on
// the port `portUid`: what the user can do about it, when the provider's text
// shows a cause the client knows. Nothing otherwise.
void explainOpenFailure(const Options& o, const J2534Library& lib);
// True when it explained something.
bool explainConnectFailure(const std::string& portUid, uint32_t baud, const J2534Library& lib);

// After the provider or the adapter refused a bit rate (`dataRate` 0: no CAN
// FD data phase was asked for): says which and what works, when the
// provider's text shows such a refusal.
void explainBitRateFailure(uint32_t baud, uint32_t dataRate, const J2534Library& lib);

// After the adapter refused a CAN FD data phase rate: says so, when the
// provider's text shows the adapter's refusal.
void explainDataRateFailure(uint32_t rate, uint32_t baud, const J2534Library& lib);

// When nothing arrived on the simulated adapter, at the port `portUid`
// (still open): where frames of other programs come from, with a port on its
// bus another program could take now, and how to see frames within one run.
void hintWhenSilent(const Options& o, const std::string& portUid, uint32_t received);

}  // namespace qvj::client
