/*
 * Works out a frame's time on the wire, taking 500 kbit/s for a zero nominal rate and the nominal
 * rate for a zero data rate.
 */
#include "wire_time.h"

#include "can/wire_time.h"

namespace qvsim {

uint64_t frameDurationNs(const CanFrame& frame, BusRates rates) {
    const uint16_t nominal = rates.nominalKbps ? rates.nominalKbps : 500;
    const uint16_t data = rates.dataKbps ? rates.dataKbps : nominal;
    const can::FrameShape shape{frame.length(), frame.extended, frame.fd, frame.brs};
    return can::frameWireNs(shape, nominal * 1000u, data * 1000u);
}

}  // namespace qvsim
