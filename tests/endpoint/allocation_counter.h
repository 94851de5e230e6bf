// Counts the calls of this program's global operator new on the calling thread
// while switched on. On POSIX the libraries the program loads use the same
// operator new; a Windows DLL carries its own.
#pragma once

#include <cstddef>

namespace qvj::test {

void countAllocations(bool on);
size_t allocationsCounted();

}  // namespace qvj::test
