/*
 * Computes the key that answers a security access seed, either by a built-in XOR or addition or by
 * running the user's program. parseKeyAlgorithm() turns the option text into a KeySource, and
 * computeKey() applies it to a seed. The built-in path goes from bytes to a number and back at the
 * seed's width; the command path exchanges hex text with the child process.
 */
#include "security_key.h"

#include <cerrno>
#include <cstdlib>

#include "child_process.h"
#include "frames.h"

namespace qvj::client {
namespace {

// The seed as a big-endian number of its own width, for the algorithms.
bool seedWord(const std::vector<uint8_t>& seed, uint32_t& value, std::string& error) {
    if (seed.size() != 2 && seed.size() != 4) {
        error = "the built-in algorithms take 2- or 4-byte seeds, the ECU sent " + std::to_string(seed.size()) +
                " bytes; use --key-command";
        return false;
    }
    value = 0;
    // The first byte ends up highest: 12 34 gives 0x1234.
    for (const uint8_t b : seed) value = value << 8 | b;
    return true;
}

std::vector<uint8_t> wordBytes(uint32_t value, size_t width) {
    std::vector<uint8_t> out(width);
    // Fills from the last byte backwards, so 0x1234 at width 2 gives 12 34.
    for (size_t i = 0; i < width; ++i) out[width - 1 - i] = uint8_t(value >> (8 * i));
    return out;
}

}  // namespace

std::string plainHex(const std::vector<uint8_t>& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (const uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0xF];
    }
    return out;
}

std::optional<KeySource> parseKeyAlgorithm(const std::string& text, std::string& why) {
    const size_t colon = text.find(':');
    const std::string name = text.substr(0, colon);
    // Without a colon, name is the whole text, so a bare "xor" would pass the name test alone.
    if (colon == std::string::npos || (name != "xor" && name != "add")) {
        why = "--key-algorithm takes xor:MASK or add:CONST (hex), not \"" + text + "\"";
        return std::nullopt;
    }
    std::string digits = text.substr(colon + 1);
    // A lone "0x" is left as it is and refused below, where strtoull stops at the x.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits = digits.substr(2);
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(digits.c_str(), &end, 16);
    // strtoull accepts a sign and would wrap "-1" to a huge number, so signs are refused here.
    // Eight digits at most keep the value within 32 bits.
    if (digits.empty() || digits.size() > 8 || *end != '\0' || errno != 0 || digits[0] == '-' || digits[0] == '+') {
        why = "--key-algorithm " + name + ": \"" + text.substr(colon + 1) + "\" is not a 32-bit hex number";
        return std::nullopt;
    }
    KeySource s;
    s.kind = name == "xor" ? KeySource::Kind::Xor : KeySource::Kind::Add;
    s.constant = uint32_t(v);
    return s;
}

bool computeKey(const KeySource& source, const std::vector<uint8_t>& seed, std::vector<uint8_t>& key,
                std::string& error) {
    if (source.kind != KeySource::Kind::Command) {
        uint32_t value = 0;
        if (!seedWord(seed, value, error)) return false;
        // Keeps the result at the seed's width: seed FF FF with add:1 gives 0x10000, masked to 00
        // 00.
        const uint32_t mask = seed.size() == 2 ? 0xFFFFu : 0xFFFFFFFFu;
        const uint32_t k = source.kind == KeySource::Kind::Xor ? value ^ source.constant : value + source.constant;
        key = wordBytes(k & mask, seed.size());
        return true;
    }
    const std::string seedText = plainHex(seed);
    const platform::ChildRun run = platform::runChild(source.command, {seedText});
    const std::string who = "--key-command " + source.command + " " + seedText;
    if (!run.started) {
        error = who + ": cannot start it: " + run.error;
        return false;
    }
    // A negative code is reported with run.error, a positive one as the program's exit status.
    if (run.exitCode != 0) {
        error = who + (run.exitCode < 0 ? ": " + run.error : ": exit status " + std::to_string(run.exitCode));
        return false;
    }
    // Line ends and spaces after the key are dropped, so a program may finish its output with a
    // newline.
    std::string text = run.output;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text = text.substr(2);
    const auto bytes = parseHexBytes(text);
    if (!bytes || bytes->empty()) {
        const std::string shown = text.size() > 40 ? text.substr(0, 40) + "..." : text;
        error = who + ": printed \"" + shown + "\", not a key in hex (e.g. 1A2B3C4D)";
        return false;
    }
    // Set only on success; the key may differ in length from the seed.
    key = *bytes;
    return true;
}

}  // namespace qvj::client
