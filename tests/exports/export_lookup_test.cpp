// Applications bind the core with GetProcAddress: by its undecorated names in
// both builds (no "_PassThruOpen@8" in the 32-bit one), and by the ordinals 1
// to 14, the order of the J2534 declarations, to the same functions.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "j2534_library.h"
#include "provider_fixture.h"

namespace qvj::test {
namespace {

constexpr const char* kExports[] = {"PassThruOpen",          "PassThruClose",          "PassThruConnect",
                                    "PassThruDisconnect",    "PassThruReadMsgs",       "PassThruWriteMsgs",
                                    "PassThruStartPeriodicMsg", "PassThruStopPeriodicMsg", "PassThruStartMsgFilter",
                                    "PassThruStopMsgFilter", "PassThruSetProgrammingVoltage", "PassThruReadVersion",
                                    "PassThruGetLastError",  "PassThruIoctl"};

// The arguments' bytes a stdcall name would carry: 4 per argument.
constexpr int kArgumentBytes[] = {8, 4, 20, 4, 16, 16, 16, 8, 24, 8, 12, 16, 4, 16};

class ExportLookup : public testing::Test {
protected:
    void SetUp() override {
        library_ = LoadLibraryW(testedProviderPath().c_str());
        ASSERT_NE(library_, nullptr) << "cannot load the provider: error " << GetLastError();
    }
    void TearDown() override {
        if (library_ != nullptr) FreeLibrary(library_);
    }
    HMODULE library_ = nullptr;
};

TEST_F(ExportLookup, ByNameAndByOrdinalGiveTheSameFunction) {
    for (WORD ordinal = 1; ordinal <= 14; ++ordinal) {
        const char* name = kExports[ordinal - 1];
        const FARPROC byName = GetProcAddress(library_, name);
        const FARPROC byOrdinal = GetProcAddress(library_, MAKEINTRESOURCEA(ordinal));
        EXPECT_NE(byName, nullptr) << name;
        EXPECT_EQ(byOrdinal, byName) << name << " at ordinal " << ordinal;
    }
    EXPECT_EQ(GetProcAddress(library_, MAKEINTRESOURCEA(15)), nullptr) << "no ordinal beyond the fourteen";
}

TEST_F(ExportLookup, NoDecoratedNames) {
    for (size_t i = 0; i < 14; ++i) {
        for (const std::string& decorated : {std::string("_") + kExports[i] + "@" + std::to_string(kArgumentBytes[i]),
                                            std::string(kExports[i]) + "@" + std::to_string(kArgumentBytes[i])})
            EXPECT_EQ(GetProcAddress(library_, decorated.c_str()), nullptr) << decorated << " is exported";
    }
}

// The flavour's file name is the one the build's programs load by default.
TEST_F(ExportLookup, CoreFileNameFollowsTheFlavour) {
    char path[MAX_PATH] = {};
    ASSERT_GT(GetModuleFileNameA(library_, path, MAX_PATH), 0u);
    const std::string file = std::string(path).substr(std::string(path).find_last_of("\\/") + 1);
    EXPECT_EQ(file, sizeof(void*) == 4 ? "QVJ25332.dll" : "QVJ2534.dll");
}

}  // namespace
}  // namespace qvj::test
