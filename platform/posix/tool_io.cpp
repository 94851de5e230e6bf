// The tool's services on POSIX: standard output is file descriptor 1, the
// registry is the settings folder store.
#include "tool_io.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace qvj::platform {
namespace {

// Same root as the settings store.
std::string storeRoot() {
    // A variable that is set but empty counts as unset; this override is taken as it stands, with
    // no subfolder added.
    if (auto dir = environment("QVJ2534_SETTINGS_DIR"); dir && !dir->empty()) return *dir;
    if (auto xdg = environment("XDG_CONFIG_HOME"); xdg && !xdg->empty())
        return *xdg + "/QUARVIS/registry";
    auto home = environment("HOME");
    return (home ? *home : std::string()) + "/.config/QUARVIS/registry";
}

// Folds only A to Z, so the result does not depend on the locale; other bytes must match exactly.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Turns a backslash-separated key path into a folder below the store root. Empty parts are
// skipped, so leading, doubled or trailing backslashes change nothing. With LocalMachine and
// Bits32, "Software\X" becomes "/HKEY_LOCAL_MACHINE/Software/WOW6432Node/X" below the root.
std::string keyFolder(RegistryRoot root, RegistryView view, std::string_view path) {
    std::string folder = storeRoot() + (root == RegistryRoot::CurrentUser ? "/HKEY_CURRENT_USER"
                                                                          : "/HKEY_LOCAL_MACHINE");
    size_t start = 0;
    bool first = true;
    for (;;) {
        const size_t cut = path.find('\\', start);
        const std::string_view part =
            path.substr(start, cut == std::string_view::npos ? cut : cut - start);
        if (!part.empty()) {
            folder += '/';
            folder += part;
            // Only the first non-empty part can be redirected: a "Software" deeper in the path
            // stays an ordinary folder.
            if (first && root == RegistryRoot::LocalMachine && view == RegistryView::Bits32 &&
                equalsIgnoringCase(part, "Software"))
                folder += "/WOW6432Node";
            first = false;
        }
        if (cut == std::string_view::npos) return folder;
        start = cut + 1;
    }
}

// The value name becomes a file name inside the key's folder: a slash or ".." would lead out of
// it, and a NUL would cut the name short in the system call.
bool validValueName(std::string_view name) {
    return !name.empty() && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos && name != "." && name != "..";
}

}  // namespace

bool writeStandardOutput(std::string_view bytes) {
    // Fails with EBADF when the process was started with its standard output closed.
    if (::fcntl(STDOUT_FILENO, F_GETFD) < 0) return false;
    if (bytes.size() > 0xFFFFFFFFull) return false;

    // A reader that went away must give a failed write, not end the process.
    sigset_t pipeOnly;
    sigset_t previous;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigset_t pendingBefore;
    sigpending(&pendingBefore);
    // A SIGPIPE already pending belongs to someone else and must not be swallowed below.
    const bool wasPending = sigismember(&pendingBefore, SIGPIPE) == 1;
    // The SIGPIPE of a failed write goes to the writing thread, so blocking it in this thread is
    // enough to keep it pending.
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);

    bool ok = true;
    bool brokenPipe = false;
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as failure too, since going round again without progress might never end.
        if (n <= 0) {
            brokenPipe = n < 0 && errno == EPIPE;
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // Our own SIGPIPE has to be taken off before the old mask returns, or it would be delivered at
    // that moment. The zero timeout keeps this from waiting when none is pending, as when the
    // signal is ignored.
    if (brokenPipe && !wasPending) {
        const timespec none{0, 0};
        while (sigtimedwait(&pipeOnly, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return ok;
}

// A value is a file: four bytes of type, lowest first, then the data. The bytes 03 00 00 00 AA BB
// read as type 3 and size 2.
StoreResult queryRegistryValue(RegistryRoot root, RegistryView view, std::string_view keyPath,
                               std::string_view valueName, void* buffer, uint32_t capacity,
                               uint32_t& type, uint32_t& size) {
    type = 0;
    size = 0;
    if (!validValueName(valueName)) return StoreResult::Error;
    const std::filesystem::path folder = keyFolder(root, view, keyPath);
    std::error_code ec;
    const auto folderStatus = std::filesystem::status(folder, ec);
    // The type is tested before ec, because a path that does not exist may set ec as well and
    // would then pass for an error.
    if (folderStatus.type() == std::filesystem::file_type::not_found) return StoreResult::Missing;
    if (ec || folderStatus.type() != std::filesystem::file_type::directory)
        return StoreResult::Error;
    const std::filesystem::path file = folder / std::string(valueName);
    const auto fileStatus = std::filesystem::status(file, ec);
    if (fileStatus.type() == std::filesystem::file_type::not_found) return StoreResult::Missing;
    if (ec || fileStatus.type() != std::filesystem::file_type::regular) return StoreResult::Error;
    std::ifstream in(file, std::ios::binary);
    if (!in) return StoreResult::Error;
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                           std::istreambuf_iterator<char>());
    // Exactly four bytes is a valid, empty value; fewer cannot hold the type.
    if (in.bad() || bytes.size() < 4 || bytes.size() - 4 > 0xFFFFFFFFull) return StoreResult::Error;
    type = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
           uint32_t(bytes[3]) << 24;
    size = static_cast<uint32_t>(bytes.size() - 4);
    // Type and size are already set here and the buffer is untouched, so a caller can ask with
    // capacity 0 and come back with enough room.
    if (size > capacity) return StoreResult::MoreData;
    if (size > 0) std::memcpy(buffer, bytes.data() + 4, size);
    return StoreResult::Ok;
}

// Creates the key's missing folders and replaces any earlier value, in the layout
// queryRegistryValue reads.
StoreResult writeRegistryValue(RegistryRoot root, RegistryView view, std::string_view keyPath,
                               std::string_view valueName, uint32_t type, const void* data,
                               uint32_t size) {
    if (!validValueName(valueName)) return StoreResult::Error;
    const std::filesystem::path folder = keyFolder(root, view, keyPath);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return StoreResult::Error;
    std::ofstream out(folder / std::string(valueName), std::ios::binary | std::ios::trunc);
    const char header[4] = {char(type), char(type >> 8), char(type >> 16), char(type >> 24)};
    out.write(header, 4);
    if (size > 0) out.write(static_cast<const char*>(data), size);
    // Closing flushes what is still buffered, so the stream is judged only afterwards; a failed
    // open or write shows there too.
    out.close();
    return out ? StoreResult::Ok : StoreResult::Error;
}

StoreResult deleteRegistryTree(RegistryRoot root, RegistryView view, std::string_view keyPath) {
    std::error_code ec;
    // Takes the key with its values and subkeys; a count of 0 means nothing stood there.
    const auto removed = std::filesystem::remove_all(keyFolder(root, view, keyPath), ec);
    if (ec) return StoreResult::Error;
    return removed == 0 ? StoreResult::Missing : StoreResult::Ok;
}

namespace {
// Each thread has its own choice, empty until that thread sets one.
thread_local std::optional<uint16_t> uiLanguage;
}

void setThreadUiLanguage(uint16_t languageId) { uiLanguage = languageId; }

std::optional<uint16_t> chosenThreadUiLanguage() { return uiLanguage; }

}  // namespace qvj::platform
