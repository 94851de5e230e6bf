// `j2534 log`: a readable summary of the provider's JSON-lines session files.
#pragma once

#include <string>
#include <vector>

namespace qvj::client {

// Prints a summary of each file; with `follow`, keeps printing new lines of the
// last file as they are written. Returns the exit code.
int summariseLogs(const std::vector<std::string>& files, bool follow);

}  // namespace qvj::client
