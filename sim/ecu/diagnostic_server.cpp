/*
 * Builds the reply bytes for a diagnostic request by switching on its first byte, the service. An
 * accepted request is answered with the service plus 0x40, a refused one with 0x7F, the service
 * and a reason code, and no value at all means that nothing is to be sent. The methods keep
 * nothing between calls: they read the configuration and take the session from the caller, and
 * only session control writes it back.
 */
#include "diagnostic_server.h"

#include <algorithm>

namespace qvsim {
namespace {

constexpr uint8_t kObdCurrentData = 0x01;
constexpr uint8_t kSessionControl = 0x10;
constexpr uint8_t kReadDataByIdentifier = 0x22;
constexpr uint8_t kTransferData = 0x36;
constexpr uint8_t kTesterPresent = 0x3E;
constexpr uint8_t kPositiveOffset = 0x40;
constexpr uint8_t kNegativeResponse = 0x7F;
constexpr uint8_t kSuppressPositive = 0x80;

constexpr uint8_t kServiceNotSupported = 0x11;
constexpr uint8_t kSubFunctionNotSupported = 0x12;
constexpr uint8_t kIncorrectLength = 0x13;
constexpr uint8_t kResponseTooLong = 0x14;
constexpr uint8_t kRequestOutOfRange = 0x31;

constexpr uint8_t kPidSupported01To20 = 0x00;
constexpr uint8_t kPidCoolantTemperature = 0x05;
constexpr uint8_t kPidEngineSpeed = 0x0C;
constexpr uint8_t kPidVehicleSpeed = 0x0D;
constexpr uint8_t kCoolantCelsius = 90;
constexpr uint8_t kCoolantOffset = 40;

constexpr uint16_t kDidActiveSession = 0xF186;

// P2 50 ms, P2* 5000 ms in units of 10 ms.
constexpr uint8_t kSessionTiming[] = {0x00, 0x32, 0x01, 0xF4};

std::vector<uint8_t> negative(uint8_t service, uint8_t code) {
    return {kNegativeResponse, service, code};
}

}  // namespace

std::optional<std::vector<uint8_t>> DiagnosticServer::handle(std::span<const uint8_t> request,
                                                             std::size_t maxResponse, uint8_t& session) const {
    if (request.empty()) return std::nullopt;
    switch (request[0]) {
        case kObdCurrentData:
            return obdCurrentData(request);
        case kSessionControl: {
            auto response = sessionControl(request, session);
            // Session control signals a suppressed answer with an empty vector, which becomes
            // nothing here so that no empty message reaches the link.
            if (response.empty()) return std::nullopt;
            return response;
        }
        case kTesterPresent:
            return testerPresent(request);
        case kReadDataByIdentifier:
            return readDataByIdentifier(request, maxResponse, session);
        case kTransferData:
            // Takes any block, so a tester can measure throughput with it.
            if (request.size() < 2) return negative(kTransferData, kIncorrectLength);
            // Echoes the block counter without comparing it to an earlier one; the data itself is
            // not kept.
            return std::vector<uint8_t>{kTransferData + kPositiveOffset, request[1]};
        default:
            return negative(request[0], kServiceNotSupported);
    }
}

std::optional<std::vector<uint8_t>> DiagnosticServer::obdCurrentData(
    std::span<const uint8_t> request) const {
    std::vector<uint8_t> response{kObdCurrentData + kPositiveOffset};
    // Engine speed travels in quarter revolutions, high byte first: 800 rpm gives 3200, or 0x0C80,
    // sent as 0C 80.
    const uint16_t rpmValue = static_cast<uint16_t>(config_.rpm * 4u);
    for (const uint8_t pid : request.subspan(1)) {
        switch (pid) {
            // 0x08 in the first byte marks PID 0x05, and 0x18 in the second marks 0x0C and 0x0D. A
            // PID added to this switch needs its bit set here as well.
            case kPidSupported01To20:
                // Bit 7 of the first byte is PID 0x01, and so on.
                response.insert(response.end(), {pid, 0x08, 0x18, 0x00, 0x00});
                break;
            case kPidCoolantTemperature:
                response.insert(response.end(), {pid, kCoolantCelsius + kCoolantOffset});
                break;
            case kPidEngineSpeed:
                response.insert(response.end(), {pid, static_cast<uint8_t>(rpmValue >> 8),
                                                 static_cast<uint8_t>(rpmValue & 0xFF)});
                break;
            case kPidVehicleSpeed:
                response.insert(response.end(), {pid, 0});
                break;
            default:
                break;  // an OBD server stays silent about what it lacks
        }
    }
    // Only the leading 0x41 is there, so no PID was known or none was asked for.
    if (response.size() == 1) return std::nullopt;
    return response;
}

std::vector<uint8_t> DiagnosticServer::sessionControl(std::span<const uint8_t> request, uint8_t& current) const {
    if (request.size() != 2) return negative(kSessionControl, kIncorrectLength);
    const uint8_t session = request[1] & static_cast<uint8_t>(~kSuppressPositive);
    if (session < 1 || session > 3) return negative(kSessionControl, kSubFunctionNotSupported);
    // The session changes before the suppress bit is looked at: 10 83 switches to session 3
    // without an answer, while 10 03 also returns 50 03 00 32 01 F4. The refusals above are sent
    // even with the bit set.
    current = session;
    if (request[1] & kSuppressPositive) return {};
    std::vector<uint8_t> response{kSessionControl + kPositiveOffset, session};
    response.insert(response.end(), std::begin(kSessionTiming), std::end(kSessionTiming));
    return response;
}

std::optional<std::vector<uint8_t>> DiagnosticServer::testerPresent(
    std::span<const uint8_t> request) const {
    if (request.size() != 2) return negative(kTesterPresent, kIncorrectLength);
    const uint8_t sub = request[1] & static_cast<uint8_t>(~kSuppressPositive);
    if (sub != 0) return negative(kTesterPresent, kSubFunctionNotSupported);
    if (request[1] & kSuppressPositive) return std::nullopt;
    return std::vector<uint8_t>{kTesterPresent + kPositiveOffset, 0x00};
}

std::vector<uint8_t> DiagnosticServer::readDataByIdentifier(std::span<const uint8_t> request,
                                                            std::size_t maxResponse, uint8_t session) const {
    // A service byte and whole two-byte identifiers make an odd length: 3 bytes ask for one, 5 for
    // two, and 4 is refused.
    if (request.size() < 3 || (request.size() - 1) % 2 != 0)
        return negative(kReadDataByIdentifier, kIncorrectLength);
    std::vector<uint8_t> response{kReadDataByIdentifier + kPositiveOffset};
    for (std::size_t i = 1; i + 1 < request.size(); i += 2) {
        const uint16_t did = static_cast<uint16_t>(request[i] << 8 | request[i + 1]);
        response.insert(response.end(), {request[i], request[i + 1]});
        // Checked before the configured list, so an entry there with this identifier is never
        // used.
        if (did == kDidActiveSession) {
            response.push_back(session);
            continue;
        }
        const auto it = std::find_if(config_.dids.begin(), config_.dids.end(),
                                     [did](const DidConfig& d) { return d.id == did; });
        // One unknown identifier refuses the whole request, and the data gathered so far is thrown
        // away.
        if (it == config_.dids.end()) return negative(kReadDataByIdentifier, kRequestOutOfRange);
        response.insert(response.end(), it->data.begin(), it->data.end());
    }
    // The size is checked once every identifier has been found, so an unknown one is reported
    // ahead of a response that is too long.
    if (response.size() > maxResponse) return negative(kReadDataByIdentifier, kResponseTooLong);
    return response;
}

}  // namespace qvsim
