// The build flavour: the 32-bit x86 core differs from the 64-bit one in a few
// places only, all switched by this constant. Native tests compile those places
// a second time with QVJ_FLAVOUR_32=1, since the 32-bit binary cannot run here.
#pragma once

#ifndef QVJ_FLAVOUR_32
#define QVJ_FLAVOUR_32 0
#endif

namespace qvj {

inline constexpr bool kFlavour32 = QVJ_FLAVOUR_32 != 0;
inline constexpr unsigned kPointerBits = kFlavour32 ? 32u : 64u;

}  // namespace qvj
