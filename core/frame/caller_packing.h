// INCA's J2534 backend lays out configuration lists with default packing; the
// 64-bit core cannot read those and refuses that caller up front.
#pragma once

#include <string_view>

namespace qvj {

inline constexpr const char* kIncaBackendModule = "J2534OCD_DefaultPacking.dll";
inline constexpr const char* kTextPackingDiffers = "INCA J2534 backend packing differs from this provider";

// False only when the module containing `callerAddress` is INCA's backend (64-bit build).
bool callerPackingMatches(const void* callerAddress, const char* stepName);
// The decision on a module's file name (path or bare name).
bool packingMatchesModuleName(std::string_view fileName);

}  // namespace qvj
