// The settings store as a folder tree: one folder per key below the root, one
// file per value holding a 4-byte little-endian type code and the raw bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform.h"

namespace qvj::platform {
namespace {

// The first of the three variables that applies decides, and an empty one of the first two counts
// as unset. The environment is read on every call, so a change takes effect with the next key
// opened, while open keys keep their folder.
std::string storeRoot() {
    if (auto dir = environment("QVJ2534_SETTINGS_DIR"); dir && !dir->empty()) return *dir;
    if (auto xdg = environment("XDG_CONFIG_HOME"); xdg && !xdg->empty())
        return *xdg + "/QUARVIS/registry";
    auto home = environment("HOME");
    return (home ? *home : std::string()) + "/.config/QUARVIS/registry";
}

// Backslashes separate keys and become folder levels: "A\B" ends in HKEY_CURRENT_USER/A/B.
std::string keyFolder(std::string_view path) {
    std::string out = storeRoot() + "/HKEY_CURRENT_USER/";
    for (char c : path) out += (c == '\\') ? '/' : c;
    return out;
}

// A value name becomes one file name; names that would leave the folder are refused.
bool validValueName(const char* name) {
    if (name == nullptr || *name == '\0') return false;
    if (std::strchr(name, '/') != nullptr) return false;
    return std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

// Continues after partial writes and interruptions; false means that some of the data may already
// be in the file, so the caller has to discard it.
bool writeAll(int fd, const void* data, size_t size) {
    auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

SettingsKey::SettingsKey(SettingsKey&& other) noexcept { *this = std::move(other); }

SettingsKey& SettingsKey::operator=(SettingsKey&& other) noexcept {
    dir_ = std::move(other.dir_);
    open_ = other.open_;
    writable_ = other.writable_;
    // The source counts as closed from here on, so its moved-out folder name is not used again.
    other.open_ = false;
    return *this;
}

SettingsKey::~SettingsKey() = default;

void SettingsKey::close() { open_ = false; }

StoreResult SettingsKey::openForQuery(std::string_view path, SettingsKey& out) {
    // Closed first, so a failure leaves no key open, not even the one held before.
    out.close();
    const std::string dir = keyFolder(path);
    struct stat st{};
    // An absent folder is an ordinary answer, Missing; other failures, such as denied access, are
    // errors.
    if (::stat(dir.c_str(), &st) != 0) return errno == ENOENT ? StoreResult::Missing : StoreResult::Error;
    if (!S_ISDIR(st.st_mode)) return StoreResult::Error;
    out.dir_ = dir;
    out.open_ = true;
    // setValue and deleteValue refuse a key opened this way.
    out.writable_ = false;
    return StoreResult::Ok;
}

StoreResult SettingsKey::createForWrite(std::string_view path, SettingsKey& out) {
    out.close();
    const std::string dir = keyFolder(path);
    std::error_code ec;
    // Creates the missing parents as well; an existing folder is no error, so the same call also
    // opens a key for writing.
    std::filesystem::create_directories(dir, ec);
    if (ec || !std::filesystem::is_directory(dir, ec)) return StoreResult::Error;
    out.dir_ = dir;
    out.open_ = true;
    out.writable_ = true;
    return StoreResult::Ok;
}

// Reads the whole file before looking at the capacity, because the size reported is that of the
// value. On MoreData the type and size are set and the buffer is untouched, so the caller can
// retry with a larger one.
StoreResult SettingsKey::query(const char* name, void* buffer, uint32_t capacity, uint32_t& type,
                               uint32_t& size) const {
    type = 0;
    size = 0;
    if (!open_ || !validValueName(name)) return StoreResult::Error;
    const std::string file = dir_ + "/" + name;
    // Non-blocking, so a FIFO in the value's place cannot hold the reader; only
    // a regular file is a value, anything else reads as unreadable at once.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT ? StoreResult::Missing : StoreResult::Error;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return StoreResult::Error;
    }
    std::vector<unsigned char> bytes;
    unsigned char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return StoreResult::Error;
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
        // Checked after each chunk, so a huge file is given up early instead of being read into
        // memory whole. The limit of 16 MiB includes the type code.
        if (bytes.size() > (1u << 24)) {  // no registry value is this large
            ::close(fd);
            return StoreResult::Error;
        }
    }
    ::close(fd);
    // Too short for a type code, so not a value. Exactly four bytes are a valid value of size 0.
    if (bytes.size() < 4) return StoreResult::Error;
    // Built byte by byte, so the result does not depend on the machine's byte order: 04 00 00 00
    // reads as 4.
    type = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
           uint32_t(bytes[3]) << 24;
    size = static_cast<uint32_t>(bytes.size() - 4);
    // A file of 12 bytes holds a value of 8; with a capacity of 4 the caller gets MoreData and
    // size 8.
    if (size > capacity) return StoreResult::MoreData;
    if (size > 0) std::memcpy(buffer, bytes.data() + 4, size);
    return StoreResult::Ok;
}

// Writes a temporary file in the same folder and renames it over the target, so a concurrent query
// sees either the old value or the complete new one. After a failure the old value stands and the
// temporary file is removed.
StoreResult SettingsKey::setValue(const char* name, uint32_t type, const void* data, uint32_t size) {
    if (!open_ || !writable_ || !validValueName(name)) return StoreResult::Error;
    static std::atomic<uint32_t> serial{0};
    const std::string target = dir_ + "/" + name;
    // Process, thread and serial number keep simultaneous writers apart, and O_EXCL makes the open
    // fail rather than reuse a leftover file.
    const std::string temp = dir_ + "/.tmp." + std::to_string(processId()) + "." +
                             std::to_string(threadId()) + "." + std::to_string(serial++);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return StoreResult::Error;
    const unsigned char header[4] = {static_cast<unsigned char>(type), static_cast<unsigned char>(type >> 8),
                                     static_cast<unsigned char>(type >> 16),
                                     static_cast<unsigned char>(type >> 24)};
    bool ok = writeAll(fd, header, 4) && (size == 0 || writeAll(fd, data, size));
    // The file is closed even after a failed write, and an error reported only on closing also
    // prevents the rename.
    ok = (::close(fd) == 0) && ok;
    if (ok && ::rename(temp.c_str(), target.c_str()) == 0) return StoreResult::Ok;
    ::unlink(temp.c_str());
    return StoreResult::Error;
}

StoreResult SettingsKey::deleteValue(const char* name) {
    if (!open_ || !writable_ || !validValueName(name)) return StoreResult::Error;
    const std::string file = dir_ + "/" + name;
    if (::unlink(file.c_str()) == 0) return StoreResult::Ok;
    return errno == ENOENT ? StoreResult::Missing : StoreResult::Error;
}

// Removes the key with all its values and subkeys. An absent folder is no error for remove_all; it
// shows as a count of 0 and becomes Missing. After an error part of the tree may already be gone.
StoreResult deleteSettingsTree(std::string_view path) {
    std::error_code ec;
    const auto removed = std::filesystem::remove_all(keyFolder(path), ec);
    if (ec) return StoreResult::Error;
    return removed == 0 ? StoreResult::Missing : StoreResult::Ok;
}

}  // namespace qvj::platform
