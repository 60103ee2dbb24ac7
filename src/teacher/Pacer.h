#pragma once

#include <chrono>
#include <cstdint>

#include "runtime/Clock.h"

namespace orvessa {

// Spaces items (video frames, audio chunks, probe datagrams) at a fixed rate on a monotonic
// clock. Item n is due `n / rate` seconds after the start, so waiting errors never add up; a
// sender that falls further behind than `maxLag` (a stalled process, a suspended laptop) has its
// schedule moved forward instead of bursting everything it missed.
class Pacer {
 public:
  static constexpr std::chrono::milliseconds defaultMaxLag{500};

  // `clock` must outlive the pacer; `ratePerSecond` must be positive.
  Pacer(const Clock& clock, double ratePerSecond,
        std::chrono::nanoseconds maxLag = defaultMaxLag);

  // Item 0 is due now.
  void restart();
  // How long to wait before sending item `index`; zero when it is due or late.
  std::chrono::nanoseconds delayBefore(std::uint64_t index);
  std::chrono::nanoseconds period() const;

 private:
  std::chrono::nanoseconds dueTime(std::uint64_t index) const;

  const Clock& clock_;
  const double nanosecondsPerItem_;
  const std::chrono::nanoseconds maxLag_;
  std::chrono::nanoseconds origin_{0};
  // The schedule's item 0 after a move forward: due times count from here.
  std::uint64_t originIndex_ = 0;
};

}  // namespace orvessa
