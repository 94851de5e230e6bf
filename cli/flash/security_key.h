// Where the key for a security access seed comes from: the user's own
// program, or one of the simulated ECU's algorithms. No manufacturer's
// algorithm is built in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"

namespace qvj::client {

struct KeySource {
    enum class Kind { Command, Xor, Add } kind = Kind::Command;
    std::vector<std::string> command;  // Command: the program and its arguments; the seed follows them
    uint32_t constant = 0;             // Xor: the mask; Add: what is added
};

// "xor:MASK" or "add:CONST", the number in hex (0x allowed); nullopt with `why`.
std::optional<KeySource> parseKeyAlgorithm(const std::string& text, std::string& why);

// --key-command's text: the program alone when a file of that name exists
// (a path with blanks), otherwise words split at blanks, the first the
// program, with '...' or "..." keeping blanks inside a word. No shell reads
// it: nothing else in it has a meaning. Nullopt with `why`.
std::optional<KeySource> parseKeyCommand(const std::string& text, std::string& why);

enum class KeyOutcome { Key, Failed, Interrupted };

// The key for `seed`; otherwise `error` says what went wrong. A key program
// runs as `wait` says: bounded, ended on `wait.cancelled` (Interrupted).
KeyOutcome computeKey(const KeySource& source, const std::vector<uint8_t>& seed, std::vector<uint8_t>& key,
                      std::string& error, const platform::ChildWait& wait = {});

// "1A2B3C4D": the form the key program is given the seed in.
std::string plainHex(const std::vector<uint8_t>& bytes);

}  // namespace qvj::client
