/*
 * A fixed ring of latency samples under one mutex. `percentile` copies the filled part under the
 * lock and selects outside it, so `add` never waits on the selection.
 */
#include "playback/LatencyWindow.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace orvessa {

void LatencyWindow::add(std::chrono::microseconds latency) {
  std::lock_guard guard(lock_);
  samples_[next_] = latency;
  // Once `capacity` samples are in, each `add` overwrites the oldest one, and `count_` stays at
  // `capacity`.
  next_ = (next_ + 1) % capacity;
  count_ = std::min(count_ + 1, capacity);
}

std::optional<std::chrono::microseconds> LatencyWindow::percentile(double fraction) const {
  std::vector<std::chrono::microseconds> sorted;
  {
    std::lock_guard guard(lock_);
    if (count_ == 0) return std::nullopt;
    // Until the ring fills, the samples are its first `count_` entries.
    sorted.assign(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(count_));
  }
  fraction = std::clamp(fraction, 0.0, 1.0);
  // Example: 10 samples at 0.95 give rank ceil(9.5) = 10, index 9 (the largest); fraction 0 gives
  // index 0.
  const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
  const std::size_t index = rank == 0 ? 0 : rank - 1;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(index), sorted.end());
  return sorted[index];
}

std::size_t LatencyWindow::size() const {
  std::lock_guard guard(lock_);
  return count_;
}

}  // namespace orvessa
