/*
 * Turns the JSON description of a node's bootloader into a BootloaderConfig. parseBootloader goes
 * through the top-level keys and hands nested objects and lists to their own parsers, passing
 * along a growing path such as ".memory[2].size" so that an error names the exact place. Objects
 * are checked for shape and unknown keys before their values are read, and a key left out keeps
 * the config type's default unless it is required. The first failure ends the parse by throwing.
 */
#include "bench_bootloader.h"

#include <algorithm>

#include "bench_json.h"

namespace qvsim {
namespace {

using nlohmann::json;
using namespace bench_json;

// In the order of BootloaderConfig::sessions, which Bootloader::timing indexes with the session
// number less one: default is 1, programming 2, extended 3.
constexpr const char* kSessionNames[] = {"default", "programming", "extended"};

void objectExpected(const json& j, const std::string& where) {
    if (!j.is_object()) fail(where + ": expected an object");
}

// Keys the object may hold: a misspelt one would otherwise leave a default in place silently.
void onlyKeys(const json& j, const std::string& where, std::initializer_list<const char*> keys) {
    for (const auto& item : j.items())
        if (std::none_of(keys.begin(), keys.end(), [&](const char* k) { return item.key() == k; }))
            fail(where + ": unknown key \"" + item.key() + "\"");
}

// A missing key leaves out as it was, which is how the config types' defaults survive. number
// applies the upper limit and this function the lower one. max must fit T, since the cast does not
// check.
template <class T>
void optionalNumber(const json& j, const char* key, const std::string& where, uint64_t min, uint64_t max, T& out) {
    if (!j.contains(key)) return;
    const uint64_t n = number(j[key], where + "." + key, max);
    if (n < min) fail(where + "." + key + ": out of range");
    out = static_cast<T>(n);
}

bool flag(const json& j, const char* key, const std::string& where, bool fallback) {
    if (!j.contains(key)) return fallback;
    if (!j[key].is_boolean()) fail(where + "." + key + ": expected true or false");
    return j[key].get<bool>();
}

SessionTiming parseSession(const json& j, const std::string& where) {
    objectExpected(j, where);
    onlyKeys(j, where, {"p2_ms", "p2_star_ms"});
    SessionTiming t;
    optionalNumber(j, "p2_ms", where, 0, 0xFFFF, t.p2Ms);
    // The answer to a session request carries P2* as two bytes in steps of 10 ms. That gives the
    // limit, 0xFFFF times 10 = 655350 ms, and the rule that follows: 5005 could not be sent
    // exactly.
    optionalNumber(j, "p2_star_ms", where, 0, 0xFFFFu * 10, t.p2StarMs);
    if (t.p2StarMs % 10 != 0) fail(where + ".p2_star_ms: a multiple of 10");
    return t;
}

SecurityLevelConfig parseLevel(const json& j, const std::string& where) {
    objectExpected(j, where);
    onlyKeys(j, where, {"level", "seed_length", "algorithm", "mask", "constant", "attempts", "delay_ms"});
    SecurityLevelConfig c;
    // Odd levels ask for a seed and the next even one brings the key, so 0x7D goes with 0x7E. The
    // parity test also refuses 0.
    c.level = static_cast<uint8_t>(number(member(j, "level", where), where + ".level", 0x7D));
    if (c.level % 2 == 0) fail(where + ".level: an odd requestSeed level, 0x01 to 0x7D");
    optionalNumber(j, "seed_length", where, 2, 4, c.seedLength);
    if (c.seedLength == 3) fail(where + ".seed_length: 2 or 4");
    // Without an algorithm the level uses xor, whose mask may be left out; add has no default
    // constant and must name one.
    const std::string algorithm = j.contains("algorithm") ? text(j["algorithm"], where + ".algorithm", 8) : "xor";
    if (algorithm == "xor") {
        c.algorithm = KeyAlgorithm::Xor;
        if (j.contains("constant")) fail(where + ".constant: for \"add\" only");
        optionalNumber(j, "mask", where, 0, 0xFFFFFFFF, c.operand);
    } else if (algorithm == "add") {
        c.algorithm = KeyAlgorithm::Add;
        if (j.contains("mask")) fail(where + ".mask: for \"xor\" only");
        c.operand = static_cast<uint32_t>(number(member(j, "constant", where), where + ".constant", 0xFFFFFFFF));
    } else {
        fail(where + ".algorithm: \"xor\" or \"add\"");
    }
    // Needs both the seed length and the operand, so it follows them: 0x12345 is refused with a
    // 2-byte seed and accepted with a 4-byte one.
    if (c.seedLength == 2 && c.operand > 0xFFFF) fail(where + ": the operand of a 2-byte seed is 16 bits");
    optionalNumber(j, "attempts", where, 1, 255, c.attempts);
    optionalNumber(j, "delay_ms", where, 0, 3'600'000, c.delayMs);
    return c;
}

std::vector<MemoryRange> parseMemory(const json& j, const std::string& where) {
    if (!j.is_array() || j.empty() || j.size() > kMaxMemoryRanges)
        fail(where + ": expected 1 to " + std::to_string(kMaxMemoryRanges) + " ranges");
    std::vector<MemoryRange> ranges;
    uint64_t total = 0;
    for (std::size_t i = 0; i < j.size(); ++i) {
        const std::string at = where + "[" + std::to_string(i) + "]";
        objectExpected(j[i], at);
        onlyKeys(j[i], at, {"address", "size"});
        MemoryRange r;
        r.address = static_cast<uint32_t>(number(member(j[i], "address", at), at + ".address", 0xFFFFFFFF));
        r.size = static_cast<uint32_t>(number(member(j[i], "size", at), at + ".size", kMaxImageBytes));
        if (r.size == 0) fail(at + ".size: at least 1");
        // Added in 64 bits, because a 32-bit sum would wrap. Address 0xFFFFF000 with size 0x1000
        // ends at 0x100000000 and is accepted; one byte more is refused.
        if (uint64_t{r.address} + r.size > 0x100000000ull) fail(at + ": runs past 0xFFFFFFFF");
        // Two ranges overlap when each starts before the other ends. Touching is allowed: 0x1000
        // with size 0x100 may be followed by 0x1100.
        for (const auto& o : ranges)
            if (r.address < uint64_t{o.address} + o.size && o.address < uint64_t{r.address} + r.size)
                fail(at + ": overlaps another range");
        // Each size is within kMaxImageBytes already, but the ranges share one image, so their sum
        // is held to the same limit.
        total += r.size;
        if (total > kMaxImageBytes) fail(where + ": more than " + std::to_string(kMaxImageBytes) + " bytes together");
        ranges.push_back(r);
    }
    return ranges;
}

std::vector<DtcConfig> parseDtcs(const json& j, const std::string& where) {
    // Unlike the memory list this one may be empty, which gives a node without trouble codes.
    if (!j.is_array() || j.size() > kMaxDtcs) fail(where + ": expected at most " + std::to_string(kMaxDtcs) + " DTCs");
    std::vector<DtcConfig> dtcs;
    for (std::size_t i = 0; i < j.size(); ++i) {
        const std::string at = where + "[" + std::to_string(i) + "]";
        objectExpected(j[i], at);
        onlyKeys(j[i], at, {"code", "status"});
        DtcConfig d;
        d.code = static_cast<uint32_t>(number(member(j[i], "code", at), at + ".code", 0xFFFFFF));
        optionalNumber(j[i], "status", at, 0, 0xFF, d.status);
        if (std::any_of(dtcs.begin(), dtcs.end(), [&](const DtcConfig& o) { return o.code == d.code; }))
            fail(at + ".code: listed twice");
        dtcs.push_back(d);
    }
    return dtcs;
}

BootFaultConfig parseFaults(const json& j, const std::string& where) {
    objectExpected(j, where);
    onlyKeys(j, where,
             {"negative_at_block", "negative_code", "pending_at_block", "pending_count", "pending_interval_ms",
              "lost_answer_at_block", "reset_at_block"});
    BootFaultConfig f;
    optionalNumber(j, "negative_at_block", where, 0, 0xFFFFFFFF, f.negativeAtBlock);
    optionalNumber(j, "negative_code", where, 0x10, 0xFF, f.negativeCode);
    if (f.negativeCode == 0x78) fail(where + ".negative_code: 0x78 is not a final answer");
    optionalNumber(j, "pending_at_block", where, 0, 0xFFFFFFFF, f.pendingAtBlock);
    optionalNumber(j, "pending_count", where, 1, 100000, f.pendingCount);
    optionalNumber(j, "pending_interval_ms", where, 0, 60000, f.pendingIntervalMs);
    optionalNumber(j, "lost_answer_at_block", where, 0, 0xFFFFFFFF, f.lostAnswerAtBlock);
    optionalNumber(j, "reset_at_block", where, 0, 0xFFFFFFFF, f.resetAtBlock);
    return f;
}

}  // namespace

BootloaderConfig parseBootloader(const json& j, const std::string& where) {
    objectExpected(j, where);
    onlyKeys(j, where,
             {"sessions", "programming_from_default", "s3_ms", "security", "memory", "max_block_length",
              "max_block_length_fd", "erase_us_per_kib", "reset_ms", "dtcs", "dtc_availability", "image_file",
              "faults"});
    BootloaderConfig c;
    if (j.contains("sessions")) {
        const json& s = j["sessions"];
        objectExpected(s, where + ".sessions");
        onlyKeys(s, where + ".sessions", {"default", "programming", "extended"});
        // A session left out keeps the timing BootloaderConfig gives it. One that is present is
        // built from a fresh SessionTiming, so a missing p2_ms inside it takes that type's
        // default, not the value BootloaderConfig holds for this session.
        for (std::size_t i = 0; i < c.sessions.size(); ++i)
            if (s.contains(kSessionNames[i]))
                c.sessions[i] = parseSession(s[kSessionNames[i]], where + ".sessions." + kSessionNames[i]);
    }
    c.programmingFromDefault = flag(j, "programming_from_default", where, true);
    optionalNumber(j, "s3_ms", where, 1, 600'000, c.s3Ms);
    if (j.contains("security")) {
        const json& list = j["security"];
        if (!list.is_array() || list.size() > kMaxSecurityLevels)
            fail(where + ".security: expected at most " + std::to_string(kMaxSecurityLevels) + " levels");
        // The list replaces the default levels and does not add to them; an empty list leaves no
        // level at all.
        c.security.clear();
        for (std::size_t i = 0; i < list.size(); ++i) {
            const std::string at = where + ".security[" + std::to_string(i) + "]";
            const auto level = parseLevel(list[i], at);
            for (const auto& o : c.security)
                if (o.level == level.level) fail(at + ".level: listed twice");
            c.security.push_back(level);
        }
    }
    if (j.contains("memory")) c.memory = parseMemory(j["memory"], where + ".memory");
    // A block length counts the service byte and the sequence counter, so 3 is the least that
    // carries a byte of data.
    optionalNumber(j, "max_block_length", where, 3, kClassicBlockLimit, c.maxBlockLength);
    optionalNumber(j, "max_block_length_fd", where, 3, kFdBlockLimit, c.maxBlockLengthFd);
    optionalNumber(j, "erase_us_per_kib", where, 0, 1'000'000, c.eraseUsPerKib);
    optionalNumber(j, "reset_ms", where, 0, 60'000, c.resetMs);
    if (j.contains("dtcs")) c.dtcs = parseDtcs(j["dtcs"], where + ".dtcs");
    optionalNumber(j, "dtc_availability", where, 0, 0xFF, c.dtcAvailability);
    if (j.contains("image_file")) {
        // Only the path is kept; the file is not opened during parsing.
        c.imageFile = text(j["image_file"], where + ".image_file", 4096);
        if (c.imageFile.empty()) fail(where + ".image_file: empty");
    }
    if (j.contains("faults")) c.faults = parseFaults(j["faults"], where + ".faults");
    return c;
}

}  // namespace qvsim
