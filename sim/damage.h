// What a step does when the bench's memory makes no sense: another process
// (or a stray write) damaged it. Every index and size read from the bench is
// checked before use; a bad one ends the step, which is then undone.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "message.h"

namespace qvsim {

struct Damaged : std::runtime_error {
    explicit Damaged(const std::string& what) : std::runtime_error(message({"damaged bench: ", what})) {}
};

// `index` when it names one of `count` items; throws otherwise.
inline uint32_t checked(uint32_t index, uint32_t count, const char* what) {
    if (index >= count) throw Damaged(message({what, " ", std::to_string(index), " of ", std::to_string(count)}));
    return index;
}

}  // namespace qvsim
