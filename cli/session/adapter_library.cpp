/*
 * Picks the folder QVAPI is loaded from and builds its full path; an empty folder string passes
 * between the two functions as the sign for the program's own directory.
 */
#include "adapter_library.h"

#include <algorithm>

#include "native_api.h"
#include "route.h"

namespace qvj::client {

platform::NativeString adapterLibraryFolder(const Options& o) {
    const platform::NativeString folder = platform::directoryOf(o.provider);
    const bridge::Machine machine = bridge::libraryMachine(folder + platform::toNative(kQvapiFileName));
    // An Unknown machine keeps the provider's folder; only a recognised, different one gives the
    // empty string.
    return machine == bridge::Machine::Unknown || machine == bridge::ownMachine() ? folder : platform::NativeString();
}

platform::NativeString qvapiPath(const platform::NativeString& folder) {
    return (folder.empty() ? platform::directoryOf(platform::modulePath(nullptr)) : folder) +
           platform::toNative(kQvapiFileName);
}

std::string printable(const char* text, size_t capacity) {
    return std::string(text, std::find(text, text + capacity, '\0'));
}

}  // namespace qvj::client
