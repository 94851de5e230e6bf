/*
 * Manages the files of one logging session, from choosing the folder to deleting old sessions.
 * openLog creates the file, keeps its header line for reuse, writes it and then prunes the folder.
 * After that, writeLine appends lines and shifts full files to .1 and .2. The state lives in
 * LogFile: once usable is false, writeLine refuses further lines.
 */
#include "log_file.h"

#include <algorithm>
#include <cstdio>
#include <functional>

#include "flavour.h"
#include "sha256_text.h"
#include "sink_state.h"
#include "version.h"

namespace qvj::diagnostic {
namespace {

#if defined(_WIN32)
constexpr const char* kQvapiFileName = "QVAPI.dll";
#else
constexpr const char* kQvapiFileName = "QVAPI.so";
#endif

constexpr std::string_view kSessionPrefix = "QVJ2534-";
constexpr std::string_view kSessionSuffix = ".jsonl";
constexpr size_t kMaxFolderLength = 32768;

bool isUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

bool allUpperHex(std::string_view s) { return std::all_of(s.begin(), s.end(), isUpperHex); }

platform::NativeString withSuffix(const platform::NativeString& path, const char* suffix) {
    return path + platform::toNative(suffix);
}

}  // namespace

std::string sessionFileName(uint64_t filetime, uint32_t pid) {
    char buffer[80] = {};
    // The fixed widths make text order equal time order, which sessionsToPrune relies on, and give
    // isSessionFileName its constant length. A pid of 4660 is written as 00001234.
    std::snprintf(buffer, sizeof buffer, "QVJ2534-%016llX-%08lX.jsonl",
                  static_cast<unsigned long long>(filetime), static_cast<unsigned long>(pid));
    return buffer;
}

// With the length settled first, the substr calls start inside the name and cannot throw. Names of
// rotated parts, ending in .1 or .2, are rejected.
bool isSessionFileName(std::string_view name) {
    // "QVJ2534-" + 16 hex + "-" + 8 hex + ".jsonl"
    if (name.size() != 39) return false;
    if (name.substr(0, 8) != kSessionPrefix || name.substr(33) != kSessionSuffix) return false;
    return allUpperHex(name.substr(8, 16)) && name[24] == '-' && allUpperHex(name.substr(25, 8));
}

std::vector<std::string> sessionsToPrune(std::vector<std::string> names) {
    // The start time leads the name, so descending order is newest first.
    std::sort(names.begin(), names.end(), std::greater<>());
    // With ten names, the two at indexes 8 and 9 are returned, the oldest ones. The early return
    // also keeps begin() + kSessionsKept within range.
    if (names.size() <= kSessionsKept) return {};
    return {names.begin() + kSessionsKept, names.end()};
}

// The limit is 4194304 bytes. With 4194000 written, a line of 304 bytes still fits exactly, while
// one of 305 triggers the rotation.
bool rotationNeeded(uint64_t bytesWritten, size_t lineSize) {
    // A fresh file takes any line, so a line above the limit cannot rotate forever.
    return bytesWritten > 0 && bytesWritten + lineSize > kMaxFileBytes;
}

SessionHeader collectSessionHeader(int64_t qpcFrequency, uint64_t filetime) {
    SessionHeader header;
    header.pid = platform::processId();
    header.pointerBits = kPointerBits;
    header.qpcFrequency = qpcFrequency;
    header.filetime = filetime;
    header.version = kLibraryVersion;
    const platform::NativeString module =
        platform::modulePath(platform::moduleContaining(logModuleAnchor()));
    header.module = platform::toUtf8(module).value_or(std::string());
    const platform::NativeString folder = platform::directoryOf(module);
    header.moduleSha256 = module.empty() ? kHashUnavailable : fileSha256Text(module);
    header.qvapiSha256 =
        folder.empty() ? kHashUnavailable : fileSha256Text(withSuffix(folder, kQvapiFileName));
    header.host = platform::toUtf8(platform::modulePath(nullptr)).value_or(std::string());
    return header;
}

namespace {

// Tries the folder itself first and climbs only on failure. If /home/u exists but .local does not,
// creating /home/u/.local/state fails, the recursion makes .local, and the second attempt can
// succeed. It gives up at a path that has no separator, only a leading one, or a trailing one.
bool createFolderWithParents(const platform::NativeString& folder) {
    if (platform::createFolder(folder) != platform::FolderResult::Failed) return true;
    const auto cut = folder.find_last_of(platform::kPathSeparator);
    if (cut == platform::NativeString::npos || cut == 0 || cut + 1 >= folder.size()) return false;
    return createFolderWithParents(folder.substr(0, cut)) &&
           platform::createFolder(folder) != platform::FolderResult::Failed;
}

}  // namespace

std::optional<platform::NativeString> prepareLogFolder() {
    const auto base = platform::localAppDataFolder();
    if (!base || base->size() >= kMaxFolderLength || !platform::isAbsoluteFolderPath(*base))
        return std::nullopt;
    // A fresh account may have no ~/.local/state yet: the missing folders of
    // the base are made too, private to the user like the log folders.
    if (!createFolderWithParents(*base)) return std::nullopt;
    platform::NativeString folder = *base;
    for (const char* part : {"QUARVIS", "J2534", "Logs"}) {
        folder += platform::kPathSeparator;
        folder += platform::toNative(part);
        if (platform::createFolder(folder) == platform::FolderResult::Failed) return std::nullopt;
    }
    return folder;
}

void openLog(LogFile& file, int64_t qpcFrequency) {
    const auto folder = prepareLogFolder();
    if (!folder) return;
    const uint64_t filetime = platform::systemTimeFiletime();
    platform::NativeString path = *folder;
    path += platform::kPathSeparator;
    path += platform::toNative(sessionFileName(filetime, platform::processId()));
    if (platform::File::createNew(path, file.handle) != platform::File::CreateResult::Created)
        return;
    file.path = std::move(path);
    // Set before the header is written, because writeLine returns at once for an unusable file.
    file.usable = true;
    file.bytesWritten = 0;
    file.header = formatSessionHeader(collectSessionHeader(qpcFrequency, filetime));
    (void)writeLine(file, file.header);  // a failure shows in file.usable
    // Runs after the new file exists, so that file takes one of the kept places.
    pruneLogs(*folder);
}

bool writeLine(LogFile& file, std::string_view line) {
    if (!file.usable) return false;
    if (rotationNeeded(file.bytesWritten, line.size())) {
        // The current file becomes .1 and the former .1 becomes .2. The handle is closed first
        // because it is reused for the new file.
        file.handle.close();
        const platform::NativeString previous = withSuffix(file.path, ".1");
        const platform::NativeString older = withSuffix(file.path, ".2");
        (void)platform::deleteFile(older);               // may not exist yet
        (void)platform::moveReplacing(previous, older);  // nor this
        if (!platform::moveReplacing(file.path, previous) ||
            platform::File::createNew(file.path, file.handle) !=
                platform::File::CreateResult::Created) {
            file.usable = false;
            return false;
        }
        // Zeroed before the recursive call: rotationNeeded is then false, so writing the header
        // cannot rotate again.
        file.bytesWritten = 0;
        if (!writeLine(file, file.header)) return false;
    }
    size_t written = 0;
    // A partly written line also ends the file's use, since the next line would be joined to the
    // fragment.
    if (!file.handle.write(line.data(), line.size(), written) || written != line.size()) {
        file.usable = false;
        return false;
    }
    file.bytesWritten += line.size();
    return true;
}

void pruneLogs(const platform::NativeString& folder) {
    std::vector<platform::FolderEntry> entries;
    if (!platform::listFolder(folder, platform::toNative(kSessionPrefix),
                              platform::toNative(kSessionSuffix), entries))
        return;
    std::vector<std::string> names;
    for (const auto& entry : entries) {
        if (entry.isFolder || entry.isLink) continue;
        const auto name = platform::toUtf8(entry.name);
        if (name && isSessionFileName(*name)) names.push_back(*name);
    }
    for (const std::string& name : sessionsToPrune(std::move(names))) {
        platform::NativeString path = folder;
        path += platform::kPathSeparator;
        path += platform::toNative(name);
        // Parts are found only through the name of their main file. If that cannot be deleted, its
        // parts stay too, so a later pruning can still find them.
        if (!platform::deleteFile(path)) continue;
        (void)platform::deleteFile(withSuffix(path, ".1"));
        (void)platform::deleteFile(withSuffix(path, ".2"));
    }
}

}  // namespace qvj::diagnostic
