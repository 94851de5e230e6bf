// Which way a library is reached: its machine read from its header, and the
// route each mode takes with it.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "route.h"
#include "test_env.h"

namespace qvj::test {
namespace {

using bridge::Machine;
using bridge::Mode;

// Builds a 256-byte image with just the parts of a PE file that tell its machine: the MZ mark, the
// header's offset at 0x3C, and at that offset the signature followed by the two-byte machine.
std::vector<unsigned char> pe(uint16_t machine, uint32_t headerAt = 0x80) {
    std::vector<unsigned char> bytes(0x100, 0);
    bytes[0] = 'M';
    bytes[1] = 'Z';
    std::memcpy(&bytes[0x3C], &headerAt, 4);
    // The offset above is stored even when the header itself does not fit. With 0x80 the header
    // ends at 0x86 and is written; with 0x4000 it would end far past the 0x100 bytes, so the file
    // points to a header it does not hold.
    if (headerAt + 6 <= bytes.size()) {
        std::memcpy(&bytes[headerAt], "PE\0\0", 4);
        std::memcpy(&bytes[headerAt + 4], &machine, 2);
    }
    return bytes;
}

// Word class 1 is 32-bit and 2 is 64-bit; the machine sits at offset 18 in both.
std::vector<unsigned char> elf(unsigned char wordClass, uint16_t machine) {
    std::vector<unsigned char> bytes(64, 0);
    // The literal is split because E is a hex digit and would otherwise be read as part of the
    // \x7F escape.
    std::memcpy(bytes.data(), "\x7F" "ELF", 4);
    bytes[4] = wordClass;
    bytes[5] = 1;  // little-endian
    std::memcpy(&bytes[18], &machine, 2);
    return bytes;
}

platform::NativeString fileWith(const std::filesystem::path& folder, const char* name,
                                const std::vector<unsigned char>& bytes) {
    const auto path = folder / name;
    // The stream is a temporary, so the file is flushed and closed before its path is returned.
    // Binary mode keeps Windows from changing newline bytes in the image.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path.native();
}

// Other is a header that reads well but names a further machine; Unknown is a file whose header
// gives no answer, whether cut short, foreign or big-endian.
TEST(Route, MachineFromTheLibrarysHeader) {
    const auto folder = freshFolder("machines");
    const struct {
        const char* name;
        std::vector<unsigned char> bytes;
        Machine machine;
    } cases[] = {
        {"x86.dll", pe(0x014C), Machine::X86},
        {"x64.dll", pe(0x8664), Machine::X64},
        {"arm64.dll", pe(0xAA64), Machine::Other},
        {"x64.so", elf(2, 62), Machine::X64},
        {"x86.so", elf(1, 3), Machine::X86},
        {"arm.so", elf(1, 40), Machine::Other},
        {"big-endian.so", [] { auto b = elf(2, 62); b[5] = 2; return b; }(), Machine::Unknown},
        {"header-past-end.dll", pe(0x014C, 0x4000), Machine::Unknown},
        {"mz-only.dll", {'M', 'Z'}, Machine::Unknown},
        {"text.dll", std::vector<unsigned char>(100, 'a'), Machine::Unknown},
        {"empty.dll", {}, Machine::Unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bridge::libraryMachine(fileWith(folder, c.name, c.bytes)), c.machine);
    }
    EXPECT_EQ(bridge::libraryMachine((folder / "missing.dll").native()), Machine::Unknown);
}

// Auto bridges a library of the other machine only; always bridges anything
// (the host of this machine for what it cannot tell), never nothing. A host
// is found beside this program, in the installation's folder of the
// library's flavour, or beside the library.
TEST(Route, EachModeWithLibrariesOfEachKind) {
    const auto folder = freshFolder("routes");
    const Machine own = bridge::ownMachine();
    const Machine other = own == Machine::X64 ? Machine::X86 : Machine::X64;
#if defined(_WIN32)
    const auto ownLibrary = fileWith(folder, "own.dll", pe(own == Machine::X64 ? 0x8664 : 0x014C));
    const auto otherLibrary = fileWith(folder, "other.dll", pe(other == Machine::X64 ? 0x8664 : 0x014C));
    // The other flavour's host, beside the library as in a build's folder.
    (void)fileWith(folder, platform::toUtf8(bridge::hostFileName(other)).value().c_str(), {});
    // The host file is empty: the test compares its path and starts nothing.
    const platform::NativeString otherHost = (folder / bridge::hostFileName(other)).native();
#else
    const auto ownLibrary = fileWith(folder, "own.so", elf(2, 62));
    const auto otherLibrary = fileWith(folder, "other.so", elf(1, 3));
    const platform::NativeString otherHost;  // Linux has one flavour: none serves the other
#endif
    // Never created, so its machine is Unknown.
    const auto unknown = (folder / "missing").native();
    const platform::NativeString ownHost = (binaryFolder() / bridge::hostFileName(own)).native();
    // routed is the result expected of chooseRoute. The last two fields count only when it is
    // true, and host only when bridged is too, so on Linux the "other" rows under auto and always
    // are checked for their refusal alone.
    const struct {
        const char* what;
        platform::NativeString library;
        Mode mode;
        bool routed;
        bool bridged;
        platform::NativeString host;
    } cases[] = {
        {"own, auto", ownLibrary, Mode::Auto, true, false, {}},
        {"own, always", ownLibrary, Mode::Always, true, true, ownHost},
        {"own, never", ownLibrary, Mode::Never, true, false, {}},
        {"other, auto", otherLibrary, Mode::Auto, !otherHost.empty(), true, otherHost},
        {"other, always", otherLibrary, Mode::Always, !otherHost.empty(), true, otherHost},
        {"other, never", otherLibrary, Mode::Never, true, false, {}},
        {"unreadable, auto", unknown, Mode::Auto, true, false, {}},
        {"unreadable, always", unknown, Mode::Always, true, true, ownHost},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh for each row, so nothing left by an earlier one can satisfy the checks.
        bridge::Route route;
        std::string error;
        ASSERT_EQ(bridge::chooseRoute(c.mode, c.library, route, error), c.routed) << error;
        if (!c.routed) {
            // Only rows with the other machine's library can be refused, so the error must name
            // that machine.
            EXPECT_NE(error.find(bridge::machineName(other)), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(route.bridged, c.bridged);
        if (c.bridged) {
            // Compared as paths, so a different but equivalent separator does not count as a
            // mismatch.
            EXPECT_EQ(std::filesystem::path(route.host), std::filesystem::path(c.host));
        }
    }
}

}  // namespace
}  // namespace qvj::test
