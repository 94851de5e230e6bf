/*
 * Option text becomes a KeySource in the two parsers, and computeKey turns that source and a seed
 * into a key. The built-in algorithms do arithmetic on the seed as a number; a command gets the
 * seed in hex as its last argument, and its output is read as the key. The parsers report a fault
 * as nullopt with `why`, computeKey through its outcome and `error`. The key is written only when
 * the outcome is Key, so a caller's buffer is unchanged after a failure or an interruption.
 */
#include "security_key.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "frames.h"
#include "shown_text.h"

namespace qvj::client {
namespace {

// The seed as a big-endian number of its own width, for the algorithms.
bool seedWord(const std::vector<uint8_t>& seed, uint32_t& value, std::string& error) {
    // The width is kept by the caller too: it decides the mask and the length of the key.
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

// The reverse of seedWord: the lowest byte goes last, so 0x1A2B at width 2 gives 1A 2B and leading
// zero bytes are kept.
std::vector<uint8_t> wordBytes(uint32_t value, size_t width) {
    std::vector<uint8_t> out(width);
    for (size_t i = 0; i < width; ++i) out[width - 1 - i] = uint8_t(value >> (8 * i));
    return out;
}

// Words at blanks; '...' and "..." keep blanks (and the other quote) inside a word.
bool splitWords(const std::string& text, std::vector<std::string>& words, std::string& why) {
    // `inWord` is kept apart from `word` because a quoted word may be empty: '' still yields an
    // argument. Quotes may also open mid-word: a "b c"d gives the two words a and b cd. A
    // backslash is an ordinary character here, so it escapes no quote.
    std::string word;
    bool inWord = false;
    char quote = 0;
    for (const char c : text) {
        if (quote != 0) {
            if (c == quote) {
                quote = 0;
            } else {
                word += c;
            }
        } else if (c == '\'' || c == '"') {
            quote = c;
            inWord = true;
        } else if (c == ' ' || c == '\t') {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (quote != 0) {
        why = std::string("--key-command: the quote ") + quote + " in \"" + shownText(text) + "\" is not closed";
        return false;
    }
    // The last word has no blank after it to push it.
    if (inWord) words.push_back(word);
    return true;
}

// With the error_code overload a path that is missing or can't be examined counts as no file
// instead of throwing.
bool isFile(const std::string& path) {
    std::error_code failed;
    return std::filesystem::is_regular_file(std::filesystem::path(path), failed);
}

// The program and its arguments as the user would type them again.
std::string commandText(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) {
        if (!out.empty()) out += ' ';
        // An empty word needs quotes as well, or it would vanish from the message.
        const bool plain = !w.empty() && w.find_first_of(" \t'\"") == std::string::npos;
        out += plain ? w : (w.find('\'') == std::string::npos ? "'" + w + "'" : "\"" + w + "\"");
    }
    return shownText(out);
}

}  // namespace

std::optional<KeySource> parseKeyCommand(const std::string& text, std::string& why) {
    KeySource s;
    s.kind = KeySource::Kind::Command;
    // A path with blanks that names a file is the program, whole (under
    // "Program Files", say): splitting it would name another.
    if (text.find_first_of(" \t'\"") != std::string::npos && isFile(text)) {
        s.command = {text};
    } else if (!splitWords(text, s.command, why)) {
        return std::nullopt;
    }
    // Text that is empty or all blanks splits without a fault but into no words; computeKey takes
    // the first word as the program.
    if (s.command.empty()) {
        why = "--key-command needs a program";
        return std::nullopt;
    }
    return s;
}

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
    // Without a colon `name` is the whole text, so this test must come before colon + 1 is used
    // below.
    if (colon == std::string::npos || (name != "xor" && name != "add")) {
        why = "--key-algorithm takes xor:MASK or add:CONST (hex), not \"" + text + "\"";
        return std::nullopt;
    }
    std::string digits = text.substr(colon + 1);
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits = digits.substr(2);
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(digits.c_str(), &end, 16);
    // strtoull alone is too lenient: it takes a sign, stops quietly at the first character that is
    // no digit, and returns 0 for empty text. At most 8 digits keeps the value within 32 bits, so
    // the cast below loses nothing.
    if (digits.empty() || digits.size() > 8 || *end != '\0' || errno != 0 || digits[0] == '-' || digits[0] == '+') {
        why = "--key-algorithm " + name + ": \"" + text.substr(colon + 1) + "\" is not a 32-bit hex number";
        return std::nullopt;
    }
    KeySource s;
    s.kind = name == "xor" ? KeySource::Kind::Xor : KeySource::Kind::Add;
    s.constant = uint32_t(v);
    return s;
}

KeyOutcome computeKey(const KeySource& source, const std::vector<uint8_t>& seed, std::vector<uint8_t>& key,
                      std::string& error, const platform::ChildWait& wait) {
    if (source.kind != KeySource::Kind::Command) {
        uint32_t value = 0;
        if (!seedWord(seed, value, error)) return KeyOutcome::Failed;
        const uint32_t mask = seed.size() == 2 ? 0xFFFFu : 0xFFFFFFFFu;
        // The sum may carry out of the seed's width, and the mask drops the carry: seed FFFF with
        // add:1 gives 0x10000, so the key is 00 00. For a 2-byte seed the upper half of the
        // constant has no effect either.
        const uint32_t k = source.kind == KeySource::Kind::Xor ? value ^ source.constant : value + source.constant;
        key = wordBytes(k & mask, seed.size());
        return KeyOutcome::Key;
    }
    // A default KeySource is of kind Command with no words, and front() below needs one.
    if (source.command.empty()) {
        error = "--key-command needs a program";
        return KeyOutcome::Failed;
    }
    const std::string seedText = plainHex(seed);
    const std::vector<std::string> arguments = [&] {
        std::vector<std::string> a(source.command.begin() + 1, source.command.end());
        a.push_back(seedText);
        return a;
    }();
    const platform::ChildRun run = platform::runChild(source.command.front(), arguments, wait);
    const std::string who = "--key-command " + commandText(source.command) + " " + seedText;
    // Ctrl-C reaches the program too when it shares our terminal: how it
    // ended then is no fault of its own.
    if (run.cancelled || (wait.cancelled && wait.cancelled())) {
        error = who + ": interrupted" + (run.cancelled ? "; the program was ended" : "");
        return KeyOutcome::Interrupted;
    }
    if (!run.started) {
        error = who + ": cannot start " + commandText({source.command.front()}) + ": " + run.error;
        return KeyOutcome::Failed;
    }
    if (run.timedOut) {
        error = who + ": no key within " + std::to_string(wait.limitMs / 1000) + " s (--key-timeout); the program "
                "was ended";
        return KeyOutcome::Failed;
    }
    if (run.exitCode != 0) {
        // A negative exit code comes with the run's own error text when there is one; otherwise
        // the number is shown.
        error = who + (run.exitCode < 0 && !run.error.empty() ? ": " + run.error
                                                               : ": exit status " + std::to_string(run.exitCode));
        return KeyOutcome::Failed;
    }
    // Programs usually end their output with a line break, which is no part of the key.
    std::string text = run.output;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text = text.substr(2);
    const auto bytes = parseHexBytes(text);
    if (!bytes || bytes->empty()) {
        // Cut before escaping, so that no \xHH is split and the limit counts the program's own
        // bytes.
        const std::string shown = shownText(text.size() > 40 ? text.substr(0, 40) : text) + (text.size() > 40 ? "..." : "");
        error = who + ": printed \"" + shown + "\", not a key in hex (e.g. 1A2B3C4D)";
        return KeyOutcome::Failed;
    }
    key = *bytes;
    return KeyOutcome::Key;
}

}  // namespace qvj::client
