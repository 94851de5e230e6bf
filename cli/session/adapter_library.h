// Where the client finds the adapter library (QVAPI) for the provider it
// loads, and the texts of that library's fixed-size fields.
#pragma once

#include <string>

#include "options.h"
#include "platform.h"

namespace qvj::client {

// The folder whose QVAPI reports the provider's ports: the provider's own,
// unless the QVAPI there is of the other bitness (a provider reached through
// the bridge); then this program's flavour of it, beside the program. Empty
// means beside the program.
platform::NativeString adapterLibraryFolder(const Options& o);

// The QVAPI of `folder`, or the one beside the program when it is empty.
platform::NativeString qvapiPath(const platform::NativeString& folder);

// The text of a fixed-size field, up to its first NUL.
std::string printable(const char* text, size_t capacity);

}  // namespace qvj::client
