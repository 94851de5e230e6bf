// Runs in both flavours: the expectations follow the build's switch.
#include <gtest/gtest.h>

#include "caller_packing.h"
#include "flavour.h"

namespace qvj {
namespace {

TEST(CallerPacking, IncaBackendIsRefusedOnlyIn64BitBuild) {
    // Case, folder and separator style vary, so only the last path component may count, compared
    // without regard to case. The expected answer is kFlavour32: true in the 32-bit build, false
    // in the 64-bit one.
    const char* backendNames[] = {"J2534OCD_DefaultPacking.dll", "j2534ocd_defaultpacking.DLL",
                                  "C:\\Program Files\\ETAS\\J2534OCD_DEFAULTPACKING.dll",
                                  "/opt/inca/J2534OCD_DefaultPacking.dll"};
    for (const char* name : backendNames) EXPECT_EQ(packingMatchesModuleName(name), kFlavour32) << name;

    // Near misses: a suffix, a prefix, and the name as a folder. Both builds accept them.
    const char* otherNames[] = {"app.exe", "J2534OCD_DefaultPacking.dll.bak", "xJ2534OCD_DefaultPacking.dll",
                                "C:\\J2534OCD_DefaultPacking.dll\\host.exe", "QVJ2534Endpoint.dll"};
    for (const char* name : otherNames) EXPECT_TRUE(packingMatchesModuleName(name)) << name;
}

TEST(CallerPacking, PointerBitsFollowFlavour) { EXPECT_EQ(kPointerBits, QVJ_FLAVOUR_32 ? 32u : 64u); }

}  // namespace
}  // namespace qvj
