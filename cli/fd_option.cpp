// --fd on every command: the CAN FD form of the protocol the command runs on,
// or a refusal saying why the command has none.
#include "commands.h"
#include "frames.h"

namespace qvj::client {

using namespace j2534;

int checkFdOptions(const Options& o) {
    if (o.brs && !o.fd) return usageError("--brs (bit rate switch) goes with --fd");
    if (o.fd && !isFdProtocol(o.protocol))
        return usageError(std::string("--fd asks for CAN FD frames, which ") + protocolName(o.protocol) +
                          " does not carry: add --protocol CAN_FD_PS (ISO 15765: ISO15765_FD_PS; GM: GM_CAN_FD, "
                          "GM_ISO15765_FD)");
    return 0;
}

int applyFdOption(const Command& c, Options& o) {
    if (!o.fd && !o.brs) return 0;
    switch (c.fd) {
        case FdUse::CanProtocol:
            if (o.fd && !o.protocolGiven) o.protocol = CAN_FD_PS;
            return checkFdOptions(o);
        case FdUse::IsoTp:
            return 0;
        case FdUse::Refused:
            break;
    }
    return usageError(std::string(o.fd ? "--fd" : "--brs") + " asks for CAN FD frames, but " + c.name + " " +
                      c.withoutFd);
}

}  // namespace qvj::client
