/*
 * Looks up the J2534 functions by name in a loaded module and fills the table, stopping at the
 * first one missing.
 */
#include "export_table.h"

namespace qvj::bridge {

// On failure `out` keeps the pointers bound so far, so it is usable only after true.
bool bindExports(const platform::Module& module, const std::string& shown, ExportTable& out, std::string& error) {
// One name serves as table member, symbol and error text; decltype gives each pointer its member's
// signature.
#define QVJ_BIND(name)                                                             \
    out.name = reinterpret_cast<decltype(out.name)>(module.symbol(#name));         \
    if (out.name == nullptr) {                                                     \
        error = "the J2534 library " + shown + " does not export " #name;          \
        return false;                                                              \
    }
    QVJ_BIND(PassThruOpen)
    QVJ_BIND(PassThruClose)
    QVJ_BIND(PassThruConnect)
    QVJ_BIND(PassThruDisconnect)
    QVJ_BIND(PassThruReadMsgs)
    QVJ_BIND(PassThruWriteMsgs)
    QVJ_BIND(PassThruStartPeriodicMsg)
    QVJ_BIND(PassThruStopPeriodicMsg)
    QVJ_BIND(PassThruStartMsgFilter)
    QVJ_BIND(PassThruStopMsgFilter)
    QVJ_BIND(PassThruSetProgrammingVoltage)
    QVJ_BIND(PassThruReadVersion)
    QVJ_BIND(PassThruGetLastError)
    QVJ_BIND(PassThruIoctl)
#undef QVJ_BIND
    return true;
}

}  // namespace qvj::bridge
