/*
 * Decides whether the file log runs. Logging is on by default: only a successfully read, four-byte
 * DWORD holding zero turns it off.
 */
#include "log_switch.h"

namespace qvj::diagnostic {

bool fileLogEnabledFrom(platform::StoreResult result, uint32_t type, uint32_t size,
                        uint32_t value) {
    // Result, type and size must all match, because the caller's bytes start zeroed: a failed
    // query could otherwise pass for a stored zero.
    const bool storedZero = result == platform::StoreResult::Ok && type == platform::kTypeDword &&
                            size == sizeof(uint32_t) && value == 0;
    return !storedZero;
}

bool fileLogEnabled() {
    platform::SettingsKey key;
    // A key that is missing or cannot be opened leaves the log on.
    if (platform::SettingsKey::openForQuery(kSettingsPath, key) != platform::StoreResult::Ok)
        return true;
    unsigned char bytes[sizeof(uint32_t)] = {};
    uint32_t type = 0;
    uint32_t size = 0;
    const platform::StoreResult result =
        key.query(kFileLogEnabledValue, bytes, sizeof bytes, type, size);
    // REG_DWORD is little-endian on every platform we build for.
    const uint32_t value = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
                           uint32_t(bytes[3]) << 24;
    return fileLogEnabledFrom(result, type, size, value);
}

}  // namespace qvj::diagnostic
