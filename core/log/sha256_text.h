#pragma once

#include <string>

#include "platform.h"

namespace qvj::diagnostic {

inline constexpr const char* kHashUnavailable = "unavailable";

// 64 lower-case hex digits of the file's SHA-256, or "unavailable".
std::string fileSha256Text(const platform::NativeString& path);

}  // namespace qvj::diagnostic
