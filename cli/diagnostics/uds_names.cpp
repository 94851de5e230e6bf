/*
 * Answers two questions about UDS bytes from fixed tables: the text for a negative response code,
 * and whether a request asks for silence on success. Both lookups are linear scans over constant
 * data and keep no state, so they can be called in any order.
 */
#include "uds_names.h"

#include <algorithm>
#include <iterator>

namespace qvj::client {
namespace {

// The names are string literals, so a pointer handed out stays valid for the whole run.
struct Named {
    uint8_t code;
    const char* name;
};

// The scan takes the first match, so a code should appear once. The order of the rows has no other
// effect.
const Named kNegativeResponses[] = {
    {0x10, "generalReject"},
    {0x11, "serviceNotSupported"},
    {0x12, "subFunctionNotSupported"},
    {0x13, "incorrectMessageLengthOrInvalidFormat"},
    {0x14, "responseTooLong"},
    {0x21, "busyRepeatRequest"},
    {0x22, "conditionsNotCorrect"},
    {0x24, "requestSequenceError"},
    {0x25, "noResponseFromSubnetComponent"},
    {0x26, "failurePreventsExecutionOfRequestedAction"},
    {0x31, "requestOutOfRange"},
    {0x33, "securityAccessDenied"},
    {0x35, "invalidKey"},
    {0x36, "exceededNumberOfAttempts"},
    {0x37, "requiredTimeDelayNotExpired"},
    {0x70, "uploadDownloadNotAccepted"},
    {0x71, "transferDataSuspended"},
    {0x72, "generalProgrammingFailure"},
    {0x73, "wrongBlockSequenceCounter"},
    {0x78, "requestCorrectlyReceivedResponsePending"},
    {0x7E, "subFunctionNotSupportedInActiveSession"},
    {0x7F, "serviceNotSupportedInActiveSession"},
    {0x81, "rpmTooHigh"},
    {0x82, "rpmTooLow"},
    {0x83, "engineIsRunning"},
    {0x84, "engineIsNotRunning"},
    {0x85, "engineRunTimeTooLow"},
    {0x86, "temperatureTooHigh"},
    {0x87, "temperatureTooLow"},
    {0x88, "vehicleSpeedTooHigh"},
    {0x89, "vehicleSpeedTooLow"},
    {0x8A, "throttlePedalTooHigh"},
    {0x8B, "throttlePedalTooLow"},
    {0x8C, "transmissionRangeNotInNeutral"},
    {0x8D, "transmissionRangeNotInGear"},
    {0x8F, "brakeSwitchesNotClosed"},
    {0x90, "shifterLeverNotInPark"},
    {0x91, "torqueConverterClutchLocked"},
    {0x92, "voltageTooHigh"},
    {0x93, "voltageTooLow"},
};

// Services whose second byte is a sub-function.
constexpr uint8_t kWithSubFunction[] = {0x10, 0x11, 0x27, 0x28, 0x29, 0x2C, 0x31, 0x3E, 0x83, 0x84, 0x85, 0x86, 0x87};

}  // namespace

// A code outside the table, such as 0x38, gives nullptr, which a caller has to check before
// printing it as a string.
const char* negativeResponseName(uint8_t code) {
    for (const Named& n : kNegativeResponses)
        if (n.code == code) return n.name;
    return nullptr;
}

// The size test comes first because both bytes are read after it. 3E 80 gives true. 22 F1 90 gives
// false although F1 has the top bit set: 0x22 is not in the table, as its second byte is part of
// an identifier.
bool suppressesPositiveAnswer(const std::vector<uint8_t>& request) {
    return request.size() >= 2 && (request[1] & 0x80) != 0 &&
           std::find(std::begin(kWithSubFunction), std::end(kWithSubFunction), request[0]) !=
               std::end(kWithSubFunction);
}

}  // namespace qvj::client
