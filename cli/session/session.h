// One device and at most one channel of the loaded provider, closed on the way
// out; every failed call is reported with what the user can do about it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frames.h"
#include "j2534_library.h"
#include "options.h"

namespace qvj::client {

class Session {
  public:
    explicit Session(J2534Library& lib) : lib_(lib) {}
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // PassThruOpen with --device (or the saved selection); a failure is explained.
    bool open(const Options& o);
    // PassThruConnect; a refused bit timing that came from the saved selection is explained.
    bool connect(uint32_t protocol, uint32_t flags, uint32_t baud);
    // Pins (and a data phase rate) for the protocols that need them before traffic.
    bool preparePins();
    bool setConfig(std::vector<j2534::SCONFIG> params);
    bool passAll();
    bool passOnly(uint32_t identifier);
    j2534::PASSTHRU_MSG message(const FrameSpec& f, const Options& o) const;
    bool send(const j2534::PASSTHRU_MSG& m, uint32_t timeout);
    // Up to `max` messages within `timeout` ms; empty on time-out.
    std::vector<j2534::PASSTHRU_MSG> receive(uint32_t max, uint32_t timeout);
    // Reports a failed call with the export, the status and the provider's own
    // text, and makes the command fail.
    bool check(const char* call, uint32_t status);
    int result() const { return failed_ ? 1 : 0; }

    // The channel UID this session opened, when the client can tell (a given
    // UID, or the port the saved selection names); empty otherwise.
    const std::string& portUid() const { return portUid_; }

    J2534Library& lib_;
    uint32_t device_ = 0;
    uint32_t channel_ = 0;
    uint32_t protocol_ = j2534::CAN;
    uint32_t baud_ = 0;
    uint32_t flags_ = 0;
    uint32_t dataRate_ = 0;  // the CAN FD data phase preparePins sets (data_rate.h)
    bool failed_ = false;

  private:
    std::string portUid_;
};

bool loadProvider(const Options& o, J2534Library& lib);

// The connect flags the options ask for.
uint32_t flagsFor(const Options& o);

}  // namespace qvj::client
