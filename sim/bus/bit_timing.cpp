#include "bit_timing.h"

#include <algorithm>
#include <cstdint>

namespace qvsim {
namespace {

constexpr uint32_t kClockKhz = 80'000;
constexpr uint32_t kMaxPrescaler = 256;
constexpr uint32_t kNominalMaxQuanta = 80;
constexpr uint32_t kDataMaxQuanta = 40;
constexpr uint32_t kMinQuanta = 8;
constexpr uint16_t kMinNominalKbps = 10;
constexpr uint16_t kMaxNominalKbps = 1000;
constexpr uint16_t kMaxDataKbps = 8000;

struct Phase {
    uint16_t kbps;
    uint8_t samplePercent;
};

// Picks the most time quanta per bit the prescaler allows, then the phase
// segment 2 closest to the requested sample point.
[[nodiscard]] bool quantise(Phase requested, uint32_t maxQuanta, Phase& programmed) {
    if (requested.kbps == 0 || kClockKhz % requested.kbps != 0) return false;
    if (requested.samplePercent < 50 || requested.samplePercent > 95) return false;
    const uint32_t clocksPerBit = kClockKhz / requested.kbps;
    for (uint32_t quanta = std::min(maxQuanta, clocksPerBit); quanta >= kMinQuanta; --quanta) {
        if (clocksPerBit % quanta != 0 || clocksPerBit / quanta > kMaxPrescaler) continue;
        const uint32_t afterSample = (quanta * (100u - requested.samplePercent) + 50) / 100;
        const uint32_t tseg2 = std::clamp<uint32_t>(afterSample, 1, quanta - 2);
        programmed.kbps = requested.kbps;
        programmed.samplePercent =
            static_cast<uint8_t>((100 * (quanta - tseg2) + quanta / 2) / quanta);
        return true;
    }
    return false;
}

}  // namespace

bool programBitrate(const QvBitrate& requested, bool fdCapable, QvBitrate& programmed) {
    if (requested.nominalKbps < kMinNominalKbps || requested.nominalKbps > kMaxNominalKbps)
        return false;
    Phase nominal{};
    if (!quantise({requested.nominalKbps, requested.nominalSamplePercent}, kNominalMaxQuanta,
                  nominal))
        return false;
    // A classic controller has no data phase; it keeps the requested one as set,
    // so reading the timing back shows what the caller wrote.
    Phase data{requested.dataKbps, requested.dataSamplePercent};
    if (fdCapable && requested.dataKbps != 0) {
        if (requested.dataKbps < requested.nominalKbps || requested.dataKbps > kMaxDataKbps)
            return false;
        if (!quantise({requested.dataKbps, requested.dataSamplePercent}, kDataMaxQuanta, data))
            return false;
    }
    programmed = QvBitrate{};
    programmed.nominalKbps = nominal.kbps;
    programmed.nominalSamplePercent = nominal.samplePercent;
    programmed.dataKbps = data.kbps;
    programmed.dataSamplePercent = data.samplePercent;
    return true;
}

}  // namespace qvsim
