/*
 * Creates, writes, lists, moves, deletes and hashes files through POSIX calls, and picks the
 * folder for local application data. A File owns one descriptor, with -1 for closed: createNew
 * fills it, write and flush use it, and close, a move away or the destructor empties it. Small
 * closer types release descriptors, directory streams and digest contexts on each return path.
 */
#include "files.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace qvj::platform {
namespace {

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

struct DigestFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool startsWith(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

File::File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far would leak if it were overwritten; the self check above keeps
        // a self-move from closing its own file.
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

File::~File() { close(); }

void File::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool File::isOpen() const { return fd_ >= 0; }

File::CreateResult File::createNew(const NativeString& path, File& out) {
    // Closed before the attempt, so after a failure `out` is closed rather than still on its
    // earlier file.
    out.close();
    // Logs name the user's programs and paths: readable by the owner only.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // O_EXCL makes check and creation one step, so of two callers racing for a path only one gets
    // Created. A link at the path, even a dangling one, also gives EEXIST.
    if (fd < 0) return errno == EEXIST ? CreateResult::AlreadyExists : CreateResult::Failed;
    out.fd_ = fd;
    return CreateResult::Created;
}

bool File::write(const void* data, size_t size, size_t& written) {
    written = 0;
    if (fd_ < 0) return false;
    auto* p = static_cast<const char*>(data);
    // A write may take fewer bytes than asked: when 60 of 100 go out, the next call starts at
    // offset 60 with 40 left. After a failure `written` still tells how much got through.
    while (written < size) {
        const ssize_t n = ::write(fd_, p + written, size - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<size_t>(n);
    }
    return true;
}

bool File::flush() { return fd_ >= 0 && ::fsync(fd_) == 0; }

FolderResult createFolder(const NativeString& path) {
    if (::mkdir(path.c_str(), 0700) == 0) return FolderResult::Created;
    if (errno != EEXIST) return FolderResult::Failed;
    struct stat st {};
    // EEXIST comes for whatever holds the name, so its kind is looked up; stat follows links, so a
    // link to a folder passes.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return FolderResult::AlreadyExists;
    return FolderResult::Failed;
}

bool moveReplacing(const NativeString& from, const NativeString& to) {
    return ::rename(from.c_str(), to.c_str()) == 0;
}

bool deleteFile(const NativeString& path) { return ::unlink(path.c_str()) == 0; }

bool listFolder(const NativeString& folder, const NativeString& prefix, const NativeString& suffix,
                std::vector<FolderEntry>& out) {
    out.clear();
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir) return false;
    const int dirFd = ::dirfd(dir.get());
    while (const dirent* e = ::readdir(dir.get())) {
        const std::string name = e->d_name;
        // Keeps prefix and suffix from sharing characters: "abc" has prefix "ab" and suffix "bc",
        // but 3 < 4 rules it out.
        if (name.size() < prefix.size() + suffix.size()) continue;
        if (!startsWith(name, prefix) || !endsWith(name, suffix)) continue;
        struct stat st {};
        // Looks up the name relative to the open folder and describes a link itself, not its
        // target. An entry that vanished since readdir is skipped.
        if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        out.push_back({name, S_ISDIR(st.st_mode), S_ISLNK(st.st_mode)});
    }
    return true;
}

std::optional<NativeString> localAppDataFolder() {
    if (auto v = environment("LOCALAPPDATA")) return v;
    if (auto xdg = environment("XDG_STATE_HOME"); xdg && !xdg->empty()) return xdg;
    auto home = environment("HOME");
    if (!home || home->empty()) return std::nullopt;
    return *home + "/.local/state";
}

bool isAbsoluteFolderPath(const NativeString& path) { return !path.empty() && path[0] == '/'; }

std::optional<Sha256> fileSha256(const NativeString& path) {
    // Only a regular file is hashed: a FIFO in its place must not hold the writer.
    FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (file.fd < 0) return std::nullopt;
    struct stat st{};
    // Checked on the open descriptor, not the path, so the file tested is the one read.
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // No clean-up at process exit: a log writer of ours may still be hashing then.
    static const bool initialised = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
    if (!initialised) return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    std::array<unsigned char, 16384> block;
    for (;;) {
        const ssize_t n = ::read(file.fd, block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), block.data(), static_cast<size_t>(n)) != 1)
            return std::nullopt;
    }
    Sha256 out{};
    unsigned int length = 0;
    // The digest must fill the array exactly; a shorter one would leave zeros at its end.
    if (EVP_DigestFinal_ex(ctx.get(), out.data(), &length) != 1 || length != out.size())
        return std::nullopt;
    return out;
}

}  // namespace qvj::platform
