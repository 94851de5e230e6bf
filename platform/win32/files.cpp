/*
 * Creates, writes, lists, moves and hashes files through the Win32 API, reporting failure by
 * return value. A File owns one handle, with null meaning closed, and gives it up on close, move
 * or destruction. The small closers in the unnamed namespace release the handles of the listing
 * and hashing functions, so these can return early at any step. Hashing streams the file through a
 * CryptoAPI hash object.
 */
#include "files.h"

// clang-format off
#include <windows.h>
#include <wincrypt.h>  // needs windows.h first
// clang-format on

namespace qvj::platform {
namespace {

struct HandleCloser {
    HANDLE h;
    ~HandleCloser() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

// Search handles need FindClose, so they can't share HandleCloser, which calls CloseHandle.
struct FindCloser {
    HANDLE h;
    ~FindCloser() {
        if (h != INVALID_HANDLE_VALUE) FindClose(h);
    }
};

struct CryptContext {
    HCRYPTPROV h = 0;
    ~CryptContext() {
        if (h != 0) CryptReleaseContext(h, 0);
    }
};

struct CryptHash {
    HCRYPTHASH h = 0;
    ~CryptHash() {
        if (h != 0) CryptDestroyHash(h);
    }
};

bool isFolder(const NativeString& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool startsWith(const std::wstring& s, const std::wstring& prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::wstring& s, const std::wstring& suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

File::File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }

File& File::operator=(File&& other) noexcept {
    // Without this check a self-move would close the handle and then keep nothing.
    if (this != &other) {
        close();
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

File::~File() { close(); }

void File::close() {
    if (handle_ != nullptr) CloseHandle(handle_);
    handle_ = nullptr;
}

bool File::isOpen() const { return handle_ != nullptr; }

File::CreateResult File::createNew(const NativeString& path, File& out) {
    out.close();
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    // CreateFileW reports failure as INVALID_HANDLE_VALUE, not null; returning here keeps that
    // value out of handle_, where it would pass for an open file.
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS
                   ? CreateResult::AlreadyExists
                   : CreateResult::Failed;
    }
    out.handle_ = h;
    return CreateResult::Created;
}

bool File::write(const void* data, size_t size, size_t& written) {
    written = 0;
    // WriteFile takes a 32-bit count, so a larger size is refused rather than cut short by the
    // cast.
    if (handle_ == nullptr || size > MAXDWORD) return false;
    DWORD n = 0;
    const BOOL ok = WriteFile(handle_, data, static_cast<DWORD>(size), &n, nullptr);
    // Set on failure too, so the caller learns how much of the data went out.
    written = n;
    return ok && n == size;
}

bool File::flush() { return handle_ != nullptr && FlushFileBuffers(handle_); }

FolderResult createFolder(const NativeString& path) {
    if (CreateDirectoryW(path.c_str(), nullptr)) return FolderResult::Created;
    // The same error comes back when a plain file has this name, so only an existing folder counts
    // as success.
    if (GetLastError() == ERROR_ALREADY_EXISTS && isFolder(path))
        return FolderResult::AlreadyExists;
    return FolderResult::Failed;
}

bool moveReplacing(const NativeString& from, const NativeString& to) {
    return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool deleteFile(const NativeString& path) { return DeleteFileW(path.c_str()) != 0; }

bool listFolder(const NativeString& folder, const NativeString& prefix, const NativeString& suffix,
                std::vector<FolderEntry>& out) {
    out.clear();
    const std::wstring pattern = folder + L"\\" + prefix + L"*" + suffix;
    WIN32_FIND_DATAW data;
    FindCloser find{FindFirstFileW(pattern.c_str(), &data)};
    // No match is a success with an empty list; other errors, such as a missing folder, are
    // failures.
    if (find.h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
    do {
        // The pattern also matches short names and ignores case; keep exact matches.
        const std::wstring name = data.cFileName;
        // Prefix and suffix may not share characters: with "ab" and "bc", the name "abc" would
        // pass both tests below, but its 3 characters are fewer than the 4 needed.
        if (name.size() < prefix.size() + suffix.size()) continue;
        if (!startsWith(name, prefix) || !endsWith(name, suffix)) continue;
        out.push_back({name, (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                       (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0});
    } while (FindNextFileW(find.h, &data));
    // FindNextFileW returns false both at the end and on an error; only this code tells a complete
    // list from a partial one, which stays in `out`.
    return GetLastError() == ERROR_NO_MORE_FILES;
}

std::optional<NativeString> localAppDataFolder() { return environment("LOCALAPPDATA"); }

bool isAbsoluteFolderPath(const NativeString& path) {
    // "C:\x" and "C:/x" pass; "C:x" doesn't, as it depends on the drive's current folder.
    const bool drive = path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/');
    const bool unc = path.size() >= 2 && path[0] == L'\\' && path[1] == L'\\';
    return drive || unc;
}

std::optional<Sha256> fileSha256(const NativeString& path) {
    // Sharing for reading only: the open fails while another handle has write access, and no one
    // can open the file for writing while it is hashed.
    HandleCloser file{CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (file.h == INVALID_HANDLE_VALUE) return std::nullopt;
    CryptContext context;
    // CRYPT_VERIFYCONTEXT asks for no stored key container, which plain hashing doesn't need.
    if (!CryptAcquireContextW(&context.h, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT))
        return std::nullopt;
    // Declared after the context, so it is destroyed before the context is released.
    CryptHash hash;
    if (!CryptCreateHash(context.h, CALG_SHA_256, 0, 0, &hash.h)) return std::nullopt;
    std::array<BYTE, 16384> block;
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(file.h, block.data(), static_cast<DWORD>(block.size()), &n, nullptr))
            return std::nullopt;
        // A successful read of zero bytes is the end of the file; an empty file thus yields the
        // hash of no data.
        if (n == 0) break;
        if (!CryptHashData(hash.h, block.data(), n, 0)) return std::nullopt;
    }
    Sha256 out{};
    DWORD length = static_cast<DWORD>(out.size());
    if (!CryptGetHashParam(hash.h, HP_HASHVAL, out.data(), &length, 0) || length != out.size())
        return std::nullopt;
    return out;
}

}  // namespace qvj::platform
