// The transmit window: the frames a channel has handed to the adapter and whose
// confirmations are still on their way, oldest first. A USB adapter confirms a
// frame 0.1-1 ms after it left the wire; with one frame in flight the wire
// would idle for that long after every frame. The window holds enough frames
// to cover that lag and the worker's own wake-ups, and no more, so a periodic
// or new application message waits behind at most that.
//
// The adapter sends a port's frames in the order it was given them, so a
// confirmation also tells that every older frame has left the wire.
// Pure state: every operation takes the time from its caller.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fixed_ring.h"

namespace qvj {

struct Job;

// The largest of the last few samples of a duration, forgetting it slowly when
// nothing confirms it any more.
class RecentMaximum {
public:
    void add(int64_t sample);
    // A sample that could not be measured closely: it lowers the maximum only
    // after many in a row, so a stale one fades.
    void unconfirmed();
    int64_t value() const { return max_; }

private:
    static constexpr size_t kSamples = 16;
    std::array<int64_t, kSamples> samples_{};
    size_t next_ = 0;
    int64_t max_ = 0;
    uint32_t stale_ = 0;
};

class TransmitWindow {
public:
    static constexpr size_t kMaxFrames = 32;
    // Beyond this a late wake-up costs wire time rather than periodic timing.
    static constexpr int64_t kLatenessCoveredNs = 1000000;

    // `latenessCoveredNs`: how late the worker's wake-ups may come before the
    // wire idles, where the platform's waits end later than kLatenessCoveredNs.
    explicit TransmitWindow(int64_t latenessCoveredNs = kLatenessCoveredNs)
        : latenessCoveredNs_(latenessCoveredNs) {}

    enum class Source : uint8_t { Raw, MainEngine, PeriodicEngine };

    struct Entry {
        Source source = Source::Raw;
        uint8_t sequence = 0;
        bool periodic = false;     // a periodic message's frame: no traffic a peer answers
        bool flowControl = false;  // ISO-TP: a flow control of a reception
        std::shared_ptr<Job> job;  // raw frames; empty once the job ended without it
        int64_t submittedNs = 0;
        int64_t wireNs = 0;
        int64_t endNs = 0;  // when it leaves the wire as predicted; later when the wire says so
        // Handed over while the one before was still to leave the wire, so it
        // follows that one at once: their spacing on the wire is its own
        // length, unless something else took the bus between them.
        bool queuedBehind = false;
    };

    bool empty() const { return frames_.empty(); }
    size_t size() const { return frames_.size(); }
    Entry& at(size_t i) { return frames_.at(i); }
    const Entry& at(size_t i) const { return frames_.at(i); }
    Entry& front() { return frames_.front(); }
    const Entry& front() const { return frames_.front(); }

    // How many frames may be with the adapter: enough that the wire is still
    // busy when the worker, woken by the lag's worth of confirmations, refills
    // it, within what the adapter last accepted.
    size_t limit() const;
    bool hasRoom(int64_t now) const { return now >= backOffUntilNs_ && size() < limit(); }

    // A frame the adapter took at `now`; it starts when the wire is free of the
    // frames before it. Returns its predicted end.
    int64_t add(Entry entry, int64_t now);
    // Position of the frame with this sequence number, or size() when none.
    size_t find(uint8_t sequence) const;
    Entry takeFront();
    void clear();

    // Takes the front frame, confirmed at `adapterUs` on the adapter clock. When
    // the wire's own spacing after the frame it was queued behind shows it
    // ended later than predicted (a longer frame, other traffic), the frames
    // behind it end later too. `endNs`: its end in host time.
    Entry confirmFront(uint32_t adapterUs, int64_t& endNs);
    // A read of the adapter at `now` is over: what it confirmed, against what
    // has left the wire unconfirmed, tells the lag.
    void afterRead(int64_t now);

    // The adapter's buffer was full: no more frames than it holds now, and
    // nothing handed before `retryNs`.
    void adapterFull(int64_t now, int64_t retryNs);

    // Whether the last transmit step left frames waiting for room.
    void holdBack(bool waiting) { heldBack_ = waiting; }
    // With nothing waiting for room, when the last frame's confirmation should
    // be there: it ends what the window holds (a message's completion, the
    // worker's turn to look for an answer). False while frames wait.
    bool drainedNs(int64_t& atNs) const;
    // A wait planned to end at `plannedNs` ended at `now`.
    void wokeLate(int64_t plannedNs, int64_t now);
    // When the worker should look again: with frames waiting for room, as
    // late as still keeps the wire busy; otherwise when the front frame's
    // confirmation should be there.
    int64_t wakeNs() const;

    int64_t lagNs() const { return lag_.value(); }
    int64_t latenessNs() const { return lateness_.value(); }

private:
    // After this many confirmations without the adapter refusing a frame it
    // may take one more.
    static constexpr uint32_t kConfirmationsPerStep = 32;

    int64_t reserveNs() const;

    FixedRing<Entry, kMaxFrames> frames_;
    RecentMaximum lag_;       // frame's end on the wire to its confirmation being readable
    RecentMaximum lateness_;  // the worker's wake-ups behind plan
    int64_t paceNs_ = 0;      // wire time of the last frame handed
    int64_t busFreeNs_ = 0;
    int64_t lastReadNs_ = 0;
    // The newest confirmation: its end, to measure the lag, and its adapter
    // time, to read the wire's spacing.
    bool confirmedSinceRead_ = false;
    bool havePrevious_ = false;
    uint8_t previousSequence_ = 0;
    uint32_t previousAdapterUs_ = 0;
    int64_t previousEndNs_ = 0;
    int64_t latenessCoveredNs_;
    size_t adapterCap_ = kMaxFrames;
    uint32_t sinceRefusal_ = 0;
    int64_t backOffUntilNs_ = 0;
    bool heldBack_ = false;
};

}  // namespace qvj
