#include <gtest/gtest.h>

#include "background_threads.h"
#include "test_env.h"

int main(int argc, char** argv) {
    const long baselineThreads = qvj::platform::threadCount();
    testing::InitGoogleTest(&argc, argv);
    qvj::test::isolateEnvironment();
    const int result = RUN_ALL_TESTS();
    qvj::platform::waitForBackgroundThreads(baselineThreads);
    qvj::test::removeIsolatedFolders();
    return result;
}
