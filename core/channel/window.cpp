#include "window.h"

#include <algorithm>

namespace qvj {

namespace {

// Spacings on the adapter clock are whole microseconds; less than this is
// rounding, not a late frame.
constexpr int64_t kSpacingToleranceNs = 2000;
// Beyond this the two frames were not part of one stream.
constexpr int64_t kLongestSpacingNs = 1000000000;
// The adapter refused a frame with nothing of ours in flight: its buffer
// holds other ports' frames; try again after about a frame.
constexpr int64_t kShortestBackOffNs = 100000;
// A lag measured to within this (or a frame time) is taken as it is.
constexpr int64_t kCloseNs = 100000;
// Frames handed per wake-up beyond what covers lag and reserve: fewer wake-ups.
constexpr size_t kBatch = 2;

}  // namespace

void RecentMaximum::add(int64_t sample) {
    samples_[next_] = std::max<int64_t>(0, sample);
    next_ = (next_ + 1) % kSamples;
    max_ = *std::max_element(samples_.begin(), samples_.end());
    stale_ = 0;
}

void RecentMaximum::unconfirmed() {
    if (++stale_ < kSamples) return;
    stale_ = 0;
    int64_t& top = *std::max_element(samples_.begin(), samples_.end());
    top -= top / 4;
    max_ = *std::max_element(samples_.begin(), samples_.end());
}

// The worker's lateness is covered up to a point: on a processor other
// programs keep busy it comes in milliseconds, and a window that long would
// hold a periodic message back past its next period.
int64_t TransmitWindow::reserveNs() const { return std::min(lateness_.value(), latenessCoveredNs_) + paceNs_; }

size_t TransmitWindow::limit() const {
    size_t frames = 1 + kBatch;
    if (paceNs_ > 0) frames = static_cast<size_t>((lag_.value() + reserveNs()) / paceNs_) + 1 + kBatch;
    return std::clamp<size_t>(frames, 1, std::min(kMaxFrames, adapterCap_));
}

int64_t TransmitWindow::add(Entry entry, int64_t now) {
    const int64_t start = std::max(now, busFreeNs_);
    entry.queuedBehind = !empty() && busFreeNs_ > now;
    entry.submittedNs = now;
    entry.endNs = start + entry.wireNs;
    busFreeNs_ = entry.endNs;
    paceNs_ = entry.wireNs;
    const int64_t end = entry.endNs;
    (void)frames_.push(entry);
    return end;
}

size_t TransmitWindow::find(uint8_t sequence) const {
    for (size_t i = 0; i < size(); ++i)
        if (at(i).sequence == sequence) return i;
    return size();
}

TransmitWindow::Entry TransmitWindow::takeFront() {
    Entry e = std::move(frames_.front());
    frames_.pop();
    return e;
}

void TransmitWindow::clear() {
    frames_.clear();
    havePrevious_ = false;
    confirmedSinceRead_ = false;
    backOffUntilNs_ = 0;
}

TransmitWindow::Entry TransmitWindow::confirmFront(uint32_t adapterUs, int64_t& endNs) {
    Entry e = takeFront();
    // Only a frame that followed the one before on the wire says how long it
    // took: one handed over later started whenever the adapter got it, which
    // the host's clock cannot tell from the adapter's.
    if (e.queuedBehind && havePrevious_ && previousSequence_ == static_cast<uint8_t>(e.sequence - 1)) {
        const int64_t predicted = e.endNs - previousEndNs_;
        const int64_t onWire = int64_t{static_cast<int32_t>(adapterUs - previousAdapterUs_)} * 1000;
        const int64_t late = onWire - predicted;
        if (predicted > 0 && predicted < kLongestSpacingNs && late > kSpacingToleranceNs) {
            e.endNs += late;
            for (size_t i = 0; i < size(); ++i) at(i).endNs += late;
            busFreeNs_ += late;
        }
    }
    havePrevious_ = true;
    previousSequence_ = e.sequence;
    previousAdapterUs_ = adapterUs;
    previousEndNs_ = e.endNs;
    confirmedSinceRead_ = true;
    endNs = e.endNs;

    backOffUntilNs_ = 0;
    if (adapterCap_ < kMaxFrames && ++sinceRefusal_ >= kConfirmationsPerStep) {
        ++adapterCap_;
        sinceRefusal_ = 0;
    }
    return e;
}

void TransmitWindow::afterRead(int64_t now) {
    if (confirmedSinceRead_) {
        // The newest confirmation was readable no later than now: the lag is at
        // most `upper`. It is at least as much as a frame that has ended still
        // waits, or as the read before found nothing after the frame's end.
        const int64_t upper = now - previousEndNs_;
        int64_t uncertainty = upper;
        if (!empty() && front().endNs <= now) uncertainty = std::min(uncertainty, front().endNs - previousEndNs_);
        if (lastReadNs_ >= previousEndNs_) uncertainty = std::min(uncertainty, now - lastReadNs_);
        if (uncertainty <= std::max(paceNs_, kCloseNs) || upper <= lag_.value()) lag_.add(upper);
        else lag_.unconfirmed();
        confirmedSinceRead_ = false;
    }
    lastReadNs_ = now;
}

void TransmitWindow::adapterFull(int64_t now, int64_t retryNs) {
    adapterCap_ = std::max<size_t>(1, size());
    sinceRefusal_ = 0;
    backOffUntilNs_ = std::max(retryNs, now + (empty() ? kShortestBackOffNs : 0));
}

void TransmitWindow::wokeLate(int64_t plannedNs, int64_t now) { lateness_.add(now - plannedNs); }

bool TransmitWindow::drainedNs(int64_t& atNs) const {
    if (heldBack_ || empty()) return false;
    atNs = at(size() - 1).endNs + lag_.value();
    return true;
}

int64_t TransmitWindow::wakeNs() const {
    const int64_t confirmation = front().endNs + lag_.value();
    if (!heldBack_) return confirmation;
    return std::max(confirmation, busFreeNs_ - reserveNs());
}

}  // namespace qvj
