// uds --verbose: the exchange's CAN frames, each with its time, as another
// port of the same bus sees them (an ISO 15765 channel hands over whole
// messages only, so the tester's own port cannot show them).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "j2534_library.h"
#include "options.h"

namespace qvj::client {

class FrameTrace {
  public:
    explicit FrameTrace(J2534Library& lib) : lib_(lib) {}
    ~FrameTrace();
    FrameTrace(const FrameTrace&) = delete;
    FrameTrace& operator=(const FrameTrace&) = delete;

    // Listens on `candidates` in turn (channel UIDs) until one opens; false,
    // with the reason in `why`, when none does.
    bool start(const Options& o, const std::vector<std::string>& candidates, bool fd, std::string& why);
    // Prints what arrived, waiting for the bus to fall quiet first.
    void print(uint32_t requestId, uint32_t responseId);
    const std::string& port() const { return port_; }

  private:
    J2534Library& lib_;
    uint32_t device_ = 0;
    uint32_t channel_ = 0;
    std::string port_;
};

// One line of the trace: "ID -> bytes  what the ISO 15765 header says".
std::string describeIsoTpFrame(const std::vector<uint8_t>& data);

}  // namespace qvj::client
