// Private folders for one test process: settings store, lock files and the
// log folder never touch the real user's.
#pragma once

#include <filesystem>
#include <string>

namespace qvj::test {

// Creates the process's private folders and points the environment at them.
void isolateEnvironment();
void removeIsolatedFolders();

// The bench file every test process starts on (QVAPI_SIM_CONFIG): one
// adapter with two ports, instant, this process's own.
std::string privateBenchFile();

// A fresh, empty folder below the process's private root.
std::filesystem::path freshFolder(const std::string& name);

// Folder of the running test executable (where the libraries are built).
std::filesystem::path binaryFolder();

}  // namespace qvj::test
