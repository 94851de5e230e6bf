// Libraries the endpoint tests load from fixture folders beside the test
// executable, each loaded once and kept for the process:
//   endpoint-stub/          endpoint + recording stub core (held by the tests)
//   endpoint-stub-free/     endpoint + recording stub core nobody else holds
//   endpoint-stub-noioctl/  endpoint + stub core without PassThruIoctl
//   endpoint-nocore/        endpoint alone
//   endpoint-badcore/       endpoint + a core file that is no library
//   endpoint-core/          endpoint + real core + one-port QVAPI
//   endpoint-core-cold/     the same, for the one test whose core nothing else loads
//   endpoint-callers/<case>/ caller modules named like INCA's backend or not
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "j2534_library.h"
#include "stub_core_control.h"

namespace qvj::test {

#if defined(_WIN32)
inline constexpr const char* kEndpointFile = "QVJ2534Endpoint.dll";
#else
inline constexpr const char* kEndpointFile = "QVJ2534Endpoint.so";
#endif

std::filesystem::path fixtureFolder(const std::string& name);
platform::NativeString libraryPath(const std::string& folder, const char* fileStem);

// The endpoint copy of a fixture folder.
client::J2534Library& endpointIn(const std::string& folder);

// The recording stub core of endpoint-stub, held loaded by the test so its
// records survive the endpoint's release after each call.
struct StubCore {
    platform::Module module;
    StubResetFn reset = nullptr;
    StubConfigureFn configure = nullptr;
    StubTakeCallsFn takeCalls = nullptr;

    std::vector<StubCall> calls() const;
    // The one call recorded since the last look, with the given export ordinal.
    StubCall onlyCall(uint32_t ordinal) const;
};
StubCore& stubCore();

// A module that makes the call itself, so the endpoint sees it as the caller.
struct CallerModule {
    platform::Module module;
    uint32_t (*open)(PTOPEN, const void*, uint32_t*) = nullptr;
    uint32_t (*ioctl)(PTIOCTL, uint32_t, uint32_t, const void*, void*) = nullptr;
};
// `variant`: exact, lower, upper, other, prefixed.
CallerModule& callerModule(const std::string& variant);

std::string lastErrorOf(const client::J2534Library& library);

}  // namespace qvj::test
