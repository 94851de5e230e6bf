// J2534 providers as applications find them: `j2534 providers` and the
// registered names --provider accepts besides a path.
#pragma once

#include <string>

#include "platform.h"

namespace qvj::client {

// Lists the registrations of both registry views; where there is no such
// registry, says so and names the library loaded by default. Exit code.
int commandProviders();

// The library a --provider text stands for: the FunctionLibrary of the
// registration of this program's bitness whose Name is exactly the text;
// otherwise the text itself, as a path.
platform::NativeString providerFromOption(const std::string& text);

}  // namespace qvj::client
