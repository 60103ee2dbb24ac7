#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>

namespace orvessa {

// The last `capacity` latencies of one kind, for their percentiles: a fixed ring, so a long
// stream costs no more memory than a short one, and the figures follow what happens now.
// `add` and `percentile` from any thread.
class LatencyWindow {
 public:
  static constexpr std::size_t capacity = 1024;

  void add(std::chrono::microseconds latency);
  // The smallest sample that at least `fraction` (0..1) of the window is not above (nearest
  // rank); none while the window is empty.
  std::optional<std::chrono::microseconds> percentile(double fraction) const;
  std::size_t size() const;

 private:
  mutable std::mutex lock_;
  std::array<std::chrono::microseconds, capacity> samples_{};
  std::size_t next_ = 0;
  std::size_t count_ = 0;
};

}  // namespace orvessa
