// The fourteen exports of a J2534 library as function pointers, and binding
// them from a loaded module: what an application, the bridge's host and the
// client's forwarding table have in common.
#pragma once

#include <string>

#include "j2534/j2534.h"
#include "platform.h"

namespace qvj::bridge {

struct ExportTable {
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
};

// Binds all fourteen from `module`; false with `error` naming the missing
// export and `shown` (the library's path as the user knows it).
[[nodiscard]] bool bindExports(const platform::Module& module, const std::string& shown, ExportTable& out,
                               std::string& error);

}  // namespace qvj::bridge
