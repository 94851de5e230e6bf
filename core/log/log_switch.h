// The FileLogEnabled switch: logging is off only for a REG_DWORD 0.
#pragma once

#include <cstdint>

#include "platform.h"

namespace qvj::diagnostic {

inline constexpr const char* kSettingsPath = "Software\\QUARVIS\\J2534";
inline constexpr const char* kFileLogEnabledValue = "FileLogEnabled";

// The decision on what the store gave back for the value.
bool fileLogEnabledFrom(platform::StoreResult result, uint32_t type, uint32_t size, uint32_t value);
// Reads the switch from the settings store.
bool fileLogEnabled();

}  // namespace qvj::diagnostic
