// A J2534 library loaded at run time by path, as an application loads one.
#pragma once

#include <string>

#include "j2534/j2534.h"
#include "platform.h"

namespace qvj::client {

struct J2534Library {
    platform::Module module;
    PTOPEN PassThruOpen = nullptr;
    PTCLOSE PassThruClose = nullptr;
    PTCONNECT PassThruConnect = nullptr;
    PTDISCONNECT PassThruDisconnect = nullptr;
    PTREADMSGS PassThruReadMsgs = nullptr;
    PTWRITEMSGS PassThruWriteMsgs = nullptr;
    PTSTARTPERIODICMSG PassThruStartPeriodicMsg = nullptr;
    PTSTOPPERIODICMSG PassThruStopPeriodicMsg = nullptr;
    PTSTARTMSGFILTER PassThruStartMsgFilter = nullptr;
    PTSTOPMSGFILTER PassThruStopMsgFilter = nullptr;
    PTSETPROGRAMMINGVOLTAGE PassThruSetProgrammingVoltage = nullptr;
    PTREADVERSION PassThruReadVersion = nullptr;
    PTGETLASTERROR PassThruGetLastError = nullptr;
    PTIOCTL PassThruIoctl = nullptr;

    // Loads the library and binds all fourteen exports; `error` says what failed.
    [[nodiscard]] bool load(const platform::NativeString& path, std::string& error);
    std::string lastError() const;
};

// File name of the core provider in the build's output folder.
#if defined(_WIN64)
inline constexpr const char* kCoreFileName = "QVJ2534.dll";
#elif defined(_WIN32)
inline constexpr const char* kCoreFileName = "QVJ25332.dll";
#else
inline constexpr const char* kCoreFileName = "QVJ2534.so";
#endif

// The provider next to the running program.
platform::NativeString defaultProviderPath();

// Name of a J2534 status code ("ERR_TIMEOUT").
const char* statusName(uint32_t status);

}  // namespace qvj::client
