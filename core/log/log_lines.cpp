/*
 * Builds the lines of a log file as text and leaves writing them to the caller. Numbers are
 * formatted with snprintf into a local buffer, which is copied to a std::string; texts of varying
 * length are then added through appendJsonQuoted. Objects are assembled by hand, so an added field
 * must bring its own comma and stay before the closing brace.
 */
#include "log_lines.h"

#include <cstdio>
#include <cstring>

#include "json_quote.h"

namespace qvj::diagnostic {

std::string formatSessionHeader(const SessionHeader& header) {
    char buffer[256] = {};
    std::snprintf(buffer, sizeof buffer,
                  "{\"schema\":1,\"event\":\"SESSION_BEGIN\",\"pid\":%lu,\"pointer_bits\":%u,"
                  "\"qpc_frequency\":%lld,\"filetime\":%llu,\"version\":\"%s\"",
                  static_cast<unsigned long>(header.pid), header.pointerBits,
                  static_cast<long long>(header.qpcFrequency),
                  static_cast<unsigned long long>(header.filetime), header.version.c_str());
    std::string line = buffer;
    line += ",\"qvj2534_version\":";
    appendJsonQuoted(line, header.version.c_str());
    // Paths have no fixed length and on Windows contain backslashes, so they bypass the buffer and
    // are escaped.
    line += ",\"module\":";
    appendJsonQuoted(line, header.module.c_str());
    line += ",\"module_sha256\":";
    appendJsonQuoted(line, header.moduleSha256.c_str());
    line += ",\"qvapi_sha256\":";
    appendJsonQuoted(line, header.qvapiSha256.c_str());
    line += ",\"host\":";
    appendJsonQuoted(line, header.host.c_str());
    line += "}\n";
    return line;
}

std::string formatEventLine(const LogEntry& entry) {
    char buffer[320] = {};
    // The casts match the format specifiers on each platform, as uint64_t is unsigned long on
    // 64-bit Linux but unsigned long long on Windows. Even with every number at its longest, the
    // text stays well below 320 bytes.
    std::snprintf(buffer, sizeof buffer,
                  "{\"filetime\":%llu,\"qpc\":%lld,\"tid\":%lu,\"target\":%lu,\"a\":%lu,\"b\":%lu,"
                  "\"c\":%lu",
                  static_cast<unsigned long long>(entry.filetime),
                  static_cast<long long>(entry.qpc), static_cast<unsigned long>(entry.thread),
                  static_cast<unsigned long>(entry.scopeId), static_cast<unsigned long>(entry.a),
                  static_cast<unsigned long>(entry.b), static_cast<unsigned long>(entry.c));
    std::string line = buffer;
    line += ",\"api\":";
    appendJsonQuoted(line, entry.scopeName);
    line += ",\"event\":";
    appendJsonQuoted(line, entry.eventName);
    line += ",\"detail\":";
    appendJsonQuoted(line, entry.detail);
    line += entry.detailTruncated ? ",\"detail_truncated\":true" : ",\"detail_truncated\":false";
    // For this event, a holds four version parts of one byte each, highest byte first: 0x01020304
    // is written as 1.2.3.4. The packed number also remains in the line's a field.
    if (std::strcmp(entry.eventName, kEventQvapiRuntimeVersion) == 0) {
        char version[80] = {};
        std::snprintf(version, sizeof version, "%u.%u.%u.%u", (entry.a >> 24) & 0xFFu,
                      (entry.a >> 16) & 0xFFu, (entry.a >> 8) & 0xFFu, entry.a & 0xFFu);
        line += ",\"qvapi_runtime_version\":";
        appendJsonQuoted(line, version);
    }
    line += "}\n";
    return line;
}

namespace {

std::string formatCountReport(const char* event, uint64_t count) {
    char buffer[160] = {};
    // The event name is inserted without escaping, so callers must pass one free of quotes,
    // backslashes and control characters.
    std::snprintf(buffer, sizeof buffer, "{\"event\":\"%s\",\"count\":%llu}\n", event,
                  static_cast<unsigned long long>(count));
    return buffer;
}

}  // namespace

std::string formatDropReport(uint64_t count) {
    return formatCountReport(kEventRecordsDropped, count);
}

std::string formatSkippedReport(uint64_t count) {
    return formatCountReport(kEventOpenAttemptsSkipped, count);
}

std::string formatSessionEnd() { return "{\"event\":\"SESSION_END\"}\n"; }

}  // namespace qvj::diagnostic
