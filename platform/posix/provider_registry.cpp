#include "provider_registry.h"

namespace qvj::platform {

// Providers are found by path here; there is nothing to list.
std::optional<std::vector<RegisteredProvider>> registeredProviders() { return std::nullopt; }

}  // namespace qvj::platform
