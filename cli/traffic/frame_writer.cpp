/*
 * Turns received messages into printed lines and runs the timed loop that feeds them in. dumpFor
 * polls the session and hands each message to FrameWriter::write, which filters by identifier and
 * prints either plain text or a candump line. Candump lines need wall clock times, so the writer
 * ties the adapter's extended clock to the host's at the first such frame and corrects that tie as
 * frames arrive.
 */
#include "frame_writer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "candump.h"
#include "frames.h"
#include "interrupt.h"
#include "simulated_adapter.h"

namespace qvj::client {

using namespace j2534;

namespace {

// Microseconds since the epoch now.
int64_t unixMicroseconds() {
    constexpr uint64_t kEpochFiletime = 116444736000000000ull;
    // FILETIME counts 100 ns steps, so ten make a microsecond.
    return static_cast<int64_t>((platform::systemTimeFiletime() - kEpochFiletime) / 10);
}

}  // namespace

bool FrameWriter::write(const PASSTHRU_MSG& m) {
    // Too short to hold the identifier; the data length below, DataSize - 4, would also wrap
    // around.
    if (m.DataSize < 4) return false;
    const uint32_t id = messageId(m) & 0x1FFFFFFF;
    // One matching filter is enough, and no filters let everything pass. Identifier 0x7E8 with
    // mask 0x7F0 accepts 0x7E0 to 0x7EF.
    if (!o_.filters.empty() && std::none_of(o_.filters.begin(), o_.filters.end(), [&](const IdFilter& f) {
            return (id & f.mask) == (f.id & f.mask);
        }))
        return false;
    if (!o_.candump) {
        std::fprintf(out_, "  %s\n", formatMessage(m).c_str());
    } else {
        if (m.RxStatus & (TX_DONE | ISO15765_FIRST_FRAME)) return false;  // indications, not frames
        const int64_t wallUs = unixMicroseconds();
        const int64_t adapterUs =
            clock_.extend(m.Timestamp, static_cast<int64_t>(platform::monotonicNs() / 1000));
        // The 32-bit subtraction below gives the frame's age even across a wrap: clock 100 less
        // stamp 4294967196 is 200 µs.
        if (!anchored_) {
            anchored_ = true;
            anchorAdapterUs_ = adapterUs;
            anchorWallUs_ = wallUs;
            // The simulator tells its clock, which all programs of a shared
            // bench share: every program then places a frame at the same time.
            if (const auto clock = simulatedAdapterClock(o_, unixMicroseconds))
                anchorWallUs_ = clock->wallUs -
                                static_cast<uint32_t>(static_cast<uint32_t>(clock->adapterUs) - m.Timestamp);
        }
        // Elsewhere a frame is read some time after it ended: the earliest
        // reading seen so far is the best estimate of the adapter's origin.
        int64_t timeUs = anchorWallUs_ + (adapterUs - anchorAdapterUs_);
        // No frame can end after it was read. If the estimate is 50 µs ahead of the wall clock,
        // the anchor moves back by 50 for this and later frames.
        if (timeUs > wallUs) {
            anchorWallUs_ -= timeUs - wallUs;
            timeUs = wallUs;
        }
        CandumpFrame f;
        f.timeUs = timeUs;
        f.interface = o_.interface;
        f.id = id;
        f.extended = (m.RxStatus & CAN_29BIT_ID) != 0;
        f.fd = (m.RxStatus & (FD_FRAME | GM_FD_FRAME)) != 0;
        f.flags = ((m.RxStatus & (FD_BRS | GM_FD_BRS)) ? kCandumpBrs : 0) |
                  ((m.RxStatus & (FD_ESI | GM_FD_ESI)) ? kCandumpEsi : 0);
        f.data.assign(reinterpret_cast<const char*>(m.Data) + 4, m.DataSize - 4);
        std::fprintf(out_, "%s\n", formatCandump(f).c_str());
    }
    std::fflush(out_);
    return true;
}

uint32_t dumpFor(Session& s, const Options& o, FrameWriter& writer) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(o.seconds);
    uint32_t written = 0;
    while (std::chrono::steady_clock::now() < end && (o.count == 0 || written < o.count) && !s.failed_ &&
           !interrupted()) {
        // Waits at most 50 ms per read, so the time limit and Ctrl-C are noticed soon. Only frames
        // really written count.
        for (const PASSTHRU_MSG& m : s.receive(16, 50))
            if (writer.write(m) && ++written == o.count) break;
    }
    return written;
}

uint32_t dumpFor(Session& s, double seconds, uint32_t count) {
    // Must outlive the writer, which keeps a reference to it.
    Options o;
    o.seconds = seconds;
    o.count = count;
    FrameWriter writer(o, stdout);
    return dumpFor(s, o, writer);
}

bool openOutput(const Options& o, OutputFile& file) {
    // Success with `file` left empty, which the caller takes as standard output.
    if (o.output.empty()) return true;
    file.reset(std::fopen(o.output.c_str(), "w"));
    if (!file) std::fprintf(stderr, "j2534: cannot write %s: %s\n", o.output.c_str(), std::strerror(errno));
    return file != nullptr;
}

}  // namespace qvj::client
