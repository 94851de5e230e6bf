#include "provider_registry.h"

namespace qvj::platform {

// Providers are found by path here; there is nothing to list.
std::optional<std::vector<RegisteredProvider>> registeredProviders() { return std::nullopt; }

namespace {
const char* const kNoRegistry = "this system has no J2534 provider registry (it is Windows's)";
}  // namespace

bool copyRegistration(int, const std::string&, int, const std::string&,
                      const std::vector<std::pair<std::string, NativeString>>&, std::string& error) {
    error = kNoRegistry;
    return false;
}

bool deleteRegistration(int, const std::string&, std::string& error) {
    error = kNoRegistry;
    return false;
}

}  // namespace qvj::platform
