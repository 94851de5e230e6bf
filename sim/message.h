// A message built from pieces by appending. GCC 12 at -O3 reads chains of
// `"text" + std::string` as overlapping copies (-Wrestrict) in some builds.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace qvsim {

inline std::string message(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (const std::string_view part : parts) out.append(part.data(), part.size());
    return out;
}

}  // namespace qvsim
