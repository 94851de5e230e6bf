// Where the key for a security access seed comes from: the user's own
// program, or one of the simulated ECU's algorithms. No manufacturer's
// algorithm is built in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvj::client {

struct KeySource {
    enum class Kind { Command, Xor, Add } kind = Kind::Command;
    std::string command;    // Command: the program, run with the seed as one argument
    uint32_t constant = 0;  // Xor: the mask; Add: what is added
};

// "xor:MASK" or "add:CONST", the number in hex (0x allowed); nullopt with `why`.
std::optional<KeySource> parseKeyAlgorithm(const std::string& text, std::string& why);

// The key for `seed`; false with `error` saying what went wrong.
bool computeKey(const KeySource& source, const std::vector<uint8_t>& seed, std::vector<uint8_t>& key,
                std::string& error);

// "1A2B3C4D": the form the key program is given the seed in.
std::string plainHex(const std::vector<uint8_t>& bytes);

}  // namespace qvj::client
