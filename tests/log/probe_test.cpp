// The writer's end in a library that the application unloads while the
// session is still ending: the writer's own reference keeps the code mapped
// until the thread has gone.
#include <gtest/gtest.h>

#include <filesystem>

#include "log_test_support.h"
#include "platform.h"
#include "test_env.h"

namespace qvj::diagnostic {
namespace {

using test::log::LogSessionTest;
using test::log::sessionFiles;
using test::log::summarise;
using test::log::waitFor;

using StallFn = void (*)(int);
using RunFn = int (*)(const char*);

class ProbeTest : public LogSessionTest {};

TEST_F(ProbeTest, WriterOutlivesTheApplicationsReference) {
    // A private copy, so that on Windows its file shows whether it is still loaded.
    const auto path = test::freshFolder("probe") / QVJ_LOG_PROBE_NAME;
    std::filesystem::copy_file(test::binaryFolder() / QVJ_LOG_PROBE_NAME, path);
    platform::Module probe;
#if defined(_WIN32)
    ASSERT_TRUE(platform::Module::load(path.wstring(), probe)) << path;
#else
    ASSERT_TRUE(platform::Module::load(path.string(), probe)) << path;
#endif
    const auto stall = reinterpret_cast<StallFn>(probe.symbol("qvjProbeStallWriters"));
    const auto run = reinterpret_cast<RunFn>(probe.symbol("qvjProbeRunSession"));
    ASSERT_NE(stall, nullptr);
    ASSERT_NE(run, nullptr);

    // Unstalls on an early failure, while the library is surely still loaded.
    struct Unstall {
        StallFn fn;
        ~Unstall() {
            if (fn != nullptr) fn(0);
        }
    } unstall{stall};
    stall(1);
    ASSERT_EQ(run("unloaded"), 1);
    ASSERT_TRUE(waitFor([&] { return sessionFiles(logFolder()).size() == 1; }));
#if defined(_WIN32)
    std::error_code inUse;
    EXPECT_FALSE(std::filesystem::remove(path, inUse)) << "a loaded library's file cannot go";
#endif
    probe.release();  // the application lets go; the stalled writer still holds the library
    unstall.fn = nullptr;
    stall(0);  // still mapped: the writer's reference keeps it

    const auto file = sessionFiles(logFolder()).at(0);
    ASSERT_TRUE(waitFor([&] { return summarise(file, true).hasEnd; }));
    const auto s = summarise(file);
    ASSERT_EQ(s.events.size(), 1u);
    EXPECT_EQ(s.events[0]["detail"], "unloaded");
    EXPECT_TRUE(s.allValid);

#if defined(_WIN32)
    // The writer's exit released the last reference: the library is unloaded.
    EXPECT_TRUE(waitFor([&] {
        std::error_code ec;
        return std::filesystem::remove(path, ec);
    }));
#endif
}

}  // namespace
}  // namespace qvj::diagnostic
