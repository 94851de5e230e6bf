// INCA's J2534 backend passes its configuration and capability lists with a
// default-packed header; the core reads them byte-packed.
#pragma once

namespace qvj::endpoint {

inline constexpr const char* kIncaBackendModule = "J2534OCD_DefaultPacking.dll";

// True when the module that contains `returnAddress` is INCA's backend, by its
// file name in any letter case.
[[nodiscard]] bool isIncaBackendCaller(const void* returnAddress);

}  // namespace qvj::endpoint
