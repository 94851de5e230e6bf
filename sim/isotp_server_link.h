// The node's side of ISO-TP on one address pair. Only single frames are
// carried so far; segmented transfers (first and consecutive frames, flow
// control) belong in this class and need nothing from the server but a larger
// maxResponseLength().
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bench_config.h"
#include "node.h"

namespace qvsim {

struct IsoTpRequest {
    std::vector<uint8_t> payload;
    bool functional = false;
    bool fd = false;  // the answer goes out in the request's frame format
    bool brs = false;
};

class IsoTpServerLink {
  public:
    explicit IsoTpServerLink(const AddressConfig& address) : address_(address) {}

    // The complete request a frame carries, if it is one for this link.
    std::optional<IsoTpRequest> receive(const CanFrame& frame) const;
    std::size_t maxResponseLength(const IsoTpRequest& request) const;
    [[nodiscard]] bool send(std::span<const uint8_t> response, const IsoTpRequest& request,
                            NodeOutput& out) const;

  private:
    AddressConfig address_;
};

}  // namespace qvsim
