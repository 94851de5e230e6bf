// What dump, periodic and replay's listener print: received frames as text or
// as candump log lines, filtered by identifier.
#pragma once

#include <cstdio>
#include <memory>

#include "adapter_clock.h"
#include "options.h"
#include "session.h"

namespace qvj::client {

class FrameWriter {
  public:
    FrameWriter(const Options& o, FILE* out) : o_(o), out_(out) {}

    // False when the frame is filtered out (or is an indication, in candump form).
    bool write(const j2534::PASSTHRU_MSG& m);

  private:
    const Options& o_;
    FILE* out_;
    bool anchored_ = false;
    int64_t anchorWallUs_ = 0;
    int64_t anchorAdapterUs_ = 0;
    AdapterClock clock_;  // a dump may run past the adapter clock's wrap
};

// Dumps until --seconds are up or --count frames were written; returns how many were.
uint32_t dumpFor(Session& s, const Options& o, FrameWriter& writer);
// The same to standard output, as text.
uint32_t dumpFor(Session& s, double seconds, uint32_t count);

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using OutputFile = std::unique_ptr<FILE, FileCloser>;

// --output FILE, when given; false (and said) when it cannot be written.
bool openOutput(const Options& o, OutputFile& file);

}  // namespace qvj::client
