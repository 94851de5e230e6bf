/*
 * Holds the library and API version strings as compile-time constants.
 */
#pragma once

namespace qvj {

inline constexpr const char* kLibraryVersion = "1.0.3.1";
inline constexpr const char* kApiVersion = "04.04";

}  // namespace qvj
