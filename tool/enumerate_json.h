// --enumerate-json: the connected CAN ports as one line of JSON on standard output.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "native_api.h"

namespace qvj::tool {

// Exit codes of the program.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitWriteFailed = 2;
// The command-line selection (--select, --show): wrong usage.
inline constexpr int kExitUsage = 2;

using NativeLoader = std::function<bool(NativeApi&, std::string&)>;
using OutputWriter = std::function<bool(std::string_view)>;

// All bytes to the process's standard output handle; true when all were written.
[[nodiscard]] bool writeStdout(std::string_view text);

// Binds QVAPI beside the program, lists the ports and writes the list or
// one error object. The loader and writer are replaceable for tests.
int runEnumerateJson();
int runEnumerateJson(const NativeLoader& load, const OutputWriter& write);

}  // namespace qvj::tool
