// Something other than a regular file where a lock file or a stored value
// belongs: a FIFO (whose open would wait for a writer), a socket, a folder, a
// link. Every such call answers at once, with its status and text, and the
// port opens normally once the thing is gone.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "device.h"
#include "j2534/j2534.h"
#include "platform.h"
#include "provider_fixture.h"
#include "test_env.h"

namespace qvj::test {
namespace {

using namespace j2534;
namespace fs = std::filesystem;

enum class Thing { Fifo, Socket, Folder, Link };

const char* nameOf(Thing t) {
    switch (t) {
        case Thing::Fifo: return "FIFO";
        case Thing::Socket: return "socket";
        case Thing::Folder: return "folder";
        case Thing::Link: return "link";
    }
    return "?";
}

// Puts `thing` at `path`; a socket is bound from inside its folder, so the
// path's length does not meet the socket address limit.
void plant(Thing thing, const fs::path& path) {
    fs::create_directories(path.parent_path());
    fs::remove_all(path);  // a lock file stays after its claim ends
    switch (thing) {
        case Thing::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path; break;
        case Thing::Folder: ASSERT_TRUE(fs::create_directory(path)) << path; break;
        case Thing::Link: {
            const fs::path target = path.parent_path() / "link-target";
            std::ofstream(target) << "regular";
            fs::create_symlink(target, path);
            break;
        }
        case Thing::Socket: {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            ASSERT_GE(fd, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const std::string name = path.filename().string();
            ASSERT_LT(name.size(), sizeof address.sun_path);
            std::memcpy(address.sun_path, name.c_str(), name.size());
            const fs::path before = fs::current_path();
            fs::current_path(path.parent_path());
            const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
            const int error = errno;
            fs::current_path(before);
            ::close(fd);
            ASSERT_EQ(bound, 0) << path << ": " << std::strerror(error);
            break;
        }
    }
}

// Lets an open that wrongly waits on the FIFO go, so the test can end.
void releaseFifo(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
}

struct Case {
    const char* where;  // a stored value's name, or "lock file"
    Thing thing;
    bool explicitName;  // open by the port's channel UID, else the saved selection
    uint32_t status;
    const char* text;   // expected detail text; null: the open succeeds
};

constexpr const char* kUnreadable = "The saved selection is invalid or unreadable; use QUARVIS J2534 Configuration";
constexpr const char* kTermination = "Cannot read this device/port's saved termination preference";

class OddFiles : public ProviderTest {
protected:
    fs::path lockFile() {
        const auto dir = platform::environment("QVJ2534_LOCK_DIR");
        return fs::path(*dir) / ("Global.QUARVIS.QVJ2534.Device." + uid(0).substr(0, 24) + ".lock");
    }
    fs::path valueFile(const std::string& name) {
        const auto root = platform::environment("QVJ2534_SETTINGS_DIR");
        return fs::path(*root) / "HKEY_CURRENT_USER" / "Software" / "QUARVIS" / "J2534" / name;
    }
};

TEST_F(OddFiles, AnswerAtOnceWhereALockFileOrValueBelongs) {
    const Thing all[] = {Thing::Fifo, Thing::Socket, Thing::Folder, Thing::Link};
    std::vector<Case> cases;
    for (Thing t : all) {
        cases.push_back({"lock file", t, true, ERR_FAILED, kTextLockNotAFile});
        cases.push_back({"Selection", t, false, ERR_FAILED, kUnreadable});
        cases.push_back({"Device", t, false, ERR_FAILED, kUnreadable});
        cases.push_back({"TraceEnabled", t, true, STATUS_NOERROR, nullptr});
        cases.push_back({"FileLogEnabled", t, true, STATUS_NOERROR, nullptr});
        cases.push_back({"Termination_", t, true, ERR_FAILED, kTermination});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(nameOf(c.thing)) + " as " + c.where);
        const std::string where = c.where;
        const fs::path path = where == "lock file"      ? lockFile()
                              : where == "Termination_" ? valueFile("Termination_" + uid(0))
                                                        : valueFile(where);
        ASSERT_NO_FATAL_FAILURE(plant(c.thing, path));

        const std::string name = uid(0);
        struct Answer {
            uint32_t status;
            uint32_t id;
            std::string text;
        };
        auto call = std::async(std::launch::async, [&] {
            uint32_t id = 0xDEAD;
            const uint32_t status = provider().PassThruOpen(c.explicitName ? name.c_str() : nullptr, &id);
            return Answer{status, id, provider().lastError()};
        });
        // A generous deadline: the call answers at once, or it waits on the FIFO forever.
        if (call.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "PassThruOpen still waits after 10 s";
            releaseFifo(path);
        }
        const Answer answer = call.get();
        EXPECT_EQ(answer.status, c.status) << answer.text;
        if (c.text != nullptr) {
            EXPECT_EQ(answer.text, c.text);
        }
        if (answer.status == STATUS_NOERROR) {
            EXPECT_EQ(provider().PassThruClose(answer.id), STATUS_NOERROR);
        }

        std::error_code ec;
        fs::remove_all(path, ec);
        fs::remove(path.parent_path() / "link-target", ec);
        open(name.c_str());  // nothing left behind: the port opens
        ASSERT_EQ(provider().PassThruClose(opened_.back()), STATUS_NOERROR);
        opened_.clear();
    }
}

// The lock file is shared by every user of the adapter: a strict umask must
// not make it the first user's alone. A file an older version left unreadable
// is named in the other user's answer, with the reason.
TEST_F(OddFiles, LockFileStaysReadableForOthersUnderUmask077) {
    const fs::path path = lockFile();
    fs::remove(path);
    const mode_t before = ::umask(077);
    const uint32_t id = open(uid(0).c_str());
    ::umask(before);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0644u) << path;
    ASSERT_EQ(provider().PassThruClose(id), STATUS_NOERROR);
    opened_.clear();

    if (::geteuid() != 0) GTEST_SKIP() << "another user's open needs root to switch users";
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);  // as the first user's umask made it before
    const std::string probe = (binaryFolder() / "claim_probe").string();
    const fs::path out = freshFolder("umask") / "probe.txt";
    fs::permissions(out.parent_path(), fs::perms::all);
    const std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups \"" + probe + "\" " + uid(0) +
                                " > \"" + out.string() + "\"";
    const int result = std::system(command.c_str());
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ((result >> 8) & 0xFF, static_cast<int>(ERR_FAILED)) << text;
    EXPECT_NE(text.find(path.filename().string()), std::string::npos) << text;
    EXPECT_NE(text.find("permission"), std::string::npos) << text;
    fs::remove(path);
}

}  // namespace
}  // namespace qvj::test
