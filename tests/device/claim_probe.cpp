// Another process: opens a device by name through the provider and exits with
// the status (the device is closed again first).
#include <cstdio>

#include "background_threads.h"
#include "j2534_library.h"

int main(int argc, char** argv) {
    const long baselineThreads = qvj::platform::threadCount();
    if (argc != 2) return 100;
    qvj::client::J2534Library lib;
    std::string error;
    if (!lib.load(qvj::client::defaultProviderPath(), error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 101;
    }
    uint32_t id = 0;
    const uint32_t status = lib.PassThruOpen(argv[1], &id);
    if (status == 0) (void)lib.PassThruClose(id);
    else std::printf("%s\n", lib.lastError().c_str());
    qvj::platform::waitForBackgroundThreads(baselineThreads);
    return static_cast<int>(status);
}
