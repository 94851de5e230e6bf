// The files of a logging session: the folder below the local application
// data, the session file with its rotated parts, and pruning of old sessions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files.h"
#include "log_lines.h"

namespace qvj::diagnostic {

inline constexpr uint64_t kMaxFileBytes = 0x400000;
inline constexpr size_t kSessionsKept = 8;

// One writer's current file. Only the writer thread touches it.
struct LogFile {
    platform::File handle;
    platform::NativeString path;
    std::string header;  // written again at the top of every rotated file
    uint64_t bytesWritten = 0;
    bool usable = false;
};

// "QVJ2534-<filetime, 16 hex>-<pid, 8 hex>.jsonl"
std::string sessionFileName(uint64_t filetime, uint32_t pid);
// Exactly the form of sessionFileName with upper-case digits.
bool isSessionFileName(std::string_view name);
// Of the given session file names, those to delete so the newest remain.
std::vector<std::string> sessionsToPrune(std::vector<std::string> names);
// Whether `lineSize` more bytes push a file that already holds something past the limit.
bool rotationNeeded(uint64_t bytesWritten, size_t lineSize);

// The session header of this process, library and moment.
SessionHeader collectSessionHeader(int64_t qpcFrequency, uint64_t filetime);

// "<local application data>/QUARVIS/J2534/Logs", created as needed; nullopt
// when the base folder is unset, too long or not absolute, or creation fails.
std::optional<platform::NativeString> prepareLogFolder();
// Creates the session file and writes its header; leaves `file` unusable on failure.
void openLog(LogFile& file, int64_t qpcFrequency);
// Writes one line, rotating first when the file would grow past the limit.
// A failure makes the file unusable for good.
[[nodiscard]] bool writeLine(LogFile& file, std::string_view line);
// Deletes all but the newest session files of `folder`, with their parts.
void pruneLogs(const platform::NativeString& folder);

}  // namespace qvj::diagnostic
