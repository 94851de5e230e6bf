// J2534 providers as applications find them: `j2534 providers` and the
// registered names --provider accepts besides a path.
#pragma once

#include <optional>
#include <string>

#include "platform.h"

namespace qvj::client {

// Lists the registrations of both registry views; where there is no such
// registry, says so and names the library loaded by default. Exit code.
int commandProviders();

// The library a --provider text stands for: the FunctionLibrary of the
// registration whose Name is exactly the text, of this program's bitness
// when there is one (else the other's, which the bridge reaches); a folder's
// QVJ2534 library; otherwise the text itself, as a path. Nullopt with `why`
// for a text that is neither a registered name nor an existing file or
// folder.
std::optional<platform::NativeString> providerFromOption(const std::string& text, std::string& why);

}  // namespace qvj::client
