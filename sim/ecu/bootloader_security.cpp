// SecurityAccess: a seed for an odd level, its key at the level above.
#include "bootloader.h"
#include "key_algorithm.h"

namespace qvsim {
namespace {

// Runs the seed and key exchange that sets unlockedLevel, which the download, the erase and DID
// writes require. A seed request stores the seed and its level in the shared state; the key
// request spends that seed, then either unlocks the level or counts a failure. One seed is
// outstanding at a time, whatever its level.
constexpr uint8_t kSecurityAccess = 0x27;
constexpr uint8_t kPositive = 0x67;
constexpr uint64_t kNsPerMs = 1'000'000;

uint32_t readBigEndian(std::span<const uint8_t> bytes) {
    uint32_t v = 0;
    for (const uint8_t b : bytes) v = v << 8 | b;
    return v;
}

}  // namespace

// The index also selects the level's counters in the state. After a null result it lies past the
// end and must not be used.
const SecurityLevelConfig* Bootloader::level(uint8_t requestSeedLevel, std::size_t& index) const {
    const auto& levels = boot().security;
    for (index = 0; index < levels.size(); ++index)
        if (levels[index].level == requestSeedLevel) return &levels[index];
    return nullptr;
}

// The generator's state must not be 0: each step would give 0 again and the loop would not end.
uint32_t Bootloader::nextSeed(uint8_t length) {
    uint32_t& x = edit().random;
    const uint32_t mask = length == 2 ? 0xFFFFu : 0xFFFFFFFFu;
    do {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
    } while ((x & mask) == 0);  // a zero seed means unlocked
    return x & mask;
}

Bootloader::Answer Bootloader::securityAccess(const Request& r) {
    if (session() == kDefaultSession) return refuse(kSecurityAccess, nrc::kServiceNotInSession);
    if (r.size() < 2) return refuse(kSecurityAccess, nrc::kIncorrectLength);
    const uint8_t sub = r.bytes[1];
    const bool requestSeed = sub % 2 == 1;
    std::size_t index = 0;
    // A key belongs to the level below it: sub-function 2 looks up level 1.
    const SecurityLevelConfig* config = level(requestSeed ? sub : static_cast<uint8_t>(sub - 1), index);
    if (sub == 0 || sub >= 0x7F || !config) return refuse(kSecurityAccess, nrc::kSubFunctionNotSupported);
    const SecurityLevelState& counters = state().levels[index];
    if (requestSeed) {
        Bytes answer{kPositive, sub};
        if (state().unlockedLevel == sub) {
            answer.resize(2u + config->seedLength, 0x00);
            return answer;
        }
        if (counters.delayUntilNs > r.nowNs) return refuse(kSecurityAccess, nrc::kDelayNotExpired);
        const uint32_t seed = nextSeed(config->seedLength);
        BootState& s = edit();
        s.seedLevel = sub;
        s.seed = seed;
        for (int i = config->seedLength - 1; i >= 0; --i) answer.push_back(static_cast<uint8_t>(seed >> (8 * i)));
        return answer;
    }
    if (r.size() != 2u + config->seedLength) return refuse(kSecurityAccess, nrc::kIncorrectLength);
    if (state().seedLevel != config->level) return refuse(kSecurityAccess, nrc::kSequenceError);
    const uint32_t key = readBigEndian(r.bytes.subspan(2));
    BootState& s = edit();
    // The seed value itself stays for the comparison below.
    s.seedLevel = 0;  // a seed answers one key
    SecurityLevelState& c = s.levels[index];
    if (key == expectedKey(*config, s.seed)) {
        c.failed = 0;
        s.unlockedLevel = config->level;
        return Bytes{kPositive, sub};
    }
    // With 3 attempts, two wrong keys get 0x35; the third gets 0x36, starts the delay and sets the
    // count back to 0.
    if (++c.failed < config->attempts) return refuse(kSecurityAccess, nrc::kInvalidKey);
    c.failed = 0;
    c.delayUntilNs = r.nowNs + uint64_t{config->delayMs} * kNsPerMs;
    return refuse(kSecurityAccess, nrc::kExceededAttempts);
}

}  // namespace qvsim
