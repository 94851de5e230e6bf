// Files and folders for the diagnostic log: create-new files written
// synchronously, move with replace, delete, folder listing, folder creation,
// the user's local application data folder and a file's SHA-256.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform.h"

namespace qvj::platform {

#if defined(_WIN32)
inline constexpr NativeChar kPathSeparator = L'\\';
#else
inline constexpr NativeChar kPathSeparator = '/';
#endif

// A file opened for writing; others may read it while it is open.
class File {
  public:
    enum class CreateResult { Created, AlreadyExists, Failed };

    File() = default;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    ~File();

    // Creates the file; never opens or truncates an existing one.
    [[nodiscard]] static CreateResult createNew(const NativeString& path, File& out);

    // One synchronous write of the whole block; `written` gets what reached the file.
    [[nodiscard]] bool write(const void* data, size_t size, size_t& written);
    // Pushes what was written down to the storage device.
    [[nodiscard]] bool flush();
    void close();
    bool isOpen() const;

  private:
#if defined(_WIN32)
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

enum class FolderResult { Created, AlreadyExists, Failed };

// Creates one folder (not its parents). AlreadyExists only when a folder is there.
[[nodiscard]] FolderResult createFolder(const NativeString& path);

// Renames `from` to `to`, replacing a file of that name.
[[nodiscard]] bool moveReplacing(const NativeString& from, const NativeString& to);
[[nodiscard]] bool deleteFile(const NativeString& path);

struct FolderEntry {
    NativeString name;
    bool isFolder = false;
    bool isLink = false;  // reparse point on Windows, symbolic link on POSIX
};

// Entries of `folder` whose names start with `prefix` and end with `suffix`.
// False when the folder cannot be read.
[[nodiscard]] bool listFolder(const NativeString& folder, const NativeString& prefix,
                              const NativeString& suffix, std::vector<FolderEntry>& out);

// The user's local application data folder as configured: LOCALAPPDATA on
// Windows; on POSIX LOCALAPPDATA when set, else $XDG_STATE_HOME, else
// ~/.local/state. Not checked for usability.
std::optional<NativeString> localAppDataFolder();
// Whether `path` names a folder from the root: a drive ("C:\") or UNC path on
// Windows, a path starting with "/" on POSIX.
bool isAbsoluteFolderPath(const NativeString& path);

using Sha256 = std::array<uint8_t, 32>;
// SHA-256 of a file's content, read in blocks of 16384 bytes; nullopt when the
// file cannot be opened or read or the hash cannot be computed.
std::optional<Sha256> fileSha256(const NativeString& path);

}  // namespace qvj::platform
