#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "background_threads.h"
#include "test_env.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    long baselineThreads = 0;
    {
        // On Windows GoogleTest watches each thread that uses its thread-local
        // state with a thread of its own; the main thread's watcher lives on,
        // so it belongs in the baseline.
        testing::TestPartResultArray ignored;
        const testing::ScopedFakeTestPartResultReporter startWatcher(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &ignored);
        baselineThreads = qvj::platform::threadCount();
    }
    qvj::test::isolateEnvironment();
    const int result = RUN_ALL_TESTS();
    qvj::platform::waitForBackgroundThreads(baselineThreads);
    qvj::test::removeIsolatedFolders();
    return result;
}
