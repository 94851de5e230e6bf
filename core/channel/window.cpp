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

}  // namespace

size_t TransmitWindow::limit() const {
    size_t frames = 2;
    if (paceNs_ > 0) frames = static_cast<size_t>((lagMax_ + paceNs_ - 1) / paceNs_) + 2;
    return std::clamp<size_t>(frames, 1, std::min(kMaxFrames, adapterCap_));
}

int64_t TransmitWindow::add(Entry entry, int64_t now) {
    const int64_t start = std::max(now, busFreeNs_);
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
    backOffUntilNs_ = 0;
}

TransmitWindow::Entry TransmitWindow::confirmFront(uint32_t adapterUs, int64_t now, int64_t& endNs) {
    Entry e = takeFront();
    if (havePrevious_) {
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
    previousAdapterUs_ = adapterUs;
    previousEndNs_ = e.endNs;
    endNs = e.endNs;

    lag_[lagNext_] = std::max<int64_t>(0, now - e.endNs);
    lagNext_ = (lagNext_ + 1) % kLagSamples;
    lagMax_ = *std::max_element(lag_.begin(), lag_.end());

    backOffUntilNs_ = 0;
    if (adapterCap_ < kMaxFrames && ++sinceRefusal_ >= kConfirmationsPerStep) {
        ++adapterCap_;
        sinceRefusal_ = 0;
    }
    return e;
}

void TransmitWindow::adapterFull(int64_t now, int64_t retryNs) {
    adapterCap_ = std::max<size_t>(1, size());
    sinceRefusal_ = 0;
    backOffUntilNs_ = std::max(retryNs, now + (empty() ? kShortestBackOffNs : 0));
}

int64_t TransmitWindow::expectedConfirmationNs() const { return front().endNs + lagMax_; }

int64_t TransmitWindow::lagNs() const { return lagMax_; }

}  // namespace qvj
