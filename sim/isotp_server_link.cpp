#include "isotp_server_link.h"

#include <algorithm>

namespace qvsim {
namespace {

constexpr uint8_t kPciTypeMask = 0xF0;
constexpr uint8_t kPciSingleFrame = 0x00;
constexpr std::size_t kClassicSingleFrameMax = 7;
constexpr std::size_t kFdSingleFrameMax = 62;  // 64 bytes less the escaped PCI
constexpr uint8_t kPadding = 0xCC;

}  // namespace

std::optional<IsoTpRequest> IsoTpServerLink::receive(const CanFrame& frame) const {
    if (frame.extended != address_.extended) return std::nullopt;
    const bool physical = frame.id == address_.request;
    const bool functional = address_.functional && frame.id == *address_.functional;
    if (!physical && !functional) return std::nullopt;
    const uint8_t n = frame.length();
    if (n == 0 || (frame.data[0] & kPciTypeMask) != kPciSingleFrame) return std::nullopt;
    std::size_t offset = 1;
    std::size_t length = frame.data[0] & 0x0F;
    if (length == 0) {
        // The escaped form is only valid in frames longer than 8 bytes.
        if (!frame.fd || n <= 8) return std::nullopt;
        length = frame.data[1];
        offset = 2;
        if (length <= kClassicSingleFrameMax) return std::nullopt;
    }
    if (length == 0 || offset + length > n) return std::nullopt;
    IsoTpRequest request;
    request.payload.assign(frame.data.begin() + static_cast<std::ptrdiff_t>(offset),
                           frame.data.begin() + static_cast<std::ptrdiff_t>(offset + length));
    request.functional = !physical;
    request.fd = frame.fd;
    request.brs = frame.brs;
    return request;
}

std::size_t IsoTpServerLink::maxResponseLength(const IsoTpRequest& request) const {
    return request.fd ? kFdSingleFrameMax : kClassicSingleFrameMax;
}

bool IsoTpServerLink::send(std::span<const uint8_t> response, const IsoTpRequest& request,
                           NodeOutput& out) const {
    if (response.empty() || response.size() > maxResponseLength(request)) return false;
    CanFrame frame;
    frame.id = address_.response;
    frame.extended = address_.extended;
    frame.fd = request.fd;
    frame.brs = request.fd && request.brs;
    frame.data.fill(kPadding);
    std::size_t offset = 1;
    if (response.size() <= kClassicSingleFrameMax) {
        frame.data[0] = static_cast<uint8_t>(response.size());
        frame.dlc = 8;
    } else {
        frame.data[0] = 0;
        frame.data[1] = static_cast<uint8_t>(response.size());
        offset = 2;
        frame.dlc = fdDlcFor(static_cast<uint8_t>(response.size() + offset));
    }
    std::copy(response.begin(), response.end(),
              frame.data.begin() + static_cast<std::ptrdiff_t>(offset));
    return out.push(frame);
}

}  // namespace qvsim
