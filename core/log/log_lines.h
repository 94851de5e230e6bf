// The text of every line kind of a log file. Each line is one compact JSON
// object ended by a line feed.
#pragma once

#include <cstdint>
#include <string>

#include "log_entry.h"

namespace qvj::diagnostic {

inline constexpr const char* kEventSessionBegin = "SESSION_BEGIN";
inline constexpr const char* kEventSessionEnd = "SESSION_END";
inline constexpr const char* kEventRecordsDropped = "LOG_RECORDS_DROPPED";
inline constexpr const char* kEventOpenAttemptsSkipped = "LOG_OPEN_ATTEMPTS_SKIPPED";
inline constexpr const char* kEventQvapiRuntimeVersion = "QVAPI_RUNTIME_VERSION";

struct SessionHeader {
    uint32_t pid = 0;
    unsigned pointerBits = 0;
    int64_t qpcFrequency = 0;
    uint64_t filetime = 0;
    std::string version;
    std::string module;        // UTF-8
    std::string moduleSha256;  // 64 hex digits or "unavailable"
    std::string qvapiSha256;
    std::string host;  // UTF-8
};

std::string formatSessionHeader(const SessionHeader& header);
std::string formatEventLine(const LogEntry& entry);
std::string formatDropReport(uint64_t count);
std::string formatSkippedReport(uint64_t count);
std::string formatSessionEnd();

}  // namespace qvj::diagnostic
