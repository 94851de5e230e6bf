// Why a lock file of a system-wide name could not be opened, for the message
// of a claim that failed: another user's file this user may not read is told
// as such, with the file's name.
#pragma once

#include <string>
#include <string_view>

namespace qvj::platform {

// "<file>: permission denied" when the lock file of `name` is there and this
// user may not open it; empty otherwise (and always on Windows, where the
// name is a kernel object, not a file).
std::string lockFileRefusal(std::string_view name);

}  // namespace qvj::platform
